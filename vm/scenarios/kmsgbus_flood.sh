#!/bin/sh
#vm: timeout=600
# A hostile local process, uid 65534, binds a new port, advertises 2048
# ids to port 0 and every endpoint, and closes, 3000 times or for 60 s.
# The kernel's slab and a bystander's heap stay bounded, the kernel stays
# up, and the genuine endpoints, old and new, still reach each other and
# the kernel.
. /opt/qiro/vm/lib.sh
ktest_load
rc=0
kbus_cases --gtest_color=no --gtest_filter='KbusFlood.*' 3000 60 || rc=1
ktest_done kmsgbus_flood $rc
