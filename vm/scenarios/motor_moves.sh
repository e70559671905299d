#!/bin/sh
#vm: icount
#vm: timeout=900
# Movements of motor x checked against the head: absolute, relative with
# and without clamp, go-end, the physical range, speed, the wait flag,
# stops, a reversal and a second request while moving.
# Modules from /opt/qiro/modules (vm/guest/motor.sh).
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
sim_load
check "load" motor_load
cases moves
check "unload" rmmod motor
check "nothing of the driver left" motor_gone
checks_done motor_moves
