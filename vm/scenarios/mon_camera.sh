#!/bin/sh
# The demo camera application under the monitor as process 1: it announces
# its start, the monitor takes its pid, its status is answered to a client
# and its log line reaches the ring; then its exit fault switch (SIGUSR2,
# acted on at its next sign of life) ends it, and the monitor raises
# exception 110 and restarts the device.
#vm: monitor
#vm: parallel
#vm: timeout=300
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

CAMERA=/opt/qiro/bin/camera

check "the stand-in main is on the bus" agent_ready 6000
from=$(($(con_lines) + 1))
# Started by /bin/main, the application that the monitor launched: the
# monitor takes only a pid of its processes (/bin/main reaps it).
check "main starts the camera" agent 6000 spawn /tmp/camera.out "$CAMERA" run
check "the monitor hears QIRO_START" con_wait '^Monitor: receive QIRO_START\. \(uptime:[0-9]+\)$' 10 $from
done=$(con_wait '^Monitor: receive QIRO_START_DONE\. pid:[0-9]+$' 10 $from)
pid=${done##*pid:}
check "the monitor takes its pid ($pid)" [ -d "/proc/${pid:-none}" ]
check "the pid is the camera's" grep -q "$CAMERA" "/proc/$pid/cmdline"

check "its status is answered to the asker" sh -c "
	$CAMERA ask 4003 >/tmp/status && cat /tmp/status &&
	grep -qE '^pid=$pid uptime=[0-9]+ fault=0 alive=[1-9][0-9]* ' /tmp/status"
check "a pan without motors fails and is told" sh -c "
	$CAMERA ask 4001 90 && sleep 1 && $CAMERA ask 4003 >/tmp/status &&
	grep -qE ' pan=0 .*motor_error=[1-9]' /tmp/status"
check "its log line is in the ring" sh -c "
	$LOGREAD >/tmp/ring; grep -qE '^<6>[0-9]+camera up, pid $pid\$' /tmp/ring || { cat /tmp/ring; false; }"
sleep 3
check "no exception while it lives" [ "$(con_count 'exception event' $from)" = 0 ]

kill -USR2 "$pid"
t0=$(uptime_s)
ev=$(con_wait '^\[20[0-9-]{8} [0-9:]{8}\] exception event\(type:110\) happened\.$' 20 $from)
check "exception 110 recorded" [ -n "$ev" ]
d=$(fdiff "$t0" "$(stamp_of "$ev")")
check "$d s after the switch (the next sign of life, then a quiet second)" in_range "$d" 0 13
check "the restart message" con_wait '^Monitor: event\(110\) happened, restart system\.$' 10 $from
check "/tmp/exception_file: 110,1,0,time" awk -F, '
	{ n++ } $1 == 110 && $2 == 1 && $3 == 0 { ok++ }
	END { exit !(n == 1 && ok == 1) }' /tmp/exception_file
check "/tmp/main_restart" [ -f /tmp/main_restart ]
await_reboot
