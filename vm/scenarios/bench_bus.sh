#!/bin/sh
# Figures of the bus on the real kernel, printed, never judged: round trip
# and throughput of msg_sendto against raw protocol-30 netlink (blocking,
# and received as the bus receives) and AF_UNIX datagrams, the CRC pass,
# the cost of a send fanned out to 1, 4 and 16 neighbours, and the ratios
# of the bus's targets.  Run in both views (vm.bench_bus, wall clock, and
# vm.bench_bus.icount, instruction count).  Fails only when the benchmark
# cannot set up or the CRC routines disagree.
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
