#!/bin/sh
#vm: timeout=300
# The clock and RTC helpers on the board's PrimeCell RTC (/dev/rtc0), in
# two runs, because a process decides once whether it has a clock: the
# device itself, then a callback pair registered in front of it.

T=/opt/qiro/bin/utils_clock_vm_test
. /opt/qiro/vm/lib.sh
need_program clock "$T"
[ -c /dev/rtc0 ] || { echo "clock: no /dev/rtc0 (kernel without the PL031 driver?)"; exit 1; }
# The helpers try /dev/rtc first; this case is the board's own node.
rm -f /dev/rtc

cd /tmp
rc=0
for suite in Rtc0 Callbacks; do
	echo "=== $suite"
	timeout 120 "$T" --gtest_color=no --gtest_filter="$suite.*" || rc=1
done
[ $rc -eq 0 ]
