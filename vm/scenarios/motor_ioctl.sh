#!/bin/sh
#vm: icount
# The motor devices' ioctl table as a caller sees it, and motorctl over it.
# Modules from /opt/qiro/modules (vm/guest/motor.sh).
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/motor.sh
sim_load
check "load with the standard geometry" motor_load
check "the device nodes are there" test -c /dev/x-motor -a -c /dev/y-motor
cases ioctl

# motorctl prints the records by field name and fails clearly.
motorctl info >/tmp/info
check "motorctl info: max_steps" grep -qx max_steps=3982 /tmp/info
check "motorctl info: phy range" sh -c 'grep -qx phy_min_steps=-56 /tmp/info && grep -qx phy_max_steps=4039 /tmp/info'
check "motorctl move abs 120 --wait" motorctl move abs 120 --wait --speed 900
check "motorctl status after it" sh -c 'motorctl status | grep -qx steps=120'
check "the head is there too" test "$(cat $HS/x/position)" = 120
check "motorctl move rel -20 --wait -d y" motorctl -d y move rel 20 --wait
check "y at 20" sh -c 'motorctl -d y status | grep -qx steps=20 && test "$(cat $HS/y/position)" = 20'
motorctl move abs 4000 2>/tmp/err
check "motorctl move abs 4000: status 1" test $? -eq 1
check "with the reason" grep -q "move abs on /dev/x-motor: Invalid argument" /tmp/err
motorctl move nowhere 1 2>/tmp/err
check "a usage error: status 2" test $? -eq 2
motorctl -d /dev/null status 2>/tmp/err
check "not a motor: status 1" test $? -eq 1
check "motorctl limits 10 20, move end 1" sh -c 'motorctl limits 10 20 && motorctl move end 1 --wait && motorctl status | grep -qx steps=20'
check "motorctl dump" motorctl dump
check "the dump reaches the kernel log" sh -c 'dmesg | grep -q "name:x-motor, steps:20"'
check "motorctl cali end 1 --wait" motorctl cali end 1 --wait
check "motorctl move end 0x0100 --wait: down" sh -c 'motorctl limits 0 0 && motorctl move end 0x0100 --wait && motorctl status | grep -qx steps=0'
check "unload" rmmod motor
check "nothing of the driver left" motor_gone
checks_done motor_ioctl
