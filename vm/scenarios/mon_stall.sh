#!/bin/sh
# Nothing outside stalls process 1 or blinds its checks:
# - no child holds the watchdog's descriptor; a program the console shell
#   runs ignores no signal and a Ctrl-C typed on the console ends it,
#   /bin/main keeps SIGPIPE ignored;
# - only process 1's receiving thread runs at nice -20;
# - a process that takes the log semaphore and never gives it back: the
#   records are printed, not stored, bus messages are still handled and the
#   keep-alives stay within 1.6 s of each other; once it is given back the
#   ring takes records again;
# - a peer serving the heartbeat id that is stopped with a full queue: a
#   silent module (threshold 3) is raised all the same;
# - a FIFO or another user's file at the names of /tmp the monitor writes
#   or reads: "cannot create" (or "cannot open"), the action goes on, and
#   the loop with it;
# - bench_view names the clock of this boot.
#vm: monitor watchdog=test
#vm: timeout=420
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

pid=$(agent_ready 6000)
check "main is on the bus" [ -n "$pid" ]
check "the peer is on the bus" start_agent 6001
check "the module is on the bus" start_agent 6002
peer=$(agent_ready 6001)
sleep 2
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
EV=/sys/kernel/debug/testwdt/events
check "the test watchdog answered /dev/watchdog" [ -r $EV ]
t_start=$(uptime_s)

# gaps_since T: the keep-alives after uptime T, at most 1.6 s apart.
gaps_since() {
	cp $EV /tmp/wdt.events
	awk -v t="$1" '$2 == "keepalive" && $1 >= t {
		if (last != "") { gap = $1 - last; if (gap > max) max = gap; n++ } last = $1 }
		END { printf "%d gaps after %s, the longest %.3f s\n", n, t, max; exit !(n >= 5 && max < 1.6) }' /tmp/wdt.events
}

# The watchdog is process 1's alone.
has_wdt() { ls -l "/proc/$1/fd" 2>/dev/null | grep -q watchdog; }
shell=$(awk 'NR == 1 { sub(/^pid=/, "", $2); print $2 }' /tmp/shell-logins)
check "process 1 holds /dev/watchdog" has_wdt 1
check "main does not" sh -c "! ls -l /proc/$pid/fd | grep -q watchdog"
check "the login shell does not" sh -c "! ls -l /proc/$shell/fd | grep -q watchdog"
check "nor does this scenario" sh -c '! ls -l /proc/$$/fd | grep -q watchdog'

# Signals: the console shell's programs start with every default; the
# application with what process 1 ignores (SIGPIPE is bit 12).
check "a program the console shell runs ignores no signal ($(head -1 /tmp/shell-sigign))" \
	[ "$(head -1 /tmp/shell-sigign)" = 0000000000000000 ]
main_ign=$(awk '$1 == "SigIgn:" { print $2 }' /proc/$pid/status)
check "main keeps SIGPIPE ignored ($main_ign)" [ $((0x$main_ign & 0x1000)) != 0 ]

