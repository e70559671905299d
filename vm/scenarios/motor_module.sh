#!/bin/sh
# motor.ko loads only with a known model and sane ranges, registers a
# device per present motor (major 151, a class of the motor's name) and
# leaves nothing behind when it unloads or fails.  Movements are proven
# against the simulated head elsewhere; here no line is driven.
M=/opt/qiro/modules
. /opt/qiro/vm/lib.sh
need_module zq_hrtimer.ko
need_module motor.ko

# Fields of .modinfo end with a zero byte; the first may follow other data.
modinfo_has() { tr '\000' '\n' <$M/motor.ko | grep -q "$1\$"; }
check "licence GPL v2" modinfo_has "^license=GPL v2"
check "description" modinfo_has "description=STEPMOTOR driver"
check "48 parameters" sh -c "[ \$(tr '\\000' '\\n' <$M/motor.ko | grep -c '^parmtype=CONFIG_[XY]_MOTOR_') -eq 48 ]"

check "insmod zq_hrtimer" insmod $M/zq_hrtimer.ko

GEO="CONFIG_X_MOTOR_MODEL=24BYJ48_64 CONFIG_X_MOTOR_CONSTRUCT_MASTER_TEETH=10 \
CONFIG_X_MOTOR_CONSTRUCT_SLAVE_TEETH=10 CONFIG_X_MOTOR_END_ANGLE=350 \
CONFIG_X_MOTOR_PHY_START_ANGLE=-5 CONFIG_X_MOTOR_PHY_END_ANGLE=355 \
CONFIG_Y_MOTOR_MODEL=35BYJ46_30 CONFIG_Y_MOTOR_CONSTRUCT_MASTER_TEETH=1 \
CONFIG_Y_MOTOR_CONSTRUCT_SLAVE_TEETH=1 CONFIG_Y_MOTOR_END_ANGLE=90 \
CONFIG_Y_MOTOR_PHY_END_ANGLE=95"
nothing_left() {
	! grep -q '^151 motor' /proc/devices &&
		[ ! -e /sys/class/x-motor ] && [ ! -e /sys/class/y-motor ] &&
		! grep -q '^motor ' /proc/modules
}

dmesg -c >/dev/null
check "default parameters are refused" sh -c "! insmod $M/motor.ko"
check "with the model message" sh -c "dmesg | grep -q 'motor model (null) match failed'"
check "and the motor's" sh -c "dmesg | grep -q 'motor 0 init failed'"
check "nothing registered" nothing_left

# shellcheck disable=SC2086
check "insmod with both motors" insmod $M/motor.ko $GEO
check "x-motor and y-motor nodes" sh -c "[ -c /dev/x-motor ] && [ -c /dev/y-motor ]"
check "major 151, minors 0 and 1" sh -c \
	"[ \"\$(cat /sys/class/x-motor/x-motor/dev)\" = 151:0 ] && [ \"\$(cat /sys/class/y-motor/y-motor/dev)\" = 151:1 ]"
check "region named motor" grep -q '^151 motor' /proc/devices
check "parameters are 0644" sh -c \
	"ls -l /sys/module/motor/parameters/CONFIG_X_MOTOR_SUPPORT | grep -q '^-rw-r--r--'"
check "registered messages" sh -c "dmesg | grep -q 'Registered character driver y-motor'"
check "zq_hrtimer is in use" sh -c "! rmmod zq_hrtimer"
check "rmmod motor" rmmod motor
check "nothing left after unload" nothing_left

# shellcheck disable=SC2086
check "x absent" insmod $M/motor.ko $GEO CONFIG_X_MOTOR_SUPPORT=0
check "only y-motor" sh -c "[ ! -e /dev/x-motor ] && [ -c /dev/y-motor ]"
check "rmmod" rmmod motor
# shellcheck disable=SC2086
check "interface 1 skips x" insmod $M/motor.ko $GEO CONFIG_X_MOTOR_INTERFACE=1
check "only y-motor again" sh -c "[ ! -e /sys/class/x-motor ] && [ -c /dev/y-motor ]"
check "rmmod" rmmod motor
check "nothing left" nothing_left

dmesg -c >/dev/null
# shellcheck disable=SC2086
check "y failing after x registered" sh -c "! insmod $M/motor.ko $GEO CONFIG_Y_MOTOR_PHY_START_ANGLE=1"
check "angle message" sh -c "dmesg | grep -q 'motor angle error: phy start:1 phy end:95 usr start:0 usr end:90'"
check "x undone" nothing_left
# shellcheck disable=SC2086
check "zero master teeth refused" sh -c "! insmod $M/motor.ko $GEO CONFIG_X_MOTOR_CONSTRUCT_MASTER_TEETH=0"
check "nothing left" nothing_left
for round in 1 2 3; do
	# shellcheck disable=SC2086
	check "round $round: load and unload" sh -c "insmod $M/motor.ko $GEO && rmmod motor"
done
check "nothing left at the end" nothing_left
check "rmmod zq_hrtimer" rmmod zq_hrtimer
check "no oops or warning" sh -c "! dmesg | grep -E 'WARNING|Oops|BUG'"

checks_done motor_module
