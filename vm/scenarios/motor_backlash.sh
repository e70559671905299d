#!/bin/sh
#vm: icount
# Gear play: both heads have a play of 8 steps; x is loaded with
# BACKLASH_STEPS 8 and reaches every target out and back, y with 0 and
# falls short after a move down.  Modules from /opt/qiro/modules.
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
sim_load
check "load" motor_load CONFIG_X_MOTOR_BACKLASH_STEPS=8
cases backlash
check "the dump shows the play taken up downwards" sh -c \
	'motorctl dump && dmesg | grep -q "name:x-motor, steps:40 .* max_backlash:8 positive_backlash:8"'
check "unload" rmmod motor
checks_done motor_backlash
