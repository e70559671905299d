#!/bin/sh
#vm: timeout=300
# A process that dropped to uid 65534 sends to a process and to the
# kernel: both handlers see its true uid and pid (dms_sender_cred).
. /opt/qiro/vm/lib.sh
ktest_load
rc=0
kbus_cases --gtest_color=no --gtest_filter='KbusCred.*' || rc=1
ktest_done kmsgbus_cred $rc
