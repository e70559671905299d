#!/bin/sh
#vm: icount
# Figures of the motor driver on the virtual device, printed and never
# asserted: the step rates achieved at 700, 1000 and 1200 Hz from the
# simulated head's step times, the coil writes of a tick, the modules'
# sizes.  Modules from /opt/qiro/modules.
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
sim_load
# x's PI edge lies below the whole range: the level never changes.
echo -1000 >$HS/x/pi_edge
motor_load CONFIG_X_MOTOR_MAX_SPEED=900 CONFIG_X_MOTOR_GPIO_PI=$((BASE + 4)) \
	CONFIG_Y_MOTOR_MODEL=35BYJ46_22P3 CONFIG_Y_MOTOR_MAX_SPEED=2100 || exit 1
motor_cases figures
echo "module sizes in the image (debug sections removed, symbols kept):"
for f in motor.ko zq_hrtimer.ko; do
	echo "  $f $(wc -c <$M/$f) bytes"
done
rmmod motor
exit 0
