#!/bin/sh
# The application announces its start ("QIRO_START") and never completes
# it: exactly one "main start timeout." 121 to 122 s of uptime later, and
# nothing else (no exception, no reboot).
#vm: monitor
#vm: parallel
#vm: timeout=420
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

check "main is on the bus" agent_ready 6000
sleep 2
from=$(($(con_lines) + 1))
check "main announces its start" agent 6000 control QIRO_START
got=$(con_wait '^Monitor: receive QIRO_START\. \(uptime:[0-9]+\)$' 10 $from)
check "the monitor took it" [ -n "$got" ]
t1=$(stamp_of "$got")
u1=$(echo "$got" | sed 's/.*(uptime:\([0-9]*\)).*/\1/')
late=$(con_wait '^main start timeout\.$' 150 $from)
check "main start timeout." [ -n "$late" ]
t2=$(stamp_of "$late")
d=$(fdiff "$t1" "$t2")
check "it came $d s after the announcement" in_range "$d" 120 123
# In the monitor's own whole seconds of uptime, which round up.
u2=$(awk -v t="$t2" 'BEGIN { u = int(t); if (u < t) u++; print u }')
check "at uptime $u2, ${u1} + 121 or 122" in_range "$((u2 - u1))" 121 122
sleep 15
check "exactly one timeout line" [ "$(con_count '^main start timeout\.$' $from)" = 1 ]
check "nothing else: no exception" [ "$(con_count 'exception event|restart system' $from)" = 0 ]
check "no exception file" [ ! -e /tmp/exception_file ]

checks_done mon_start_timeout
