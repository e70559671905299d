#!/bin/sh
# msgbus capture and watch -w on the board.  The kernel's netlink monitor
# devices copy only a fixed list of netlink protocols, which leaves the
# bus's (30) out on both of the board's kernels: capture must say so, name
# the debug module kmsgbus_tap that puts it in, fail, and leave no device
# behind.  watch -w records the notices it receives, real datagrams from
# user space and from the kernel endpoint: a listener's advertisement,
# probe and departure, and the kernel's advertisement when kbus_ktest
# attaches its ids.  Then with kmsgbus_tap loaded, capture records an
# exchange: user to user, user to the kernel endpoint, the kernel's and a
# listener's notices (multicast, to a watcher).  Both pcaps go to the
# console in base64, between QIRO-PCAP-BEGIN and QIRO-PCAP-END (watch) and
# QIRO-CAPTURE-BEGIN and QIRO-CAPTURE-END, and the host decodes them with
# the dissector (vm.msgbus_capture.decode).
. /opt/qiro/vm/lib.sh
need_program msgbus_capture /opt/qiro/bin/msgbus
need_module kbus_ktest.ko

check "capture without the bus: status 1 and why" sh -c \
	'msgbus capture 2>/tmp/err; test $? -eq 1 && grep -q "kmsgbus is not loaded" /tmp/err'
insmod /opt/qiro/modules/kmsgbus.ko || exit 1

# wait_for FILE PATTERN: up to 5 s for a line matching PATTERN.
wait_for() {
	_i=0
	while ! grep -q "$2" "$1" 2>/dev/null && [ $_i -lt 50 ]; do sleep 0.1; _i=$((_i + 1)); done
	grep -q "$2" "$1"
}

msgbus capture -w /tmp/cap.pcap >/tmp/cap 2>/tmp/cap.err
check "capture: status 1 on this kernel" test $? -eq 1
check "and why" grep -q "this kernel's netlink monitor does not copy the bus's protocol (30)" /tmp/cap.err
check "and what to load" grep -q "load it (insmod /lib/modules/$(uname -r)/extra/kmsgbus_tap.ko)" /tmp/cap.err
check "which is there" test -f "/lib/modules/$(uname -r)/extra/kmsgbus_tap.ko"
check "and not loaded by anyone" sh -c '! grep -q "^kmsgbus_tap " /proc/modules'
check "its device is removed" sh -c '! ls /sys/class/net | grep -q nlmon'
check "no capture line" sh -c '! grep -q "^capturing on" /tmp/cap'
check "the pcap has its header only" test "$(wc -c </tmp/cap.pcap)" -eq 24
cat /tmp/cap.err

msgbus watch -w /tmp/watch.pcap >/tmp/watch 2>&1 &
W=$!
check "watch -w starts" wait_for /tmp/watch '^watching as '
insmod /opt/qiro/modules/kbus_ktest.ko || exit 1
check "the kernel endpoint advertises" wait_for /tmp/watch '^advertise from 0: 40 41 44 45'
msgbus listen -i 7002 42 >/tmp/listen 2>&1 &
L=$!
check "listen starts" wait_for /tmp/listen '^listening as 7002$'
check "watch sees its probe" wait_for /tmp/watch '^probe from 7002$'
kill -INT $L
wait $L
check "watch sees its departure" wait_for /tmp/watch '^delete from 7002'
kill -INT $W
wait $W
check "watch -w ends on SIGINT with status 0" test $? -eq 0
cat /tmp/watch
# 24-byte file header; each record: 16 of its own, 16 cooked, the datagram
# (16 + 24 at least).
check "a pcap record per notice" sh -c \
	'test "$(wc -c </tmp/watch.pcap)" -ge $((24 + 72 * $(grep -c "from" /tmp/watch)))'

echo QIRO-PCAP-BEGIN
base64 /tmp/watch.pcap
echo QIRO-PCAP-END

