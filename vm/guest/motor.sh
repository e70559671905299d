# Helpers of the motor scenarios, sourced after lib.sh:
#   . /opt/qiro/vm/lib.sh; . /opt/qiro/vm/motor.sh
# The modules come from /opt/qiro/modules: the simulated head headsim.ko,
# the timer helper zq_hrtimer.ko and the driver motor.ko.
M=/opt/qiro/modules
HS=/sys/kernel/debug/headsim
export M HS
need_module headsim.ko
need_module zq_hrtimer.ko
need_module motor.ko
grep -q ' /sys/kernel/debug ' /proc/mounts ||
	mount -t debugfs debugfs /sys/kernel/debug || exit 1

# sim_load: load the simulated head; BASE is its first line.
sim_load() {
	insmod $M/headsim.ko || exit 1
	BASE=$(cat $HS/base)
	export BASE
	gdb_modules headsim
}

# motor_std AXIS: the parameters of the standard geometry for motor AXIS
# (X or Y) on the head's lines: "24BYJ48_64", equal gear teeth, usable
# 0..350 degrees, mechanical -5..355 (max_steps 3982, phy -56..4039), no
# PI.  Motor y turns its coils the other way and drives them inverted.
motor_std() {
	_p=CONFIG_$1_MOTOR_
	if [ "$1" = X ]; then _o=0; else _o=5; fi
	echo "${_p}MODEL=24BYJ48_64 ${_p}GPIO_A=$((BASE + _o)) ${_p}GPIO_B=$((BASE + _o + 1))" \
		"${_p}GPIO_C=$((BASE + _o + 2)) ${_p}GPIO_D=$((BASE + _o + 3)) ${_p}GPIO_PI=999" \
		"${_p}START_ANGLE=0 ${_p}END_ANGLE=350 ${_p}PHY_START_ANGLE=-5 ${_p}PHY_END_ANGLE=355" \
		"${_p}CONSTRUCT_MASTER_TEETH=10 ${_p}CONSTRUCT_SLAVE_TEETH=10 ${_p}MAX_SPEED=600" \
		"${_p}CALI_SPEED=900 ${_p}FORWARD_DIRECTION=1"
	if [ "$1" = X ]; then
		echo "${_p}DIRECTION=1"
	else
		echo "${_p}DIRECTION=-1 ${_p}GPIO_OPP=1"
	fi
}

# motor_load [PARAM=VALUE...]: the timer helper and the driver (MOTOR_KO,
# default motor.ko) with the
# standard geometry for both motors, the given parameters over it (a later
# value wins); the heads set to match (y turns the other way, inverted).
motor_load() {
	grep -q '^zq_hrtimer ' /proc/modules || insmod $M/zq_hrtimer.ko || return 1
	# shellcheck disable=SC2046
	insmod "${MOTOR_KO:-$M/motor.ko}" $(motor_std X) $(motor_std Y) "$@" || return 1
	gdb_modules zq_hrtimer motor
	echo 1 >$HS/x/dir
	echo 0 >$HS/x/opp
	echo -1 >$HS/y/dir
	echo 1 >$HS/y/opp
	# The driver starts from row 0 of its phase table.
	echo 0 >$HS/x/phase
	echo 0 >$HS/y/phase
}

# motor_gone: nothing of the driver is left registered.
motor_gone() {
	! grep -q '^motor ' /proc/modules &&
		! grep -q ' motor$' /proc/devices &&
		[ ! -e /sys/class/x-motor ] && [ ! -e /sys/class/y-motor ] &&
		[ ! -e /dev/x-motor ] && [ ! -e /dev/y-motor ] &&
		! grep -Eq '\|[xy]_(A|B|C|D|PI) ' /sys/kernel/debug/gpio
}

# cases GROUP [ARG]: motor_cases GROUP with its checks shown, counted as one.
cases() {
	if motor_cases "$@"; then
		echo "  ok    motor_cases $*"
	else
		echo "  FAIL  motor_cases $*"
		fails=$((fails + 1))
	fi
}
