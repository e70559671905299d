#!/bin/sh
#vm: timeout=600
# 10 000 failed sends of a process print a bounded number of lines; 10 000
# failed sends of the kernel to a squatter's full queue leave the boot
# lines in the kernel log.
. /opt/qiro/vm/lib.sh
ktest_load
rc=0
kbus_cases --gtest_color=no --gtest_filter='KbusQuiet.*' || rc=1
ktest_done kmsgbus_quiet $rc
