#!/bin/sh
# The monitor as the real process 1, started by the kernel: the boot steps
# in their order with the exact argument vector of every program started,
# the mounts and directories, the bus module loaded before the endpoint
# 5000 exists, the fourteen ignored signals, the kernel-parameter loader
# (/etc/sysctl.conf exists here), and the watchdog opened, enabled, given
# 180 s and fed once a second (the recording test watchdog).
#vm: monitor sysctl watchdog=test
#vm: timeout=300
# The boot steps before the scenario starts, as process 1 prints them:
#vm: console=^create son pid=[1-9][0-9]*, process=/sbin/insmod$
#vm: console=^monitor father collect son pid=[1-9][0-9]*$
#vm: console=^create son pid=[1-9][0-9]*, process=mknod$
#vm: console=^monitor father collect son pid=[1-9][0-9]*$
#vm: console=^create son pid=[1-9][0-9]*, process=/sbin/hotplug2$
#vm: console=^monitor father collect son pid=[1-9][0-9]*$
#vm: console=^create son pid=[1-9][0-9]*, process=/sbin/hotplug2$
#vm: console=^Monitor: create event handler ok\.$
#vm: console=^create son pid=[1-9][0-9]*, process=/bin/main$
#vm: console=^create son pid=[1-9][0-9]*, process=/bin/ash$
#vm: console=^create son pid=[1-9][0-9]*, process=/sbin/sysctl$
# ... and as each child prints it.
#vm: console-reset
#vm: console=^create son pid=0, process=/sbin/insmod$
#vm: console=^process=/sbin/insmod$
#vm: console=^monitor father collect son pid=[1-9][0-9]*$
#vm: console=^create son pid=0, process=mknod$
#vm: console=^process=mknod$
#vm: console=^monitor father collect son pid=[1-9][0-9]*$
#vm: console=^create son pid=0, process=/sbin/hotplug2$
#vm: console=^process=/sbin/hotplug2$
#vm: console=^monitor father collect son pid=[1-9][0-9]*$
#vm: console-reset
#vm: console=^create son pid=0, process=/bin/main$
#vm: console=^process=/bin/main$
#vm: console-reset
#vm: console=^create son pid=0, process=/bin/ash$
#vm: console=^\[preinit_run_process\]\[218\], /bin/ash init session$
#vm: console=^tty name: /dev/ttySAK0$
#vm: console=^process=/bin/ash$
#vm: console-reset
#vm: console=^create son pid=0, process=/sbin/sysctl$
#vm: console=^process=/sbin/sysctl$
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

check "process 1 is the monitor" [ "$(readlink /proc/1/exe)" = /usr/sbin/monitor ]
check "process 1 has no arguments" [ "$(tr '\0' ' ' </proc/1/cmdline)" = "/sbin/monitor " ]
check "its main thread is named Monitor" [ "$(cat /proc/1/comm)" = Monitor ]

# Mounts and directories.
check "proc on /proc, noatime" grep -qx 'proc /proc proc rw,noatime 0 0' /proc/mounts
check "sysfs on /sys, noatime" grep -qx 'sysfs /sys sysfs rw,noatime 0 0' /proc/mounts
check "tmpfs on /tmp, noatime, 5 MiB" grep -qx 'tmpfs /tmp tmpfs rw,noatime,size=5120k 0 0' /proc/mounts
check "/tmp is sticky and writable by all" [ "$(stat -c %a /tmp)" = 1777 ]
for d in /var/run /var/log /var/lock /tmp/usbdisk /dev/shm; do
	check "directory $d" [ -d $d ]
done

# Every start, in order, with its exact vector. The waited-for steps
# (module, console node, cold plug) come one after another; the cold
# plug's trigger runs inside it.
argv_records >/tmp/vectors
check "insmod started once: /sbin/insmod kmsgbus" \
	[ "$(argv_starts /sbin/insmod)" = "[/sbin/insmod] [kmsgbus]" ]
check "mknod started once: mknod /dev/console c 5 1" \
	[ "$(argv_starts mknod)" = "[mknod] [/dev/console] [c] [5] [1]" ]
