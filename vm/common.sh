# shellcheck shell=bash
# Helpers of the host-side scripts of vm/ (kernel-tree, mkimage, run,
# build-module), sourced after each sets SELF, the name its lines start
# with, and DIE_STATUS where its errors exit other than 1.

say() { printf '%s: %s\n' "$SELF" "$*" >&2; }
die() {
	say "error: $*"
	exit "${DIE_STATUS:-1}"
}

# The cache of the kernel tree and the image parts: $QIRO_VM_CACHE
# (default /var/cache/qiro-vm), or the user's cache where that cannot be
# written (not root).
cache_root() {
	local c=${QIRO_VM_CACHE:-/var/cache/qiro-vm}
	if mkdir -p "$c" 2>/dev/null && [ -w "$c" ]; then
		echo "$c"
		return
	fi
	c=${XDG_CACHE_HOME:-$HOME/.cache}/qiro-vm
	mkdir -p "$c"
	echo "$c"
}

# monitor_overlay_list BUILD TREE MAIN PROFILE: the gen_init_cpio list of the
# archive that, unpacked over the common image, lets the kernel start the
# monitor as process 1 (rdinit=/sbin/monitor): the image stand-ins at the
# paths its boot sequence uses, /bin/main linked to MAIN (none when empty),
# /etc/profile to PROFILE, and the project's modules where the stand-in
# insmod looks for a bare name. The image has the product where it is
# installed: the monitor in /usr/sbin, the libraries in /usr/lib (a
# default path of the loader: process 1 has no library path).
monitor_overlay_list() {
	local build=$1 tree=$2 main=$3 profile=$4 krel f b l
	grep -qx '.*/monitor' "$build/vm-programs.txt" ||
		die "the build has no monitor program (vm-programs.txt)"
	krel=$(cat "$tree/include/config/kernel.release")
	mkdir -p "$build/vm"
	: >"$build/vm/empty"
	echo "slink /sbin/monitor /usr/sbin/monitor 0777 0 0"
	echo "slink /sbin/insmod /opt/qiro/bin/standin_insmod 0777 0 0"
	echo "slink /sbin/hotplug2 /opt/qiro/bin/standin_hotplug2 0777 0 0"
	echo "slink /sbin/udevtrigger /opt/qiro/bin/standin_udevtrigger 0777 0 0"
	echo "slink /usr/bin/pgrep /opt/qiro/bin/standin_pgrep 0777 0 0"
	echo "slink /bin/mknod /opt/qiro/bin/standin_argv_record 0777 0 0"
	echo "slink /sbin/sysctl /opt/qiro/bin/standin_argv_record 0777 0 0"
	echo "slink /etc/profile $profile 0777 0 0"
	echo "file /etc/hotplug2-init.rules $build/vm/empty 0644 0 0"
	echo "file /etc/hotplug2.rules $build/vm/empty 0644 0 0"
	[ -z "$main" ] || echo "slink /bin/main $main 0777 0 0"
	echo "dir /lib/modules 0755 0 0"
	echo "dir /lib/modules/$krel 0755 0 0"
	for l in "$build"/vm-modules*.txt; do
		[ -f "$l" ] || continue
		while read -r f; do
			[ -n "$f" ] || continue
			b=$(basename "$f")
			echo "slink /lib/modules/$krel/$b /opt/qiro/modules/$b 0777 0 0"
		done <"$l"
	done
}

# board_qemu TREE IMAGE: sets QEMU, the emulator's command line for the
# board with the tree's kernel and the initramfs IMAGE. Plain emulation (no
# KVM) and no network device: nothing leaves the machine. The board's sound
# chip gets a silent backend, named (else qemu warns of a default one).
board_qemu() {
	QEMU=(qemu-system-arm -M versatilepb -cpu arm926 -m 256 -accel tcg
		-nographic -nic none -audiodev none,id=snd0 -global pl041.audiodev=snd0
		-kernel "$1/arch/arm/boot/zImage"
		-dtb "$1/arch/arm/boot/dts/versatile-pb.dtb"
		-initrd "$2")
}
