#!/bin/sh
# Loading the motor driver: parameter errors, the geometry read back, a
# motor left out, bad lines and interfaces, and unload and reload leaving
# nothing registered.  Modules from /opt/qiro/modules (vm/guest/motor.sh).
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
sim_load
insmod $M/zq_hrtimer.ko || exit 1

# Fields of .modinfo end with a zero byte; the first may follow other data.
modinfo_has() { tr '\000' '\n' <$M/motor.ko | grep -q "$1\$"; }
check "licence GPL v2" modinfo_has "license=GPL v2"
check "description STEPMOTOR driver" modinfo_has "description=STEPMOTOR driver"

# log_has TEXT: the kernel log since the last log_mark holds TEXT.
log_mark() { dmesg -c >/dev/null; }
log_has() { dmesg | grep -qF "$1"; }
# info_is AXIS FIELD=VALUE...: motorctl info of the motor shows each.
info_is() {
	_a=$1
	shift
	motorctl -d "$_a" info >/tmp/info || return 1
	for _f in "$@"; do
		grep -qx "$_f" /tmp/info || { cat /tmp/info; return 1; }
	done
}

log_mark
check "default parameters: the load fails" sh -c "! insmod $M/motor.ko"
check "... \"motor model (null) match failed\"" log_has "motor model (null) match failed"
check "... \"motor 0 init failed\"" log_has "motor 0 init failed"
check "... and leaves nothing" motor_gone

check "the standard geometry loads" motor_load
check "x: max_steps 3982, phy -56..4039, step0 0" info_is x max_steps=3982 phy_min_steps=-56 \
	phy_max_steps=4039 step0_angle=0 angle_range=350 max_speed=600 forward_direction=1
check "48 parameters" test "$(ls /sys/module/motor/parameters | wc -l)" = 48
check "all 0644" sh -c '! ls -l /sys/module/motor/parameters | grep -v "^-rw-r--r--" | grep -v "^total"'
check "both devices: major 151, minors 0 and 1" sh -c \
	'ls -l /dev/x-motor | grep -q "151, *0" && ls -l /dev/y-motor | grep -q "151, *1"'
check "one region named motor" grep -q "^151 motor$" /proc/devices
check "the classes" test -d /sys/class/x-motor -a -d /sys/class/y-motor
check "the coil lines are free between movements" sh -c "! grep -Eq '\\|[xy]_[ABCD] ' /sys/kernel/debug/gpio"
check "unload" rmmod motor
check "nothing left" motor_gone

check "FORWARD_DIRECTION -1" motor_load CONFIG_X_MOTOR_FORWARD_DIRECTION=-1
check "x mirrored: phy -56..4039, step0 350" info_is x phy_min_steps=-56 phy_max_steps=4039 \
	step0_angle=350 forward_direction=-1
rmmod motor

check "y with other gears (10:40) and model 35BYJ46_30" motor_load \
	CONFIG_Y_MOTOR_CONSTRUCT_SLAVE_TEETH=40 CONFIG_Y_MOTOR_MODEL=35BYJ46_30
# steps(a) = a * 6 * 30 * 40 * 8 / (10 * 360) = 16 a: 350 -> 5600.
check "y: max_steps 5600, phy -80..5680" info_is y max_steps=5600 phy_min_steps=-80 \
	phy_max_steps=5680
rmmod motor

check "SUPPORT 0 for x" motor_load CONFIG_X_MOTOR_SUPPORT=0
check "only y-motor exists" sh -c '[ ! -e /dev/x-motor ] && [ -c /dev/y-motor ] && [ ! -e /sys/class/x-motor ]'
check "y: minor 1" sh -c 'ls -l /dev/y-motor | grep -q "151, *1"'
check "y works" sh -c 'motorctl -d y move rel 30 --wait && test "$(cat $HS/y/position)" = 30'
check "no line of x was claimed" sh -c "! grep -Eq '\\|x_' /sys/kernel/debug/gpio"
rmmod motor
check "nothing left" motor_gone

log_mark
check "PHY_START_ANGLE 1 above START_ANGLE 0: fails" sh -c \
	". /opt/qiro/vm/motor.sh; ! motor_load CONFIG_X_MOTOR_PHY_START_ANGLE=1"
check "... with the angle message" log_has \
	"motor angle error: phy start:1 phy end:355 usr start:0 usr end:350"
