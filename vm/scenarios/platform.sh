#!/bin/sh
# The virtual device offers what later scenarios rely on: the target's
# console name, the watchdog and RTC devices, System V IPC, simulated GPIO
# chips through configfs, network namespaces with veth and dummy links, and
# loading and unloading an out-of-tree module built against the VM's tree.
. /opt/qiro/vm/lib.sh

char_dev() { # path major minor
	[ -c "$1" ] && [ "$(stat -L -c '%t:%T' "$1")" = "$(printf '%x:%x' "$2" "$3")" ]
}

check "ttySAK0 is the serial console ttyAMA0" char_dev /dev/ttySAK0 204 64
check "ttySAK0 opens for writing" sh -c 'echo "platform: hello on ttySAK0" >/dev/ttySAK0'
# Mode 4 makes an unaligned word load raise SIGBUS (what the "unit"
# scenario relies on); mode 2 fixes it up to the bytes at that address.
unaligned() {
	old=$(sed -n 's/^User faults:[[:space:]]*\([0-9]*\).*/\1/p' /proc/cpu/alignment)
	echo 4 >/proc/cpu/alignment
	/opt/qiro/vm/unaligned
	rc4=$?
	echo 2 >/proc/cpu/alignment
	out2=$(/opt/qiro/vm/unaligned)
	echo "$old" >/proc/cpu/alignment
	echo "mode 4: status $rc4; mode 2: '$out2'"
	[ $rc4 -eq $((128 + 7)) ] && [ "$out2" = 54433221 ]
}
check "alignment control present" grep -q '^User faults:' /proc/cpu/alignment
check "unaligned load: SIGBUS in mode 4, fixed up in mode 2" unaligned

# Magic close ('V') disarms the software watchdog again.
check "/dev/watchdog is the misc watchdog" char_dev /dev/watchdog 10 130
check "watchdog opens and disarms" sh -c 'printf V >/dev/watchdog'

check "rtc0 is the board's PL031" grep -q pl031 /sys/class/rtc/rtc0/name
check "rtc0 reads a plausible time" sh -c 'y=$(hwclock -r -f /dev/rtc0 | grep -o "20[0-9][0-9]"); [ -n "$y" ]'

check "System V IPC" test -r /proc/sysvipc/shm
check "tmpfs on /tmp and /dev/shm" sh -c 'grep -q " /tmp tmpfs " /proc/mounts && grep -q " /dev/shm tmpfs " /proc/mounts'
check "loopback up" sh -c 'ip addr show lo | grep -q "inet 127.0.0.1"'

gpio_sim() {
	g=/sys/kernel/config/gpio-sim/vmcheck
	mkdir $g $g/bank0 || return 1
	echo 8 >$g/bank0/num_lines
	echo 1 >$g/live || return 1
	chip=$(cat $g/bank0/chip_name)
	d=/sys/bus/gpio/devices/$chip
	ok=0
	# Eight lines, each with its simulated value in sysfs.
	[ -c /dev/$chip ] && [ -r $d/sim_gpio7/value ] && [ ! -e $d/sim_gpio8 ] &&
		[ "$(cat $d/sim_gpio0/value)" = 0 ] && ok=1
	echo 0 >$g/live
	rmdir $g/bank0 $g
	[ $ok = 1 ]
}
check "configfs mounted" grep -q ' /sys/kernel/config configfs ' /proc/mounts
if kernel_older 5.17; then
	skip "gpio-sim chip with 8 lines" "Linux $(uname -r) has no gpio-sim"
else
	check "gpio-sim chip with 8 lines" gpio_sim
fi

# Busybox ip sends no peer for a veth pair. 4.4 then gives the peer the
# pair's own name (and fails with "File exists"), 6.1 calls it vethN: a
# template name makes both vethN, renamed to qv0 and qv1 after.
netns() {
	unshare -n sh -c '
		ip link add "veth%d" type veth &&
		set -- $(ip -o link show | sed -n "s/^[0-9]*: \(veth[0-9]*\)@\(veth[0-9]*\):.*/\1 \2/p" | head -1) &&
		[ $# = 2 ] &&
		ip link set "$1" name qv0 && ip link set "$2" name qv1 &&
		ip link add qd0 type dummy &&
		ip link set qv0 up && ip link set qv1 up && ip link set qd0 up &&
		ip -o link show qv1 | grep -q "qv1@qv0" &&
		ip -o link show qv0 | grep -q "state UP\|LOWER_UP" &&
		ip -o link show qd0 | grep -q UP'
}
check "veth pair and dummy link in a private network namespace" netns
check "the namespace's links stay there" sh -c '! ip -o link show | grep -q qv0'

modules() {
	insmod /opt/qiro/vm/vmcheck.ko token=4242 || return 1
	grep -q '^vmcheck ' /proc/modules || return 1
	[ "$(cat /sys/module/vmcheck/parameters/token)" = 4242 ] || return 1
	rmmod vmcheck || return 1
	! grep -q '^vmcheck ' /proc/modules && dmesg | grep -q 'vmcheck: loaded, token=4242'
}
check "insmod and rmmod of an out-of-tree module" modules

checks_done platform
