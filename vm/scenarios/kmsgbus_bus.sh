#!/bin/sh
# The bus between processes on the real kernel, each endpoint its own
# process: discovery, one copy per server, the sender's local copy, its
# own notices not echoed, a taken uid, destroy and SIGKILL, log records
# to uid 5000.
M=/opt/qiro/modules
. /opt/qiro/vm/lib.sh
need_module kmsgbus.ko
insmod $M/kmsgbus.ko || exit 1
kbus_cases --gtest_color=no --gtest_filter='KbusBus.*'
rc=$?
echo "kmsgbus_bus: kbus_cases bus exited with $rc"
exit $rc
