#!/bin/sh
#vm: timeout=600
# A hostile local process, uid 65534, binds a new port, advertises 2048
# ids to port 0 and every endpoint, and closes, 3000 times or for 60 s.
# The kernel's slab and a bystander's heap stay bounded, the kernel stays
# up, and the genuine endpoints, old and new, still reach each other and
# the kernel.
M=/opt/qiro/modules
. /opt/qiro/vm/lib.sh
need_module kbus_ktest.ko
insmod $M/kmsgbus.ko || exit 1
insmod $M/kbus_ktest.ko || exit 1
rc=0
kbus_cases flood 3000 60 || rc=1
rmmod kbus_ktest && rmmod kmsgbus || rc=1
echo "kmsgbus_flood: rc=$rc"
exit $rc
