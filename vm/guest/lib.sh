# Helpers of the scenarios, sourced: . /opt/qiro/vm/lib.sh

# check DESCRIPTION COMMAND...: runs the command, prints ok or FAIL with its
# output, and counts the failures in $fails.
fails=0
check() {
	_what=$1
	shift
	if "$@" >/tmp/check.out 2>&1; then
		echo "  ok    $_what"
	else
		echo "  FAIL  $_what"
		sed 's/^/        /' /tmp/check.out
		fails=$((fails + 1))
	fi
}

# kernel_older MAJOR.MINOR: true when the running kernel is older, for a
# check of what that kernel does not have (e.g. gpio-sim, 5.17).
kernel_older() {
	_r=$(uname -r)
	_maj=${_r%%.*}
	_min=${_r#*.}
	_min=${_min%%[!0-9]*}
	[ "$_maj" -lt "${1%.*}" ] || { [ "$_maj" -eq "${1%.*}" ] && [ "$_min" -lt "${1#*.}" ]; }
}

# skip DESCRIPTION REASON: a check this kernel cannot have, said as such.
skip() {
	echo "  skip  $1 ($2)"
}

# checks_done NAME: the count of failed checks; true when there is none.
checks_done() {
	echo "$1: $fails check(s) failed"
	[ $fails -eq 0 ]
}

# bench_view NAME: prints which clock the figures of benchmark NAME are in
# (QIRO_VM_CLOCK, from the guest's init), and the kernel and C library they
# were measured on (the monitor's loader names the C library).
bench_view() {
	local libc=glibc
	grep -q ld-uClibc /usr/sbin/monitor 2>/dev/null && libc=uClibc-ng
	if [ "$QIRO_VM_CLOCK" = icount ]; then
		echo "$1: instruction count (vm/run --icount): 1 us of guest time is 500 instructions executed"
	else
		echo "$1: wall clock of the emulator (system calls weigh far more than on the board)"
	fi
	echo "$1: Linux $(uname -r), $libc"
}

# need_module NAME.ko: exits the scenario if the image lacks the module.
need_module() {
	[ -f "/opt/qiro/modules/$1" ] || {
		echo "no /opt/qiro/modules/$1: build it with ctest -R kmsgbus.kbuild"
		exit 1
	}
}

# gdb_modules [NAME...]: in debug mode (vm/run --debug) prints where the
# modules lie on the console, for the host's vm/gdb (whatever a check
# does with the output); else nothing.
gdb_modules() {
	grep -qw qiro.debug=1 /proc/cmdline || return 0
	/opt/qiro/vm/gdb-modules "$@" >/dev/console
}

# ktest_load: loads kmsgbus and the test module kbus_ktest, which uses its
# exports; exits the scenario if either is missing or does not load.
ktest_load() {
	need_module kbus_ktest.ko
	insmod /opt/qiro/modules/kmsgbus.ko || exit 1
	insmod /opt/qiro/modules/kbus_ktest.ko || exit 1
	gdb_modules kmsgbus kbus_ktest
}

# ktest_done NAME RC: unloads both in order (a failure to unload counts), prints
# "NAME: rc=N" and ends the scenario with N.
ktest_done() {
	_rc=$2
	rmmod kbus_ktest && rmmod kmsgbus || _rc=1
	echo "$1: rc=$_rc"
	exit $_rc
}

# need_program NAME PATH: exits scenario NAME if the image lacks the
# program PATH.
need_program() {
	[ -x "$2" ] || {
		echo "$1: $2 missing from the image"
		exit 1
	}
}

# unaligned_sigbus NAME: an unaligned user access raises SIGBUS from now on,
# as on a board that does not fix them up; exits the scenario if the mode
# does not switch.
unaligned_sigbus() {
	echo 4 >/proc/cpu/alignment || exit 1
	grep -q '^User faults:.*(signal)' /proc/cpu/alignment || {
		echo "$1: alignment mode did not switch to signal:"
		cat /proc/cpu/alignment
		exit 1
	}
}
