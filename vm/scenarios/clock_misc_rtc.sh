#!/bin/sh
#vm: timeout=300
# The clock and RTC helpers when the RTC is reachable only as
# /dev/misc/rtc (a node made here with rtc0's numbers, rtc0 removed), and
# then with no RTC node at all.

T=/opt/qiro/bin/utils_clock_vm_test
. /opt/qiro/vm/lib.sh
need_program clock_misc_rtc "$T"
NUMS=$(cat /sys/class/rtc/rtc0/dev 2>/dev/null) ||
	{ echo "clock_misc_rtc: no rtc0 in sysfs"; exit 1; }

rm -f /dev/rtc /dev/rtc0
mkdir -p /dev/misc
mknod /dev/misc/rtc c "${NUMS%:*}" "${NUMS#*:}" || exit 1

cd /tmp
rc=0
echo "=== MiscRtc"
timeout 120 "$T" --gtest_color=no --gtest_filter='MiscRtc.*' || rc=1

rm -f /dev/misc/rtc
echo "=== NoRtc"
timeout 120 "$T" --gtest_color=no --gtest_filter='NoRtc.*' || rc=1
[ $rc -eq 0 ]
