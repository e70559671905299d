#!/bin/sh
#vm: timeout=900
# Load: 8 processes exchange 100000 messages, paced, none lost or
# corrupted; then a receiver's queue is overflowed on purpose and the bus
# recovers once it drains.
M=/opt/qiro/modules
. /opt/qiro/vm/lib.sh
need_module kmsgbus.ko
insmod $M/kmsgbus.ko || exit 1
kbus_load 100000
rc=$?
echo "kmsgbus_load: rc=$rc"
exit $rc