# Ctrl-C typed on the console ends the program that the login shell runs
# in the foreground (SIGINT from the terminal, as a key press).
tty=$(awk 'NR == 1 { for (i = 2; i <= NF; i++) if (sub(/^tty=/, "", $i)) print $i }' /tmp/shell-logins)
type_on() { /opt/qiro/vm/ttytype "$tty" "$1"; }
# child_of PID NAME: the children of PID that run NAME.
child_of() { cat /proc/[0-9]*/stat 2>/dev/null | awk -v p="$1" -v n="($2)" '$4 == p && $2 == n { print $1 }'; }
check "the shell's terminal is known ($tty)" [ -c "$tty" ]
check "the shell is typed a foreground sleep" type_on "/bin/sleep 100
"
i=0
while [ -z "$(child_of $shell sleep)" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
sl=$(child_of $shell sleep)
check "... which it runs ($sl)" [ -n "$sl" ]
check "Ctrl-C is typed" type_on "$(printf '\003')"
i=0
while [ -n "$sl" ] && [ -d /proc/$sl ] && [ $i -lt 30 ]; do sleep 0.1; i=$((i + 1)); done
gone() { [ -n "$1" ] && [ ! -d "/proc/$1" ]; }
check "... and the sleep ends" gone "$sl"
[ -z "$sl" ] || kill -KILL "$sl" 2>/dev/null
type_on 'echo "ctrl-c status $?" >/tmp/ctrlc.out
'
i=0
while [ ! -s /tmp/ctrlc.out ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
check "... by SIGINT: $(cat /tmp/ctrlc.out 2>/dev/null)" grep -qx 'ctrl-c status 130' /tmp/ctrlc.out

# Process 1's receiving thread runs ahead of the processes that log to it;
# its other threads and its children keep the default.
nice_of() { awk '{ print $19 }' "$1"; }
check "process 1's loop runs at nice -20" [ "$(nice_of /proc/1/task/1/stat)" = -20 ]
others=$(for t in /proc/1/task/*; do [ "$t" = /proc/1/task/1 ] || nice_of $t/stat; done | sort -u | tr '\n' ' ')
check "its other threads at 0 ($others)" [ "$others" = "0 " ]
check "main at 0" [ "$(nice_of /proc/$pid/stat)" = 0 ]
check "the login shell at 0" [ "$(nice_of /proc/$shell/stat)" = 0 ]

# A semaphore holder that never lets go.
from=$(($(con_lines) + 1))
/opt/qiro/vm/semhold >/tmp/semhold.out 2>&1 &
holder=$!
i=0
while ! grep -q held /tmp/semhold.out && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
check "the semaphore is held" grep -q held /tmp/semhold.out
t_held=$(uptime_s)
AGENT_WAIT=60 agent 6001 logs 60 6 100 "held-6001" &
logger=$!
check "main's QIRO_START is handled meanwhile" agent 6000 control QIRO_START
check "... at once" con_wait '^Monitor: receive QIRO_START\. \(uptime:[0-9]+\)$' 5 $from
check "records are printed" con_wait 'busagent\(\):[0-9]+ - held-6001 #[0-9]+$' 5 $from
check "... and not stored" con_wait '^wait for semaphore failed\.$' 5 $from
wait $logger
sleep 4
# (Never QIRO_START_DONE here: an announced application would be killed
# by the restarts below.)
from=$(($(con_lines) + 1))
check "a control message at the end of it is handled too" agent 6000 control QIRO_START
check "... at once" con_wait '^Monitor: receive QIRO_START\. \(uptime:[0-9]+\)$' 5 $from
check "keep-alives within 1.6 s while it was held" gaps_since "$t_held"
kill $holder
wait $holder
check "given back" [ $? = 0 ]
check "not a record of it in the ring" sh -c "! $LOGREAD | grep -q held-6001"
check "the ring takes records again" agent 6001 log 6 after-the-holder
sleep 1
check "... stored" sh -c "$LOGREAD | grep -q 'after-the-holder\$'"

# A stopped peer that serves the heartbeat id, its queue full: every
# heartbeat "fails" for it; a silent module must still be raised.
check "the peer answers for its module" agent 6001 answer 601
check "... which registers (threshold 0)" agent 6001 register 601 5 1 0 0
sleep 1
kill -STOP "$peer"
i=0
refused=0
while [ $i -lt 40 ]; do
	agent 6002 sendto 6001 40 8000 >/dev/null || refused=$((refused + 1))
	i=$((i + 1))
done
# Small ones fill the rest, so that a heartbeat cannot fit either.
i=0
while [ $i -lt 40 ] && agent 6002 sendto 6001 40 0 >/dev/null; do i=$((i + 1)); done
check "the stopped peer's queue is full ($refused of 40 large, $i small taken)" [ $i -lt 40 ]
awk '$3 == 6001 { print "its queue: " $5 " bytes" }' /proc/net/netlink
from=$(($(con_lines) + 1))
check "then a module registers that never answers (threshold 3)" agent 6002 register 600 5 1 3 0
ev=$(con_wait '^\[20[0-9-]{8} [0-9:]{8}\] exception event\(type:600\) happened\.$' 60 $from)
check "the silent module is raised" [ -n "$ev" ]
check "though every heartbeat since its registration failed" [ "$(con_count 'msg mid\(68\) mlen\(0\) send failed' $from)" -ge 4 ]
check "/tmp/exception_file: 600,0,0,time" grep -qE '^600,0,0,[0-9]+$' /tmp/exception_file
kill -CONT "$peer"

# The /tmp names: a FIFO, another user's file.
check "exception 700 reports (kind 5)" agent 6002 register 700 5 0 0 0
check "exception 701 restarts daily (kind 2)" agent 6002 register 701 2 0 0 0
# The messages end without a line break: the control string's line that
# follows ends theirs.
report() { # NAME MESSAGE ID: a report of ID prints MESSAGE, and the loop goes on
	_from=$(($(con_lines) + 1))
	agent 6002 exception "$3" 1 &&
		agent 6000 control QIRO_START &&
		con_wait 'Monitor: receive QIRO_START\.' 5 $_from >/dev/null &&
		con_wait "$2" 1 $_from >/dev/null
}
rm -f /tmp/exception_file
for name in exception_file exception_file_lock; do
	mkfifo /tmp/$name && chown 65534:65534 /tmp/$name
	check "a FIFO of uid 65534 at /tmp/$name" report $name "Fail to create file /tmp/$name" 700
	check "... left as it was" [ -p /tmp/$name ]
	rm -f /tmp/$name /tmp/exception_file
done
echo theirs >/tmp/exception_file && chown 65534:65534 /tmp/exception_file
check "a file of uid 65534 at /tmp/exception_file" report exception_file "Fail to create file /tmp/exception_file" 700
check "... left as it was" [ "$(cat /tmp/exception_file)" = theirs ]
rm -f /tmp/exception_file
mkfifo /tmp/exception_reboot && chown 65534:65534 /tmp/exception_reboot
check "a FIFO at /tmp/exception_reboot" report exception_reboot "Fail to open file /tmp/exception_reboot" 701
rm -f /tmp/exception_reboot
echo "701,$(date +%s)" >/tmp/exception_reboot && chown 65534:65534 /tmp/exception_reboot
check "a file of uid 65534 there is not read" report exception_reboot "Fail to open file /tmp/exception_reboot" 701
rm -f /tmp/exception_reboot
check "keep-alives within 1.6 s all along" gaps_since "$t_start"
check "process 1 is still the monitor" [ "$(readlink /proc/1/exe)" = /usr/sbin/monitor ]

# The label of benchmark figures follows this boot's clock.
want="wall clock"
grep -q 'qiro.clock=icount' /proc/cmdline && want="instruction count"
bench_view x >/tmp/bench_view.out
check "bench_view names the clock: $want" grep -q "$want" /tmp/bench_view.out

checks_done mon_stall
