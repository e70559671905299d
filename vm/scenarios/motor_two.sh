#!/bin/sh
#vm: icount
# Two processes on one motor (a close releases the coils while the
# other's movement runs on), and both motors at once.  Modules from
# /opt/qiro/modules.
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
sim_load
check "load" motor_load
cases procs
cases both
check "unload" rmmod motor
check "nothing of the driver left" motor_gone
checks_done motor_two
