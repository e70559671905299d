#!/bin/sh
# Restart B finds the application by name: with no pid announced, a report
# of exception 109 (restart B by default) makes the monitor run
# "pgrep main", kill what it names and reboot; the event is recorded with
# b = 1 and no /tmp/main_restart is made.
#vm: monitor
#vm: parallel
#vm: timeout=300
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

pid=$(agent_ready 6000)
check "main is on the bus, never announced" [ -n "$pid" ]
check "another process is on the bus" start_agent 6001
sleep 2
from=$(($(con_lines) + 1))
check "it reports exception 109" agent 6001 exception 109 1
check "exception 109 recorded" con_wait '^\[20[0-9-]{8} [0-9:]{8}\] exception event\(type:109\) happened\.$' 10 $from
check "the restart message" con_wait '^Monitor: event\(109\) happened, restart system\.$' 10 $from
check "the monitor ran pgrep main" [ "$(argv_starts pgrep)" = "[pgrep] [main]" ]
check "main was killed (found by name)" sh -c "
	[ ! -e /proc/$pid ] || grep -q '^State:.*Z' /proc/$pid/status"
check "the reporter was not" [ -e "/proc/$(agent_ready 6001)" ]
check "/tmp/exception_file: 109,0,1,time" awk -F, '
	{ n++ } $1 == 109 && $2 == 0 && $3 == 1 && $4 > 1000000000 { ok++ }
	END { exit !(n == 1 && ok == 1) }' /tmp/exception_file
check "no /tmp/main_restart after restart B" [ ! -e /tmp/main_restart ]
await_reboot
