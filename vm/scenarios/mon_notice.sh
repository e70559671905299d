#!/bin/sh
# Roads that end in a notice, then one that ends in a reboot:
# - a registered module (kind 5, threshold 2) that stops answering the
#   heartbeats is raised once: the event is recorded and id 72 broadcast,
#   seen by another endpoint; nothing restarts;
# - the daily guard (exception 200, kind 2) with /tmp/exception_reboot
#   naming a restart by 200 an hour ago: a report only, id 72 again;
# - the same with the first line for 200 more than 24 hours old (a later,
#   recent line is not consulted): restart A and the reboot.
#vm: monitor
#vm: parallel
#vm: timeout=300
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

pid=$(agent_ready 6000)
check "main is on the bus" [ -n "$pid" ]
check "the module is on the bus" start_agent 6001
check "an observer is on the bus" start_agent 6002
sleep 2
from=$(($(con_lines) + 1))
check "main completes its start" agent 6000 control QIRO_START_DONE
check "the module answers heartbeats" agent 6001 answer 300
check "it registers: id 300, kind 5, threshold 2" agent 6001 register 300 5 1 2 0
wait_rx() { # UID MID COUNT SECONDS: until the agent has COUNT of MID
	_i=0
	while [ "$(rx_count $1 $2)" -lt "$3" ] && [ $_i -lt $(($4 * 10)) ]; do
		sleep 0.1
		_i=$((_i + 1))
	done
	[ "$(rx_count $1 $2)" -ge "$3" ]
}
n=$(rx_count 6002 68)
check "four heartbeat checks pass" wait_rx 6002 68 $((n + 4)) 30
check "... answered, nothing raised" [ "$(con_count 'exception event' $from)" = 0 ]

check "the module falls silent" agent 6001 silent 300
n=$(rx_count 6002 68)
ev=$(con_wait '^\[20[0-9-]{8} [0-9:]{8}\] exception event\(type:300\) happened\.$' 40 $from)
check "exception 300 recorded" [ -n "$ev" ]
missed=$(($(rx_count 6002 68) - n))
check "on the third or fourth request after the last answer ($missed)" [ "$missed" -ge 3 ] && [ "$missed" -le 4 ]
check "the observer sees the notice (id 72)" wait_rx 6002 72 1 5
check "so does main" wait_rx 6000 72 1 5
check "/tmp/exception_file: 300,0,0,time" grep -qE '^300,0,0,[0-9]+$' /tmp/exception_file
sleep 12
check "raised once only while silent" [ "$(rx_count 6002 72)" = 1 ]
check "one line in the exception file" [ "$(wc -l </tmp/exception_file)" = 1 ]
check "no restart" [ "$(con_count 'restart system' $from)" = 0 ]
check "main still runs" [ -e /proc/$pid ]

# Daily guard inside its window: a report instead of the restart.
check "exception 200 with a daily restart (kind 2)" agent 6002 register 200 2 0 0 0
now=$(date +%s)
printf '201,%d\n200,%d\n' $((now - 100)) $((now - 3600)) >/tmp/exception_reboot
check "a report of 200" agent 6002 exception 200 1
check "recorded without restart" con_wait '^\[20[0-9-]{8} [0-9:]{8}\] exception event\(type:200\) happened\.$' 10 $from
check "the notice reaches the observer" wait_rx 6002 72 2 5
check "/tmp/exception_file: 200,0,0,time" grep -qE '^200,0,0,[0-9]+$' /tmp/exception_file
sleep 2
check "no restart inside 24 hours" [ "$(con_count 'restart system' $from)" = 0 ]
check "main still runs" [ -e /proc/$pid ]

# Outside: the first line naming 200 decides.
now=$(date +%s)
printf '201,%d\n200,%d\n200,%d\n' $now $((now - 86500)) $now >/tmp/exception_reboot
check "a report of 200 again" agent 6002 exception 200 1
check "restart A now" con_wait '^Monitor: event\(200\) happened, restart system\.$' 10 $from
check "/tmp/exception_file ends with 200,1,0,time" sh -c 'tail -1 /tmp/exception_file | grep -qE "^200,1,0,[0-9]+\$"'
check "/tmp/main_restart" [ -f /tmp/main_restart ]
check "no further notice" [ "$(rx_count 6002 72)" = 2 ]
await_reboot
