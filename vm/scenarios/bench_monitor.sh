#!/bin/sh
# Figures of the monitor's log path on the real kernel, printed, never
# judged: the cost of one write into a full ring (memory and System V
# segment), and a burst from 4 processes through the bus into the ring,
# 500 and 2000 records each: offered, delivered to the ring, refused at the
# sender, records per second; the larger one also with the receiver at
# the default priority instead of the monitor's, for comparison.  Fails
# only when the benchmark cannot set up.
#vm: bench
M=/opt/qiro/modules
. /opt/qiro/vm/lib.sh
need_module kmsgbus.ko
insmod $M/kmsgbus.ko || exit 1
bench_view bench_monitor
rc=0
for n in 500 2000; do
	monitor_speed -b $n || rc=1
done
monitor_speed -d -b 2000 || rc=1
echo "bench_monitor: rc=$rc"
exit $rc