log_mark
check "a model name in other letter case does not match" sh -c \
	". /opt/qiro/vm/motor.sh; ! motor_load CONFIG_X_MOTOR_MODEL=24byj48_64"
check "... \"motor model 24byj48_64 match failed\"" log_has "motor model 24byj48_64 match failed"
log_mark
check "zero master teeth: rejected" sh -c \
	". /opt/qiro/vm/motor.sh; ! motor_load CONFIG_X_MOTOR_CONSTRUCT_MASTER_TEETH=0"
check "... with a message" log_has "motor 0 init failed"
log_mark
check "y failing after x registered: the load fails" sh -c \
	". /opt/qiro/vm/motor.sh; ! motor_load CONFIG_Y_MOTOR_END_ANGLE=356"
check "... \"motor 1 init failed\"" log_has "motor 1 init failed"
check "... and x is undone" motor_gone

log_mark
check "INTERFACE 1 for x: the load goes on" motor_load CONFIG_X_MOTOR_INTERFACE=1
check "... without x" sh -c '[ ! -e /dev/x-motor ] && [ ! -e /sys/class/x-motor ] && [ -c /dev/y-motor ]'
check "... \"failed to init motor hw\"" log_has "failed to init motor hw"
rmmod motor
check "nothing left" motor_gone

log_mark
check "a coil line above 511: the load goes on" motor_load CONFIG_X_MOTOR_GPIO_C=512
check "... \"invalid motor gpio 512\"" log_has "invalid motor gpio 512"
check "a movement gives up, with the wait flag too" motorctl move rel 50 --wait
check "... nothing rotating, nothing moved" sh -c \
	'motorctl status | grep -qx is_rotating=0 && test "$(cat $HS/x/steps)" = 0'
check "... and no line driven" sh -c "! grep -Eq '\\|x_' /sys/kernel/debug/gpio"
check "y is not affected" sh -c 'motorctl -d y move rel 10 --wait && motorctl -d y status | grep -qx steps=10'
rmmod motor
check "nothing left" motor_gone

log_mark
check "a PI line of 512: the load goes on" motor_load CONFIG_X_MOTOR_GPIO_PI=512 \
	CONFIG_Y_MOTOR_GPIO_PI=$((BASE + 9))
check "... \"invalid motor gpio 512\"" log_has "invalid motor gpio 512"
# Each motor's PI is claimed on its own: x's failure leaves y's claimed.
check "... and the PI of y is claimed all the same" grep -Eq '\|y_PI ' /sys/kernel/debug/gpio
rmmod motor
check "the PIs claimed from load to unload" motor_load CONFIG_X_MOTOR_GPIO_PI=$((BASE + 4)) \
	CONFIG_Y_MOTOR_GPIO_PI=$((BASE + 9))
check "... x_PI and y_PI" sh -c "grep -Eq '\\|x_PI ' /sys/kernel/debug/gpio && grep -Eq '\\|y_PI ' /sys/kernel/debug/gpio"
check "unload while both move" sh -c 'motorctl move rel 2000 && motorctl -d y move rel 2000 && sleep 0.3 && rmmod motor'
check "nothing left" motor_gone
check "coils idle after it" sh -c 'test "$(cat $HS/x/coils)" = 0000 && test "$(cat $HS/y/coils)" = 1111'

check "DIRECTION 0" motor_load CONFIG_X_MOTOR_DIRECTION=0
check "... counts steps while the phases stand" sh -c \
	'echo 1 >$HS/x/reset && motorctl move rel 30 --wait && motorctl status | grep -qx steps=30 &&
	test "$(cat $HS/x/steps)" = 0 && test "$(cat $HS/x/faults)" = 0'
rmmod motor
check "unload during a calibration" sh -c \
	". /opt/qiro/vm/motor.sh; motor_load && motorctl cali end 1 && sleep 0.5 &&
	motorctl status | grep -qx is_calibrating=1 && rmmod motor"
check "nothing left" motor_gone
check "coils idle after it" test "$(cat $HS/x/coils)" = 0000

for round in 1 2 3; do
	check "round $round: load, move, unload" sh -c \
		". /opt/qiro/vm/motor.sh; motor_load && motorctl move rel 5 --wait && rmmod motor && motor_gone"
done
check "the head's chip unloads: no line held" rmmod headsim
check "the timer helper unloads" rmmod zq_hrtimer
checks_done motor_load
