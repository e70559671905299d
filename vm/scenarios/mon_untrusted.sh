#!/bin/sh
# A local attacker, a process of uid 65534, against process 1: it names a
# root process as the application and reports the alive timeout (kill and
# reboot), reports 109 (reboot at once), turns supervision off, stops the
# stream check, registers a module that will never answer with a recovery
# of its choice, and floods the log ring.  Each is refused with a
# rate-limited line naming its uid, and nothing happens: no kill, no
# reboot, no heartbeat, the application's lines stay in the ring.  Root
# itself may not name a pid outside /bin/main's processes, and the
# recovery tables of a root process stop at their bound.
#vm: monitor
#vm: parallel
#vm: timeout=300
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh
RUNAS=/opt/qiro/vm/runas

pid=$(agent_ready 6000)
check "main is on the bus" [ -n "$pid" ]
(setsid $RUNAS 65534 /opt/qiro/bin/standin_busagent --uid 7001 </dev/null >/dev/null 2>&1 &)
check "the attacker is on the bus" agent_ready 7001
check "... as uid 65534" [ "$(awk '/^Uid:/ { print $2 }' /proc/$(agent_ready 7001)/status)" = 65534 ]
check "a root bystander is on the bus" start_agent 6001
sleep 1000 &
victim=$!
sleep 2
from=$(($(con_lines) + 1))
t0=$(cut -d. -f1 /proc/uptime)
check "main completes its start" agent 6000 control QIRO_START_DONE
check "... taken" con_wait "^Monitor: receive QIRO_START_DONE\. pid:$pid\$" 10 $from
check "main logs a line" agent 6000 log 6 "keep this line"

# Each message is sent (the bus takes it); the monitor refuses it.
check "attacker: QIRO_START_DONE naming a root process" agent 7001 control QIRO_START_DONE $victim
check "attacker: the alive timeout of it (114)" agent 7001 exception 114 1
check "attacker: exception 109" agent 7001 exception 109 1
check "attacker: status report of 109" agent 7001 status 109 1
check "attacker: QIRO_NO_RESTART" agent 7001 control QIRO_NO_RESTART
check "attacker: no stream check" agent 7001 stream -1
check "attacker: a module of restart B that never answers" agent 7001 register 400 3 1 1 0
check "a refusal naming uid 65534" con_wait '^Monitor: refuse msg [0-9]+ from uid 65534, not trusted\.' 10 $from
n=$(rx_count 6001 68)
sleep 12
check "no heartbeat requests: nothing was registered" [ "$(rx_count 6001 68)" = "$n" ]
check "the victim lives" kill -0 $victim
check "main lives" [ -e /proc/$pid ]
check "nothing was recorded" [ ! -e /tmp/exception_file ]
check "no restart" [ "$(con_count 'restart system' $from)" = 0 ]
check "the attacker's pid was not taken" [ "$(con_count "receive QIRO_START_DONE\. pid:$victim" $from)" = 0 ]
check "supervision still on: main's next string is taken" agent 6000 control QIRO_START
check "... not ignored" con_wait '^Monitor: receive QIRO_START\. \(uptime:[0-9]+\)$' 10 $from
t1=$(cut -d. -f1 /proc/uptime)
refusals=$(con_count '^Monitor: refuse msg [0-9]+ from uid 65534' $from)
check "at most one refusal line a second ($refusals in $((t1 - t0 + 1)) s)" [ "$refusals" -le $((t1 - t0 + 1)) ]

# The attacker's log flood: a share a second, its excess counted; the
# application's line is still in the ring.
check "attacker: 3000 log lines at once" agent 7001 logs 3000 6 0 flood
check "the excess is counted" con_wait '^Monitor: [0-9]+ log records of uid 65534 dropped\.$' 10 $from
$LOGREAD >/tmp/ring.1
kept=$(grep -c 'flood #' /tmp/ring.1)
check "a share of the flood is in the ring ($kept)" [ "$kept" -gt 0 ] && [ "$kept" -lt 1000 ]
check "main's line is still in the ring" grep -q 'keep this line$' /tmp/ring.1

# Root, but a pid that is not /bin/main's: refused.
check "root: QIRO_START_DONE naming a foreign pid" agent 6001 control QIRO_START_DONE $victim
check "... refused" con_wait "^Monitor: refuse QIRO_START_DONE, pid $victim is not /bin/main or its descendant\.\$" 10 $from

# Root registers more than the tables hold: the excess is refused.
from2=$(($(con_lines) + 1))
check "root: 80 module registrations" agent 6001 registers 80 1000 5 1 1000
sleep 2
inv=$(con_count '^Monitor: regular check handle add error, invalid arg\.$' $from2)
# 64 modules; 59 handles beside the five default ones.
check "the tables stop at 64: 16 + 21 refused ($inv)" [ "$inv" = 37 ]
kill $victim
checks_done mon_untrusted
