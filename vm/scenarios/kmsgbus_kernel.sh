#!/bin/sh
# The kernel endpoint through a test-only module that uses kmsgbus's
# exports (kbus_ktest); the input hook's check of the sender field (a
# datagram whose sender is not the sending port is dropped, counted and
# logged); an endpoint killed between two live servers of one id; a kernel
# callback that detaches itself.
M=/opt/qiro/modules
. /opt/qiro/vm/lib.sh
need_module kbus_ktest.ko
insmod $M/kmsgbus.ko || exit 1
insmod $M/kbus_ktest.ko || exit 1
rc=0
kbus_cases kernel || rc=1
kbus_cases mend || rc=1
kbus_cases gone || rc=1
kbus_cases selfdetach || rc=1
dmesg | grep kbus_ktest
# Unloading in order works and leaves the kernel sound.
rmmod kbus_ktest && rmmod kmsgbus || rc=1
echo "kmsgbus_kernel: rc=$rc"
exit $rc
