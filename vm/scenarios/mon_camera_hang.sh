#!/bin/sh
# The demo camera application hangs (SIGUSR1): it stops saying it is alive
# but its module still answers the heartbeats, so the monitor raises
# exception 114 (not the module's 4100) about 180 s after the last sign of
# life, kills the application and restarts the device.
#vm: monitor
#vm: parallel
#vm: timeout=420
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

CAMERA=/opt/qiro/bin/camera

check "the stand-in main is on the bus" agent_ready 6000
from=$(($(con_lines) + 1))
# Started by /bin/main, the application that the monitor launched: the
# monitor takes only a pid of its processes (/bin/main reaps it).
check "main starts the camera" agent 6000 spawn /tmp/camera.out "$CAMERA" run
done=$(con_wait '^Monitor: receive QIRO_START_DONE\. pid:[0-9]+$' 10 $from)
pid=${done##*pid:}
check "the monitor takes its pid ($pid)" [ -d "/proc/${pid:-none}" ]

kill -USR1 "$pid"
check "the switch is on at the next sign of life" sh -c "
	i=0; while [ \$i -lt 15 ]; do
		$CAMERA ask 4003 >/tmp/status && grep -q ' fault=1 ' /tmp/status && exit 0
		sleep 1; i=\$((i + 1))
	done; cat /tmp/status; exit 1"
t_hang=$(uptime_s)
check "the module answers heartbeats (status: $(cat /tmp/status))" \
	grep -qE ' heartbeats=[1-9]' /tmp/status

ev=$(con_wait '^\[20[0-9-]{8} [0-9:]{8}\] exception event\(type:114\) happened\.$' 240 $from)
check "exception 114 recorded" [ -n "$ev" ]
d=$(fdiff "$t_hang" "$(stamp_of "$ev")")
# The last sign of life came at most 10 s before the switch was seen on.
check "$d s after the hang" in_range "$d" 165 195
check "the restart message" con_wait '^Monitor: event\(114\) happened, restart system\.$' 70 $from
check "only exception 114: the module kept answering" \
	[ "$(con_count 'exception event' $from)" = 1 ]
check "/tmp/exception_file: 114,1,0,time" awk -F, '
	{ n++ } $1 == 114 && $2 == 1 && $3 == 0 { ok++ }
	END { exit !(n == 1 && ok == 1) }' /tmp/exception_file
check "the camera was killed" sh -c "[ ! -e /proc/$pid ] || grep -q '^State:.*Z' /proc/$pid/status"
await_reboot
