#!/bin/sh
# The launcher and the console with the monitor as process 1, on a board
# without /bin/main, /etc/sysctl.conf or any watchdog: the child's
# three-part diagnostic for the missing application and the boot going on
# with exactly one shell; the shell on /dev/ttySAK0 with the console
# settings, as the shell itself reads them; a shell that ends restarted on
# the console within about a second; no kernel-parameter loader; the
# keep-alive error on every pass of the loop.
#vm: monitor no-main watchdog=none
#vm: timeout=300
#vm: console=^err\(wdt_init,213\): No such device$
#vm: console-reset
#vm: console=^create son pid=0, process=/bin/main$
#vm: console=^process=/bin/main$
#vm: console=^\[preinit_run_process\]\[225\],execvp cmd=/bin/main error, arg_list= /bin/main$
#vm: console=^errno=2, No such file or directory$
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

# The shells running now: "/bin/ash --login" children of process 1.
shells() {
	for p in /proc/[0-9]*; do
		[ "$(tr '\0' ' ' <$p/cmdline 2>/dev/null)" = "/bin/ash --login " ] &&
			[ "$(ppid_of ${p#/proc/})" = 1 ] && echo ${p#/proc/}
	done
}
# settings_ok LOGIN-LINE: the console settings of the launcher, as read by
# the shell on its descriptor 0 before it changes anything itself.
settings_ok() {
	_c=$(echo "$1" | sed -n 's/.* cflag=\([0-9a-f]*\) .*/\1/p')
	# Beside the kept speed, size, stop, parity and flow bits only CREAD,
	# HUPCL and CLOCAL.
	[ $((0x${_c:-0} & ~0x8000137f)) = $((0xc80)) ] || { echo "wrong: cflag $_c"; return 1; }
	echo "$1" | awk '{
		for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
		split(f["cc"], cc, ",")
		bad = ""
		if (f["tty"] != "/dev/ttyAMA0" || f["rdev"] != "204:64") bad = bad " tty"
		if (f["iflag"] != "1100") bad = bad " iflag"
		if (f["oflag"] != "5") bad = bad " oflag"
		if (f["lflag"] != "8a3b") bad = bad " lflag"
		if (f["line"] != "0") bad = bad " line"
		if (cc[1] != 3 || cc[2] != 28 || cc[3] != 127 || cc[4] != 21 || cc[5] != 4 ||
		    cc[9] != 17 || cc[10] != 19 || cc[11] != 26) bad = bad " cc"
		if (bad != "") { print "wrong:" bad; exit 1 }
	}'
}

check "no /bin/main in this image" [ ! -e /bin/main ]
check "no kernel-parameter loader without /etc/sysctl.conf" [ -z "$(argv_starts /sbin/sysctl)" ]
sleep 2
check "exactly one shell" [ "$(shells | wc -l)" = 1 ]
first=$(head -1 /tmp/shell-logins)
check "the shell's descriptor 0 is the console with its settings" settings_ok "$first"
shell=$(shells)
check "descriptors 1 and 2 are the console too" sh -c "
	[ \"\$(readlink /proc/$shell/fd/1)\" = /dev/ttyAMA0 ] && [ \"\$(readlink /proc/$shell/fd/2)\" = /dev/ttyAMA0 ]"
check "the shell leads its own session" sh -c "[ \"\$(awk '{ print \$6 }' /proc/$shell/stat)\" = $shell ]"

# The keep-alive error on every pass: no traffic, so one pass a second.
from=$(($(con_lines) + 1))
sleep 10
n=$(con_count '^err\(wdt_keep_alive,173\): Bad file descriptor$' $from)
check "the keep-alive error once a second ($n in 10 s)" [ "$n" -ge 8 ] && [ "$n" -le 12 ]

# A shell that ends is restarted on the console within about a second.
for round in 1 2; do
	from=$(($(con_lines) + 1))
	logins=$(wc -l </tmp/shell-logins)
	old=$(shells)
	t0=$(uptime_s)
	kill -KILL $old
	i=0
	while [ "$(wc -l </tmp/shell-logins)" -le "$logins" ] && [ $i -lt 50 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	new=$(tail -1 /tmp/shell-logins)
	t1=${new%% *}
	d=$(fdiff "$t0" "$t1")
	check "round $round: a new shell logs in ${d} s after the old one died" in_range "$d" 0 2.2
	check "round $round: the monitor started it" con_wait '^create son pid=[1-9][0-9]*, process=/bin/ash$' 2 $from
	check "round $round: on the console, with the settings" settings_ok "$new"
	sleep 1
	now=$(shells)
	check "round $round: exactly one shell, not the old one" [ "$(echo "$now" | wc -w)" = 1 ] && [ "$now" != "$old" ]
done

checks_done mon_launcher
