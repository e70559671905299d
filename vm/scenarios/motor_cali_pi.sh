#!/bin/sh
#vm: icount
#vm: timeout=900
# Photo-interrupter calibration with a head play of 6 and slips injected
# before it: the measured backlash and lost steps, and the head back at
# step 0.  The PI edge at 20 degrees (step 227), start side low on x,
# high on y; x's MAX_SPEED 80 (91 Hz) stops at the edge at once, y's
# 600 (682 Hz) slows down past it.  Also the position
# correction when a movement passes the edge.  Modules from
# /opt/qiro/modules.
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
sim_load
echo 0 >$HS/x/pi_start
echo 1 >$HS/y/pi_start
check "load" motor_load CONFIG_X_MOTOR_GPIO_PI=$((BASE + 4)) CONFIG_X_MOTOR_PI_ANGLE=20 \
	CONFIG_X_MOTOR_PI_VALUE_IN_START=0 CONFIG_X_MOTOR_MAX_SPEED=80 \
	CONFIG_Y_MOTOR_GPIO_PI=$((BASE + 9)) CONFIG_Y_MOTOR_PI_ANGLE=20 \
	CONFIG_Y_MOTOR_PI_VALUE_IN_START=1
cases cali-pi
check "unload" rmmod motor
checks_done motor_cali_pi
