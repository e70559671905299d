#!/bin/sh
# The simulated head that the motor scenarios measure the driver with,
# checked on its own through the GPIO character device: steps, faults,
# play, end stops, the PI, polarity, the step-time ring.  Module from
# /opt/qiro/modules.
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
sim_load
check "the head's lines are where asked (base 400)" test "$BASE" = 400
check "a non-sleeping chip of 10 lines" grep -q "gpiochip.*: GPIOs 400-409, headsim" /sys/kernel/debug/gpio
cases headsim
check "unload" rmmod headsim
checks_done motor_headsim
