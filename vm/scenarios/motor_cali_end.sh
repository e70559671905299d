#!/bin/sh
#vm: icount
#vm: timeout=900
# End-stop calibration of a motor without PI against the head's stops;
# busy while it runs.  Modules from /opt/qiro/modules.
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
sim_load
check "load (y knows a play of 6)" motor_load CONFIG_Y_MOTOR_BACKLASH_STEPS=6
cases cali-end
check "unload" rmmod motor
checks_done motor_cali_end
