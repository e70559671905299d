#!/bin/sh
# The announced application is killed: after the next quiet second the
# monitor raises exception 110 and restarts the device (restart A): the
# event in /tmp/exception_file, /tmp/main_restart, the restart message, the
# reboot.
#vm: monitor
#vm: parallel
#vm: timeout=300
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

pid=$(agent_ready 6000)
check "main is on the bus" [ -n "$pid" ]
sleep 2
from=$(($(con_lines) + 1))
check "main completes its start" agent 6000 control QIRO_START_DONE
check "the monitor took its pid" con_wait "^Monitor: receive QIRO_START_DONE\. pid:$pid\$" 10 $from
sleep 3
check "no exception while it lives" [ "$(con_count 'exception event' $from)" = 0 ]

t0=$(uptime_s)
kill -KILL "$pid"
ev=$(con_wait '^\[20[0-9-]{8} [0-9:]{8}\] exception event\(type:110\) happened\.$' 10 $from)
check "exception 110 recorded" [ -n "$ev" ]
d=$(fdiff "$t0" "$(stamp_of "$ev")")
check "$d s after the kill (within the next quiet seconds)" in_range "$d" 0 3
check "the restart message" con_wait '^Monitor: event\(110\) happened, restart system\.$' 10 $from
now=$(date +%s)
check "/tmp/exception_file: 110,1,0,time" awk -F, -v now="$now" '
	{ n++ } $1 == 110 && $2 == 1 && $3 == 0 && $4 <= now && $4 > now - 30 { ok++ }
	END { exit !(n == 1 && ok == 1) }' /tmp/exception_file
check "/tmp/main_restart, empty" [ -f /tmp/main_restart ] && [ ! -s /tmp/main_restart ]
check "no lock file left" [ ! -e /tmp/exception_file_lock ]
await_reboot
