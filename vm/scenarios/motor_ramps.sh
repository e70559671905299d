#!/bin/sh
#vm: icount
# Speed ramps measured from the head's step times: x climbs along the
# curve and falls again, y (ramps disabled) runs every step at the
# requested rate.  Modules from /opt/qiro/modules.
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
sim_load
check "load" motor_load CONFIG_X_MOTOR_MAX_SPEED=900 CONFIG_Y_MOTOR_MAX_SPEED=900 \
	CONFIG_Y_MOTOR_ACC_AND_DEC_DISABLE=1
cases ramps
check "unload" rmmod motor
checks_done motor_ramps
