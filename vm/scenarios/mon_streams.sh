#!/bin/sh
# The stream check on the board, both exceptions and the 180-s no-stream
# time.  The virtual device has no eth0: the check reads no hardware
# address ("ioctl: No such device"), keeps it all zero, which is not the
# factory address, so the no-stream time grows as on a device in the field.
# - only the main stream reported: exception 107 at the first check after
#   more than 180 s (here bound to a notice, kind 5, in place of its
#   default restart B), again at every check while it lasts;
# - both reported: the time starts again; then only the sub stream:
#   exception 108 after more than 180 s, whose default restart B kills the
#   application and reboots.
#vm: monitor
#vm: parallel
#vm: timeout=720
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

pid=$(agent_ready 6000)
check "main is on the bus" [ -n "$pid" ]
check "an observer is on the bus" start_agent 6001
sleep 2
from=$(($(con_lines) + 1))
check "107 becomes a notice" agent 6001 register 107 5 0 0 0
check "... its restart B goes" agent 6001 register 107 3 0 0 1
check "main completes its start" agent 6000 control QIRO_START_DONE
check "the monitor took its pid" con_wait "^Monitor: receive QIRO_START_DONE\. pid:$pid\$" 10 $from

# The first report completes the initial set and starts the time; the
# second leaves the sub stream missing.
check "main reports its main stream" agent 6000 stream 1
t0=$(uptime_s)
check "... and again" agent 6000 stream 1
check "no eth0: the address read fails" con_wait '^ioctl: No such device$' 10 $from
check "... and stays zero" con_wait '^Monitor: mac is 0-0-0-0-0-0$' 10 $from
ev=$(con_wait '^Monitor: NO_SUB_STREAM_EXCEPTION, chn is 0$' 220 $from)
check "exception 107: no sub stream" [ -n "$ev" ]
t=$(stamp_of "$ev")
check "after more than 180 s of no-stream time ($(fdiff $t0 $t) s)" in_range "$(fdiff $t0 $t)" 180 191
check "recorded without restart" con_wait '^\[20[0-9-]{8} [0-9:]{8}\] exception event\(type:107\) happened\.$' 5 $from
check "the notice reaches the observer" sh -c "sleep 1; [ \$(grep -c '^rx mid=72 ' /tmp/agent-6001.out) -ge 1 ]"
check "/tmp/exception_file: 107,0,0,time" grep -qE '^107,0,0,[0-9]+$' /tmp/exception_file
sleep 6
check "raised again at the next check" [ "$(con_count '^Monitor: NO_SUB_STREAM_EXCEPTION' $from)" -ge 2 ]
check "no restart" [ "$(con_count 'restart system' $from)" = 0 ]

# Both streams: the time starts again; then only the sub stream.
from=$(($(con_lines) + 1))
check "main reports its sub stream: the set is complete" agent 6000 stream 2
t0=$(uptime_s)
check "then only the sub stream" agent 6000 stream 2
sleep 30
check "107 no longer raised" [ "$(con_count 'NO_SUB_STREAM' $from)" = 0 ]
ev=$(con_wait '^Monitor: NO_MAIN_STREAM_EXCEPTION, chn is 0$' 200 $from)
check "exception 108: no main stream" [ -n "$ev" ]
t=$(stamp_of "$ev")
check "after more than 180 s again ($(fdiff $t0 $t) s)" in_range "$(fdiff $t0 $t)" 180 191
check "restart B" con_wait '^Monitor: event\(108\) happened, restart system\.$' 5 $from
check "/tmp/exception_file ends with 108,0,1,time" sh -c 'tail -1 /tmp/exception_file | grep -qE "^108,0,1,[0-9]+\$"'
check "main was killed" [ ! -e /proc/$pid ]
await_reboot
