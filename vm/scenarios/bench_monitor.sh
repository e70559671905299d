#!/bin/sh
# Figures of the monitor's log path on the real kernel, printed, never
# judged: the cost of one write into a full ring (memory and System V
# segment), and records per second from 4 processes through the bus into
# the ring.  Fails only when the benchmark cannot set up.
#vm: bench
M=/opt/qiro/modules
. /opt/qiro/vm/lib.sh
need_module kmsgbus.ko
insmod $M/kmsgbus.ko || exit 1
bench_view bench_monitor
monitor_speed -b 500
rc=$?
echo "bench_monitor: rc=$rc"
exit $rc
