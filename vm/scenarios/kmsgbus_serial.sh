#!/bin/sh
# Kernel callers of the exports against the input path and each other:
# two kernel threads send to a process and to the kernel's own id while
# two processes send to the kernel endpoint.  Nothing may crash, and every
# message must arrive once and intact.
. /opt/qiro/vm/lib.sh
ktest_load
rc=0
kbus_cases --gtest_color=no --gtest_filter='KbusSerial.*' 1000 1000 || rc=1
ktest_done kmsgbus_serial $rc
