#!/bin/sh
# The log ring with the monitor as process 1: lines that several processes
# send with msg_push_log appear on the console with their time stamp and in
# the shared-memory ring, as logread reads it (and follows it with -f);
# once full, whole old records are dropped and the segment's last byte
# stays 0; payloads of 203 and 205 bytes are refused.
#vm: monitor
#vm: timeout=300
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

check "main is on the bus" agent_ready 6000
for u in 6001 6002 6003; do
	check "agent $u is on the bus" start_agent $u
done
# Endpoints learn of each other through notices: let them settle.
sleep 2

from=$(($(con_lines) + 1))
pids=
for u in 6000 6001 6002 6003; do
	agent $u log 6 "ring line from $u" &
	pids="$pids $!"
done
wait $pids
for u in 6000 6001 6002 6003; do
	check "console: the line of $u with its time stamp" con_wait \
		"^\[20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\] busagent\(\):[0-9]+ - ring line from $u\$" 5 $from
done
$LOGREAD >/tmp/ring.1
for u in 6000 6001 6002 6003; do
	check "ring: the record of $u, level and time before the text" \
		grep -qE "^<6>[0-9]+ring line from $u\$" /tmp/ring.1
done

# Followed: records that arrive after logread -f started, in order.
$LOGREAD -f >/tmp/follow &
follower=$!
sleep 1
agent 6002 log 3 "followed one" && agent 6003 log 3 "followed two"
sleep 2
kill $follower
check "logread -f prints the new records in order" sh -c '
	grep -E "^<3>[0-9]+followed (one|two)\$" /tmp/follow | sed "s/.*followed //" | tr "\n" " " |
		grep -qx "one two "'
check "logread -f printed the older records first" grep -qE '^<6>[0-9]+ring line from 6000$' /tmp/follow

# Payloads of a wrong length are refused and change nothing.
before=$($LOGREAD | wc -l)
from=$(($(con_lines) + 1))
agent 6001 sendto 5000 34 203
agent 6001 sendto 5000 34 205
sleep 1
check "203 and 205 bytes: refused twice" [ "$(con_count '^Monitor: receive invalid msg\.$' $from)" = 2 ]
check "... and the ring is unchanged" [ "$($LOGREAD | wc -l)" = "$before" ]

# Fill it: 700 records of 110 bytes and more from two writers at once are
# over 64 KiB; the oldest are dropped whole. (Paced: the bus drops what
# does not fit the monitor's queue.)
long=$(printf 'x%.0s' $(seq 100))
AGENT_WAIT=120 agent 6000 logs 350 5 20 "fill-6000-$long" &
p1=$!
AGENT_WAIT=120 agent 6001 logs 350 5 20 "fill-6001-$long" &
wait $p1 $!
sleep 2
$LOGREAD >/tmp/ring.2
check "the ring holds at most its capacity" awk '{ n += length($0) + 1 } END { print n; exit !(n <= 65535 && n > 60000) }' /tmp/ring.2
check "the first lines are gone" sh -c '! grep -q "ring line from" /tmp/ring.2'
check "every record is whole" sh -c '! grep -vE "^<5>[0-9]+fill-600[01]-x{100} #[0-9]+\$" /tmp/ring.2'
check "the newest record ends the ring" sh -c 'tail -1 /tmp/ring.2 | grep -q " #349\$"'
check "the last record of each writer is kept" sh -c '
	grep -q "fill-6000-x* #349\$" /tmp/ring.2 && grep -q "fill-6001-x* #349\$" /tmp/ring.2'
check "each writer's records in the order sent" sh -c '
	for u in 6000 6001; do
		grep "fill-$u-" /tmp/ring.2 | sed "s/.* #//" | awk "NR > 1 && \$1 != prev + 1 { exit 1 } { prev = \$1 }" || exit 1
	done'
check "the segment: 65536 bytes, the last one 0" sh -c '
	/opt/qiro/vm/shmpeek | tee /dev/stderr | grep -qE "^size=65536 used=[0-9]+ last=0 strings=[0-9]+\$"'
check "logread sees what the segment holds" sh -c '
	[ "$(/opt/qiro/vm/shmpeek | sed "s/.*strings=//")" = "$(wc -l </tmp/ring.2)" ]'
check "process 1 is still the monitor" [ "$(readlink /proc/1/exe)" = /usr/sbin/monitor ]

checks_done mon_log
