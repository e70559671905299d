#!/bin/sh
#vm: timeout=900
# Load: 8 processes exchange 100000 messages, paced, none lost or
# corrupted; then a receiver's queue is overflowed on purpose and the bus
# recovers once it drains.
M=/opt/qiro/modules
[ -f $M/kmsgbus.ko ] || { echo "no $M/kmsgbus.ko: build it with ctest -R kmsgbus.kbuild"; exit 1; }
insmod $M/kmsgbus.ko || exit 1
kbus_load 100000
rc=$?
echo "kmsgbus_load: rc=$rc"
exit $rc
