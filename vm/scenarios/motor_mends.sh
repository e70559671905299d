#!/bin/sh
#vm: icount
#vm: timeout=900
# The problem cases the driver's mends repair, run against the test-only
# build without them (motor_unmended.ko) and then against the driver:
# a PI correction far off at speed (the rotor misses steps unmended, none
# mended), and a gear whose calibration sweep does not fit 16 bits (the
# head ends at the wrong stop unmended; the driver refuses it at load).
# Modules from /opt/qiro/modules.
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
need_module motor_unmended.ko
sim_load
log_mark() { dmesg -c >/dev/null; }
log_has() { dmesg | grep -qF "$1"; }
# unmended_load PARAM...: motor_load with the build without the mends.
unmended_load() {
	MOTOR_KO=$M/motor_unmended.ko
	motor_load "$@"
	_r=$?
	MOTOR_KO=
	return $_r
}
refused() { ! motor_load "$@"; }

# x: a PI at 10 degrees (pi_steps 113, the head's edge at 114), 1000 Hz.
echo 0 >$HS/x/pi_start
echo 114 >$HS/x/pi_edge
PI="CONFIG_X_MOTOR_GPIO_PI=$((BASE + 4)) CONFIG_X_MOTOR_PI_ANGLE=10"
PI="$PI CONFIG_X_MOTOR_PI_VALUE_IN_START=0 CONFIG_X_MOTOR_MAX_SPEED=900"
# shellcheck disable=SC2086
check "load without the mends" unmended_load $PI
cases mends-pi unmended
check "unload" rmmod motor_unmended
# shellcheck disable=SC2086
check "load the driver" motor_load $PI
cases mends-pi mended
check "unload" rmmod motor

# x with slave 80 / master 10 teeth: max_steps 31857, a sweep of 33677.
echo -1000 >$HS/x/pi_edge
GEAR="CONFIG_X_MOTOR_CONSTRUCT_SLAVE_TEETH=80"
check "load without the mends: the gear is taken" unmended_load $GEAR
cases mends-sweep unmended
check "unload" rmmod motor_unmended
log_mark
check "the driver refuses the gear" refused $GEAR
check "... with the reason" log_has "take 33678 steps, more than 32767"
check "... and \"motor 0 init failed\"" log_has "motor 0 init failed"
check "nothing left" motor_gone
checks_done motor_mends
