#!/bin/sh
# Figures of the event loop on the board, printed, never judged: timer add
# and delete on a stopped loop, an add from another thread to a waiting
# loop (with its wake-up), and 1000 re-arming timers (the loop thread's
# CPU and the timers' lateness).  Run in both views (vm.bench_loop, wall
# clock, and vm.bench_loop.icount, instruction count).  Fails only when
# the benchmark cannot set up.
#vm: bench
. /opt/qiro/vm/lib.sh
bench_view bench_loop
loop_speed
rc=$?
echo "bench_loop: rc=$rc"
exit $rc
