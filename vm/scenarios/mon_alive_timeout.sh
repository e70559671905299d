#!/bin/sh
# The announced application stops sending "QIRO_MAIN_ALIVE": the 37th
# periodic check after the last one raises exception 114, whose restart A
# kills the application and reboots. The checks are counted through the
# heartbeat requests that each of them broadcasts while a module is
# registered (one that is allowed 1000 misses, so it never fires).
#vm: monitor
#vm: parallel
#vm: timeout=420
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

pid=$(agent_ready 6000)
check "main is on the bus" [ -n "$pid" ]
check "an observer is on the bus" start_agent 6001
sleep 2
from=$(($(con_lines) + 1))
check "a module that never fails registers" agent 6001 register 500 5 1 1000 0
check "main completes its start" agent 6000 control QIRO_START_DONE
check "the monitor took its pid" con_wait "^Monitor: receive QIRO_START_DONE\. pid:$pid\$" 10 $from

# Just after a check, so that no check falls between the observation and
# the last sign of life.
n=$(rx_count 6001 68)
i=0
while [ "$(rx_count 6001 68)" = "$n" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
check "the checks broadcast heartbeat requests" [ "$(rx_count 6001 68)" -gt "$n" ]
t_alive=$(uptime_s)
check "main says it is alive, once" agent 6000 control QIRO_MAIN_ALIVE
seen=$(rx_count 6001 68)

ev=$(con_wait '^\[20[0-9-]{8} [0-9:]{8}\] exception event\(type:114\) happened\.$' 240 $from)
check "exception 114 recorded" [ -n "$ev" ]
t_ev=$(stamp_of "$ev")
check "the restart message" con_wait '^Monitor: event\(114\) happened, restart system\.$' 70 $from
checks=$(($(rx_count 6001 68) - seen))
check "raised by the 37th check after the sign of life (counted: $checks)" [ "$checks" = 37 ]
d=$(fdiff "$t_alive" "$t_ev")
# 37 periods of 5 s, each re-armed after its checks ran.
check "$d s after it" in_range "$d" 180 190
check "no check raised it before" [ "$(con_count 'exception event' $from)" = 1 ]
check "/tmp/exception_file: 114,1,0,time" awk -F, '
	{ n++ } $1 == 114 && $2 == 1 && $3 == 0 && $4 > 1000000000 { ok++ }
	END { exit !(n == 1 && ok == 1) }' /tmp/exception_file
check "/tmp/main_restart" [ -f /tmp/main_restart ]
check "main was killed" sh -c "[ ! -e /proc/$pid ] || grep -q '^State:.*Z' /proc/$pid/status"
await_reboot
