# Helpers of the scenarios in which the monitor is process 1 ("#vm:
# monitor"), sourced after lib.sh: . /opt/qiro/vm/monitor.sh
#
# /tmp/console.log   what the monitor and its children wrote to the console
#                    since the scenario started, "[UPTIME] text" per line
# /tmp/standin-argv.log  "UPTIME PID PPID [arg0] [arg1] ..." per start of a
#                    stand-in (insmod, hotplug2, udevtrigger, main, and the
#                    recorded applets mknod and sysctl)
# /tmp/shell-logins  "UPTIME pid=... tty=... iflag=..." per login shell
# /tmp/shell-sigign  the SigIgn mask of a program each login shell runs
CONSOLE=/tmp/console.log
ARGV_LOG=/tmp/standin-argv.log
# By path: the shell runs its own applet of that name first; -r: the
# records as stored, which the checks parse.
LOGREAD="/opt/qiro/bin/logread -r"

uptime_s() { cut -d' ' -f1 /proc/uptime; }

# con_wait ERE SECONDS [FIRST]: waits for a console line (from line FIRST)
# whose text matches ERE; prints "LINENO [STAMP] text".
con_wait() { /opt/qiro/vm/contee wait "$CONSOLE" "$1" "$2" "${3:-1}"; }
# con_count ERE [FIRST]: console lines (from line FIRST) matching ERE.
con_count() {
	tail -n +"${2:-1}" "$CONSOLE" | sed 's/^\[[^]]*\] //' | grep -c -E -- "$1"
}
con_lines() { wc -l <"$CONSOLE"; }
# stamp_of "LINENO [STAMP] text": STAMP, and lineno_of: LINENO.
stamp_of() { echo "$1" | sed -n 's/^[0-9]* \[ *\([0-9.]*\)\].*/\1/p'; }
lineno_of() { echo "${1%% *}"; }
# fdiff A B: B - A, seconds with fractions; in_range X LO HI.
fdiff() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
in_range() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x <= hi) }'; }

# argv_records: the vectors of the stand-ins' starts, "[arg0] [arg1] ...".
argv_records() { sed 's/^[^[]*//' "$ARGV_LOG"; }
# argv_starts ARG0: the vectors of the starts whose element 0 is ARG0.
argv_starts() { argv_records | awk -v p="[$1]" 'index($0, p " ") == 1 || $0 == p'; }
# argv_field N ARG0: field N (1 uptime, 2 pid, 3 ppid) of those starts.
argv_field() {
	awk -v n="$1" -v p="[$2]" '{ i = index($0, "["); a = substr($0, i) }
		index(a, p " ") == 1 || a == p { print $n }' "$ARGV_LOG"
}

# Bus agents: /bin/main is uid 6000 (/tmp/main.cmd, /tmp/main.out); others
# are started with start_agent UID (/tmp/agent-UID.*).
agent_base() { if [ "$1" = 6000 ]; then echo /tmp/main; else echo "/tmp/agent-$1"; fi; }
# agent_ready UID [SECONDS]: waits for the agent's endpoint; prints its pid.
agent_ready() {
	_b=$(agent_base "$1")
	_i=0
	while :; do
		_l=$(grep -m1 '^ready pid=' "$_b.out" 2>/dev/null)
		if [ -n "$_l" ] && [ -p "$_b.cmd" ]; then
			_l=${_l#ready pid=}
			echo "${_l%% *}"
			return 0
		fi
		_i=$((_i + 1))
		[ $_i -lt $((${2:-20} * 10)) ] || return 1
		sleep 0.1
	done
}
# Not a job of the scenario's shell (its "wait" does not wait for it): a
# child of process 1, like any daemon.
start_agent() {
	(setsid /opt/qiro/bin/standin_busagent --uid "$1" </dev/null >/dev/null 2>&1 &)
	agent_ready "$1" >/dev/null
}
# agent UID COMMAND...: runs one command in the agent and waits for it (up
# to AGENT_WAIT seconds, default 20); true when the command's result is 0.
agent_seq=0
agent() {
	_u=$1
	shift
	_b=$(agent_base "$_u")
	agent_seq=$((agent_seq + 1))
	# This shell's own pid, also in a subshell.
	read -r _me _rest </proc/self/stat
	_tag=$_me.$agent_seq
	[ -p "$_b.cmd" ] || { echo "agent $_u: no command FIFO"; return 1; }
	echo "@$_tag $*" >"$_b.cmd"
	_i=0
	while :; do
		_l=$(grep -m1 "^done $_tag rc=" "$_b.out" 2>/dev/null)
		[ -z "$_l" ] || break
		_i=$((_i + 1))
		[ $_i -lt $((${AGENT_WAIT:-20} * 10)) ] || { echo "agent $_u: no answer to '$*'"; return 1; }
		sleep 0.1
	done
	[ "${_l##*rc=}" = 0 ] || { echo "agent $_u: '$*' gave ${_l##*rc=}"; return 1; }
}
# rx_count UID MID: messages of id MID the agent received so far.
rx_count() { grep -c "^rx mid=$2 " "$(agent_base "$1").out"; }

# The reboot that ends a road: await_reboot reports the checks made so far
# (vm/run then wants the guest to reboot by itself) and waits for it; with
# failed checks it reports and reboots at once instead.
await_reboot() {
	if [ "$fails" -ne 0 ]; then
		echo "$QIRO_SCENARIO_NAME: $fails check(s) failed"
		exec /opt/qiro/vm/finish 1
	fi
	_id=none
	for _w in $(cat /proc/cmdline); do
		case $_w in qiro.id=*) _id=${_w#*=} ;; esac
	done
	printf '\nQIRO-VM-RESULT: %s rc=0 id=%s await=reboot\n' "$QIRO_SCENARIO_NAME" "$_id" >/dev/console
	while :; do sleep 60; done
}

# The current process 1's state and a process's parent.
ppid_of() { awk '{ print $4 }' "/proc/$1/stat" 2>/dev/null; }
for _w in $(cat /proc/cmdline); do
	case $_w in qiro.scenario=*) QIRO_SCENARIO_NAME=${_w#*=} ;; esac
done
