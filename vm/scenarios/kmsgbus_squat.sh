#!/bin/sh
#vm: timeout=600
# uid 65534 squats the neighbour tables with 140 live ports; a genuine
# endpoint started afterwards is still reached.  Four uids fill both
# tables; once they end, a refused endpoint is reached from the kernel and
# from a process within a second.
. /opt/qiro/vm/lib.sh
ktest_load
rc=0
kbus_cases --gtest_color=no --gtest_filter='KbusSquat.*' || rc=1
ktest_done kmsgbus_squat $rc