hp_cold="[/sbin/hotplug2] [--set-rules-file] [/etc/hotplug2-init.rules] [--no-persistent] [--set-coldplug-cmd] [/sbin/udevtrigger]"
hp_live="[/sbin/hotplug2] [--set-rules-file] [/etc/hotplug2.rules] [--persistent] [--set-coldplug-cmd] [/sbin/udevtrigger] [--max-children] [1] [&]"
check "hotplug2 started twice: cold plug, then persistent" \
	[ "$(argv_starts /sbin/hotplug2)" = "$hp_cold
$hp_live" ]
check "each ran the cold-plug trigger without arguments" \
	[ "$(argv_starts /sbin/udevtrigger)" = "[/sbin/udevtrigger]
[/sbin/udevtrigger]" ]
check "main started once, without arguments" [ "$(argv_starts /bin/main)" = "[/bin/main]" ]
check "sysctl started once: /sbin/sysctl -p -e" \
	[ "$(argv_starts /sbin/sysctl)" = "[/sbin/sysctl] [-p] [-e]" ]
check "the loader applied /etc/sysctl.conf" [ "$(cat /proc/sys/kernel/domainname)" = qiro-sysctl ]
first_five=$(sed 's/^[^[]*\[\([^]]*\)\].*/\1/' "$ARGV_LOG" | head -5 | tr '\n' ' ')
check "order: insmod, mknod, hotplug2, udevtrigger, hotplug2" \
	[ "$first_five" = "/sbin/insmod mknod /sbin/hotplug2 /sbin/udevtrigger /sbin/hotplug2 " ]
check "programs of process 1 are its children" sh -c '
	for f in /sbin/insmod mknod /sbin/hotplug2 /bin/main /sbin/sysctl; do
		awk -v p="[$f]" "{ i = index(\$0, \"[\"); a = substr(\$0, i) }
			index(a, p \" \") == 1 || a == p { if (\$3 != 1) bad = 1 } END { exit bad }" '"$ARGV_LOG"' || exit 1
	done'
live_pid=$(argv_field 2 /sbin/hotplug2 | tail -1)
check "the persistent device manager still runs, vector intact" \
	[ "$(tr '\0' ' ' </proc/$live_pid/cmdline)" = "/sbin/hotplug2 --set-rules-file /etc/hotplug2.rules --persistent --set-coldplug-cmd /sbin/udevtrigger --max-children 1 & " ]
check "the cold-plug run created device nodes (rtc0)" [ -c /dev/rtc0 ]
# The persistent device manager follows devices that come and go.
wd_dev=$(cat /sys/class/watchdog/watchdog0/dev)
node_is() { # PATH MAJ:MIN; the manager may still be busy with its cold plug
	_i=0
	while [ ! -e "$1" ] && [ $_i -lt 150 ]; do sleep 0.1; _i=$((_i + 1)); done
	_got=$(stat -c '%F %t:%T' "$1" 2>&1)
	[ "$_got" = "character special file $(printf '%x:%x' ${2%:*} ${2#*:})" ] || {
		echo "$1: $_got"
		cat /tmp/hotplug2.log
		return 1
	}
}
check "a device added during the boot got its node (watchdog0, $wd_dev)" node_is /dev/watchdog0 $wd_dev
# A device of a module loaded now (busybox's insmod: /sbin/insmod is the
# image's stand-in), on every kernel.
/bin/busybox insmod /opt/qiro/vm/vmcheck.ko node=1
vm_dev=$(cat /sys/class/misc/vmcheck/dev 2>/dev/null)
check "a new device gets its node (/dev/vmcheck, ${vm_dev:-none})" node_is /dev/vmcheck "${vm_dev:-none}"
rmmod vmcheck
gone() { # PATH
	_i=0
	while [ -e "$1" ] && [ $_i -lt 150 ]; do sleep 0.1; _i=$((_i + 1)); done
	[ ! -e "$1" ]
}
check "... which goes when the device goes" gone /dev/vmcheck
shell=$(awk 'NR == 1 { sub(/^pid=/, "", $2); print $2 }' /tmp/shell-logins)
check "the login shell runs: /bin/ash --login" [ "$(tr '\0' ' ' </proc/$shell/cmdline)" = "/bin/ash --login " ]

# The bus module before the endpoint: loaded, and 5000 is a socket of its
# protocol; process 1 printed the endpoint only after insmod was collected
# (console headers above).
check "kmsgbus is loaded" grep -q '^kmsgbus ' /proc/modules
check "endpoint 5000 is a socket of protocol 30" \
	awk '$2 == 30 && $3 == 5000 { found = 1 } END { exit !found }' /proc/net/netlink

# Signals: exactly HUP INT QUIT ILL TRAP ABRT BUS FPE USR1 SEGV USR2 PIPE
# TERM SYS ignored; CHLD (bit 16) is not.
check "SigIgn holds exactly the fourteen signals" grep -qx 'SigIgn:	0000000040005eff' /proc/1/status

# Watchdog: opened (the core starts it), enabled, 180 s, fed every second.
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
EV=/sys/kernel/debug/testwdt/events
check "the test watchdog answered /dev/watchdog" [ -r $EV ]
sleep 12
cp $EV /tmp/wdt.events
check "no watchdog event was lost" grep -qx 'lost 0' /tmp/wdt.events
check "open, enable, timeout 180, then keep-alives" sh -c '
	awk "NR > 1 { print \$2, \$3 }" /tmp/wdt.events | head -4 | tr "\n" "," |
		grep -qx "start ,options 2,settimeout 180,timeout 180,"'
check "every keep-alive reaches the driver as a ping" awk '
	want { if ($2 != "ping") bad++; want = 0 } $2 == "keepalive" { want = 1; n++ }
	END { printf "%d keep-alives, %d without a ping\n", n, bad; exit bad > 0 }' /tmp/wdt.events
# A pass ends early when a message arrives, so two keep-alives can be
# close; none is ever more than about a second after the one before.
check "keep-alives at least once a second" awk '
	$2 == "keepalive" { if (last != "") { gap = $1 - last; if (gap > max) max = gap; n++ } last = $1 }
	END { printf "%d gaps, the longest %.3f s\n", n, max; exit !(n >= 10 && max < 1.6) }' /tmp/wdt.events
check "the watchdog is never stopped" sh -c '! grep -q " stop$" /tmp/wdt.events'

checks_done mon_boot
