#!/bin/sh
# kmsgbus creates the bus's netlink protocol and its kernel endpoint, and
# unloading leaves neither behind: no bus socket opens after rmmod, and
# loading again creates both afresh.
M=/opt/qiro/modules
. /opt/qiro/vm/lib.sh
need_module kmsgbus.ko

# Fields of .modinfo end with a zero byte; the first may follow other data.
modinfo_has() { tr '\000' '\n' <$M/kmsgbus.ko | grep -q "$1\$"; }
check "licence GPL" modinfo_has license=GPL
check "description kmsgbus" modinfo_has description=kmsgbus
check "no bus socket before load" kbus_cases sock-absent
check "insmod kmsgbus" insmod $M/kmsgbus.ko
check "a bus socket opens after load" kbus_cases sock

# Every bus socket holds a reference on the module.
rm -f /tmp/held
kbus_cases hold /tmp/held &
holder=$!
i=0
while [ ! -e /tmp/held ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
check "rmmod is refused while a process holds a bus socket" sh -c '! rmmod kmsgbus'
kill $holder
wait $holder 2>/dev/null
check "rmmod once it is closed" rmmod kmsgbus
check "no bus socket after rmmod" kbus_cases sock-absent

for round in 1 2 3; do
	check "round $round: load, socket, unload" sh -c \
		"insmod $M/kmsgbus.ko && kbus_cases sock && rmmod kmsgbus && kbus_cases sock-absent"
done
check "unloaded at the end" sh -c '! grep -q "^kmsgbus " /proc/modules'
check "the kernel log has no kmsgbus error" sh -c '! dmesg | grep "| error"'

checks_done kmsgbus_module
