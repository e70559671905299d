#!/bin/sh
# Speed ramps measured from the head's step times: x climbs along the
# curve and falls again, y (ramps disabled) runs every step at the
# requested rate.  Modules from /opt/qiro/modules.
# Step rates are a timing check: guest time counts instructions, so a busy
# host's late ticks (which took more than half the steps of a 1000 Hz run
# on 4.4) do not count as the driver's.
#vm: icount
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
sim_load
check "load" motor_load CONFIG_X_MOTOR_MAX_SPEED=900 CONFIG_Y_MOTOR_MAX_SPEED=900 \
	CONFIG_Y_MOTOR_ACC_AND_DEC_DISABLE=1
cases ramps
check "unload" rmmod motor
checks_done motor_ramps
