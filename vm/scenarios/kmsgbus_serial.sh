#!/bin/sh
# Kernel callers of the exports against the input path and each other:
# two kernel threads send to a process and to the kernel's own id while
# two processes send to the kernel endpoint.  Nothing may crash, and every
# message must arrive once and intact.
M=/opt/qiro/modules
. /opt/qiro/vm/lib.sh
need_module kbus_ktest.ko
insmod $M/kmsgbus.ko || exit 1
insmod $M/kbus_ktest.ko || exit 1
rc=0
kbus_cases --gtest_color=no --gtest_filter='KbusSerial.*' 1000 1000 || rc=1
rmmod kbus_ktest && rmmod kmsgbus || rc=1
echo "kmsgbus_serial: rc=$rc"
exit $rc
