#!/bin/sh
#vm: timeout=900
# 100 silent holders fill the neighbour tables with 28 more; a flood of
# advertisements from new ports makes every table probe them for a
# minute: kernel slab stays small, as their probes back off.
. /opt/qiro/vm/lib.sh
ktest_load
rc=0
kbus_cases --gtest_color=no --gtest_filter='KbusSilent.*' 60 || rc=1
ktest_done kmsgbus_silent $rc