# With the debug module: the monitor gets the bus's datagrams.  (Files
# of their own: a job's redirection may truncate after wait_for looked.)
insmod /opt/qiro/modules/kmsgbus_tap.ko || exit 1
msgbus capture -w /tmp/cap2.pcap >/tmp/cap2 2>/tmp/cap2.err &
C=$!
check "capture starts with kmsgbus_tap" wait_for /tmp/cap2 '^capturing on nlmon-qiro$'
msgbus watch >/tmp/watch2 2>&1 &
W=$!
check "a watcher for the notices" wait_for /tmp/watch2 '^watching as '
echo "attach 46" >/sys/module/kbus_ktest/parameters/cmd
check "the kernel's notice reaches it" wait_for /tmp/watch2 '^advertise from 0: 40 41 44 45 46'
msgbus listen -i 7002 42 >/tmp/listen2 2>&1 &
L=$!
check "listen starts" wait_for /tmp/listen2 '^listening as 7002$'
check "send -u 7002 42 hello" sh -c 'msgbus send -u 7002 42 hello | grep -qx "sent id 42 (5 bytes) to 7002"'
check "listen gets it" wait_for /tmp/listen2 'hello'
check "send -u 0 41 ping" msgbus send -u 0 41 ping
kill -INT $L
wait $L
check "the watcher sees the departure" wait_for /tmp/watch2 '^delete from 7002'
check "capture has the departure" wait_for /tmp/cap2 ' 7002 -> 0 mid 2 (delete) len 0 crc good'
kill -INT $W
wait $W
kill -INT $C
wait $C
check "capture ends on SIGINT with status 0" test $? -eq 0
cat /tmp/cap2 /tmp/cap2.err
check "user to user" grep -q ' -> 7002 mid 42 len 5 crc good' /tmp/cap2
check "user to the kernel endpoint" grep -q ' -> 0 mid 41 len 4 crc good' /tmp/cap2
check "the kernel's notice" grep -q ' 0 -> 0 mid 1 (advertise) len 36 crc good' /tmp/cap2
check "the listener's notice" grep -q ' 7002 -> 0 mid 1 (advertise) len 16 crc good' /tmp/cap2
check "no copy dropped" sh -c '! grep -q dropped /tmp/cap2.err && test "$(cat /sys/module/kmsgbus_tap/parameters/dropped)" = 0'
check "capture's device is removed" sh -c '! ls /sys/class/net | grep -q nlmon'

# A burst from the kernel endpoint: what capture says was dropped is what
# the module counted (each copy waits in its queue for the work item).
msgbus listen -i 7003 43 >/tmp/listen3 2>&1 &
L=$!
check "a listener for the burst" wait_for /tmp/listen3 '^listening as 7003$'
msgbus capture 43 >/tmp/cap3 2>/tmp/cap3.err &
C=$!
check "capture starts" wait_for /tmp/cap3 '^capturing on nlmon-qiro$'
d0=$(cat /sys/module/kmsgbus_tap/parameters/dropped)
echo "sendn 43 512 1000" >/sys/module/kbus_ktest/parameters/cmd
sleep 1
kill -INT $C
wait $C
d=$(($(cat /sys/module/kmsgbus_tap/parameters/dropped) - d0))
echo "burst: $(grep -c ' -> 7003 mid 43 len 512 crc good' /tmp/cap3) captured, $d dropped by kmsgbus_tap"
cat /tmp/cap3.err
check "the burst is captured" grep -q ' -> 7003 mid 43 len 512 crc good' /tmp/cap3
if [ "$d" -gt 0 ]; then
	check "capture reports the module's drops" grep -q "^msgbus: capture: $d datagrams dropped by kmsgbus_tap" /tmp/cap3.err
else
	check "capture reports no drop" sh -c '! grep -q kmsgbus_tap /tmp/cap3.err'
fi

# Unloaded in the middle of a burst, with a capture running: queued copies
# are dropped, nothing is left behind (vm/run fails on a kernel report).
msgbus capture 43 >/tmp/cap4 2>/tmp/cap4.err &
C=$!
check "capture starts again" wait_for /tmp/cap4 '^capturing on nlmon-qiro$'
(echo "sendn 43 512 1000" >/sys/module/kbus_ktest/parameters/cmd) &
S=$!
check "kmsgbus_tap unloads under traffic" sh -c \
	'until grep -q " -> 7003 mid 43" /tmp/cap4; do sleep 0.05; done; rmmod kmsgbus_tap'
wait $S
kill -INT $C
wait $C
check "the capture ends with status 0" test $? -eq 0
kill -INT $L
wait $L
check "and capture refuses again" sh -c \
	'msgbus capture 2>/tmp/err; test $? -eq 1 && grep -q "does not copy the bus" /tmp/err'

echo QIRO-CAPTURE-BEGIN
base64 /tmp/cap2.pcap
echo QIRO-CAPTURE-END

[ $fails -eq 0 ] && rc=0 || rc=1
echo "msgbus_capture: $fails check(s) failed"
ktest_done msgbus_capture $rc
