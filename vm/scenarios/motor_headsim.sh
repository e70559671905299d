#!/bin/sh
#vm: icount
# The simulated head that the motor scenarios measure the driver with,
# checked on its own through its debugfs files: steps, faults, play, end
# stops, the PI, polarity, the step-time ring.  Module from
# /opt/qiro/modules.
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
sim_load
check "the head's lines are where asked (base 400)" test "$BASE" = 400
# (4.4 heads the chip's lines "GPIOs ...", 6.1 "gpiochipN: GPIOs ...")
check "a non-sleeping chip of 10 lines" grep -Eq "(^|: )GPIOs 400-409, headsim:" /sys/kernel/debug/gpio
cases headsim
check "unload" rmmod headsim
checks_done motor_headsim
