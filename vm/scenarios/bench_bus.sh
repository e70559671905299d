#!/bin/sh
# Figures of the bus on the real kernel, printed, never judged: round trip
# and throughput of msg_sendto against raw protocol-30 netlink and AF_UNIX
# datagrams, and the cost of a send fanned out to 1, 4 and 16 neighbours.
# Fails only when the benchmark cannot set up.
#vm: bench
M=/opt/qiro/modules
. /opt/qiro/vm/lib.sh
need_module kmsgbus.ko
insmod $M/kmsgbus.ko || exit 1
bench_view bench_bus
kbus_bench 200 400
rc=$?
echo "bench_bus: rc=$rc"
exit $rc
