#!/bin/sh
# msgbus against real endpoints: the refusal without kmsgbus, list with the
# kernel endpoint (kbus_ktest serves 40 41 44 45) and a listening process,
# send to one uid and to every server of an id, watch seeing the listener
# come and go, and the refusals.  Modules from /opt/qiro/modules (ktest_load).
. /opt/qiro/vm/lib.sh
need_program kmsgbus_tool /opt/qiro/bin/msgbus

check "without kmsgbus: status 1 and why" sh -c \
	'msgbus list 2>/tmp/err; test $? -eq 1 && grep -q "kmsgbus is not loaded" /tmp/err'

ktest_load

# wait_for FILE PATTERN: up to 5 s for a line matching PATTERN.
wait_for() {
	_i=0
	while ! grep -q "$2" "$1" 2>/dev/null && [ $_i -lt 50 ]; do sleep 0.1; _i=$((_i + 1)); done
	grep -q "$2" "$1"
}

msgbus watch >/tmp/watch 2>&1 &
W=$!
check "watch starts" wait_for /tmp/watch '^watching as '
msgbus listen -i 7001 40 42 >/tmp/listen 2>&1 &
L=$!
check "listen starts" wait_for /tmp/listen '^listening as 7001$'

msgbus list >/tmp/list 2>&1
check "list: status 0" test $? -eq 0
check "list: the kernel endpoint and its ids" grep -qx '0 (kernel): 40 41 44 45' /tmp/list
check "list: the listener and its ids" grep -qx '7001: 40 42' /tmp/list
cat /tmp/list

check "send -u 7001 42 hello" sh -c 'msgbus send -u 7001 42 hello | grep -qx "sent id 42 (5 bytes) to 7001"'
check "the listener prints it" wait_for /tmp/listen '^from [0-9]* id 42 len 5$'
check "with its hex and text" grep -qx '  0000  68 65 6c 6c 6f .*  |hello|' /tmp/listen

# Id 40 has two servers: the kernel and the listener.
msgbus send -x 40 'de ad:be ef' >/tmp/sent 2>&1
check "send -x 40 to all servers: status 0" test $? -eq 0
check "sent to both" sh -c 'grep -qx "sent id 40 (4 bytes) to 0" /tmp/sent && grep -qx "sent id 40 (4 bytes) to 7001" /tmp/sent'
check "the listener got the bytes" wait_for /tmp/listen '^  0000  de ad be ef '
check "the kernel callback got them" sh -c \
	'grep -q "n40=1 .* len40=4 " /sys/module/kbus_ktest/parameters/stats'
check "send -u 0 41: the kernel as one uid" sh -c \
	'msgbus send -u 0 41 && grep -q " n41=1 " /sys/module/kbus_ktest/parameters/stats'

# The refusals.
check "an id out of range: status 2" sh -c \
	'msgbus send 32 x 2>/tmp/err; test $? -eq 2 && grep -q "id 32 out of range (33 to 20480)" /tmp/err'
check "a payload too long: status 2" sh -c \
	'msgbus send 40 "$(head -c 8193 /dev/zero | tr "\0" a)" 2>/tmp/err; test $? -eq 2 && grep -q "payload too long: 8193 bytes" /tmp/err'
check "8192 bytes pass" sh -c \
	'msgbus send -u 7001 42 "$(head -c 8192 /dev/zero | tr "\0" a)" && true'
check "the listener got all 8192" wait_for /tmp/listen '^from [0-9]* id 42 len 8192$'
check "no server of the id: status 1" sh -c \
	'msgbus send -t 200 43 x 2>/tmp/err; test $? -eq 1 && grep -q "no endpoint serves id 43" /tmp/err'
check "no endpoint with the uid: status 1" sh -c \
	'msgbus send -u 7002 42 x 2>/tmp/err >/dev/null; test $? -eq 1 && grep -q "send id 42 to uid 7002 failed" /tmp/err'
check "a uid taken: status 1" sh -c \
	'msgbus listen -i 7001 43 2>/tmp/err >/dev/null; test $? -eq 1 && grep -q "no endpoint with uid 7001" /tmp/err'

kill -INT $L
wait $L
check "listen ends on SIGINT with status 0" test $? -eq 0
msgbus list -t 300 >/tmp/list 2>&1
check "after it, list has the kernel but not the listener" sh -c \
	'grep -q "^0 (kernel):" /tmp/list && ! grep -q "^7001:" /tmp/list'
kill -INT $W
wait $W
check "watch ends on SIGINT with status 0" test $? -eq 0
check "watch: the listener's advertisement" grep -qx 'advertise from 7001: 40 42 (reserved: 1 2 3)' /tmp/watch
check "watch: its probe" grep -qx 'probe from 7001' /tmp/watch
check "watch: its departure" grep -qx 'delete from 7001 (the endpoint left)' /tmp/watch
check "watch: list's probes" sh -c 'test "$(grep -c "^probe from" /tmp/watch)" -ge 3'
cat /tmp/watch

[ $fails -eq 0 ] && rc=0 || rc=1
echo "kmsgbus_tool: $fails check(s) failed"
ktest_done kmsgbus_tool $rc
