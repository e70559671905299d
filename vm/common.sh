# shellcheck shell=bash
# Helpers of the host-side scripts of vm/ (kernel-tree, mkimage, run,
# build-module, camera) and of the kbuild checks, sourced after each sets
# VM (this directory), SELF, the name its lines start with, and DIE_STATUS
# where its errors exit other than 1.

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

# The board's kernel: QIRO_VM_KERNEL, 4.4 (the device's, the default), 6.1
# (the compatibility kernel), or either with the kernel's checkers on
# (4.4-debug, 6.1-debug).
vm_kernel() {
	local k=${QIRO_VM_KERNEL:-4.4}
	case $k in
	4.4 | 6.1 | 4.4-debug | 6.1-debug) echo "$k" ;;
	*) die "QIRO_VM_KERNEL=$k: the board's kernel is 4.4, 6.1, 4.4-debug or 6.1-debug" ;;
	esac
}

# kernel_tarball KERNEL: the source tarball of that kernel. 4.4's lies in
# shared/kernels beside the project's root; from a linked git worktree,
# beside the main checkout's root.
kernel_tarball() {
	local t name=linux-4.4.178-arm.tar.xz common
	case $1 in
	4.4*)
		if [ -n "${QIRO_KERNEL44_TARBALL:-}" ]; then
			t=$QIRO_KERNEL44_TARBALL
		else
			t=$VM/../../shared/kernels/$name
			if [ ! -r "$t" ]; then
				common=$(git -C "$VM" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
				[ -z "$common" ] || [ ! -r "$common/../../shared/kernels/$name" ] ||
					t=$common/../../shared/kernels/$name
			fi
		fi
		[ -r "$t" ] || die "kernel source $t missing (../shared/kernels/$name beside the project, or QIRO_KERNEL44_TARBALL)"
		;;
	*)
		t=${QIRO_KERNEL61_TARBALL:-/usr/src/linux-source-6.1.tar.xz}
		[ -r "$t" ] || die "kernel source $t missing (package linux-source-6.1)"
		;;
	esac
	(cd "$(dirname "$t")" && echo "$(pwd -P)/$(basename "$t")")
}

# kernel_fragments KERNEL: the config fragments merged over
# versatile_defconfig, in order: the common needs, then the version's own.
kernel_fragments() {
	echo "$VM/kernel.config"
	echo "$VM/kernel-${1%%-*}.config"
	case $1 in
	*-debug) echo "$VM/kernel-debug.config" ;;
	esac
	case $1 in
	6.1-debug) echo "$VM/kernel-kasan.config" ;;
	esac
}

# tree_kernel TREE: the name (4.4, 6.1, 4.4-debug, 6.1-debug) of a built tree.
tree_kernel() {
	cat "$1/.qiro-kernel-name" 2>/dev/null || echo 6.1
}

# kmake_for TREE: sets KMAKE, the make command that builds out-of-tree
# modules against TREE.
kmake_for() {
	KMAKE=(make -C "$1" ARCH=arm CROSS_COMPILE=arm-linux-gnueabi-)
	case $(tree_kernel "$1") in
	4.4*)
		# 4.4's module_init()/module_exit() declare their aliases without
		# the attributes of the function, which gcc 9 and later warn of
		# (-Wmissing-attributes; later kernels' module.h copies them).
		# Only this warning is off, and only for 4.4.
		KMAKE+=(KCFLAGS=-Wno-missing-attributes)
		;;
	esac
}

# kbuild_init OUT [LIST]: for the kbuild checks of the modules: the tree of
# the board's kernel (QIRO_VM_KERNEL; built if the cache has none), KMAKE,
# and the names of this kernel's output: KOUT=OUT/KERNEL and, from LIST
# (e.g. BUILD/vm-modules-motor.txt), KLIST=BUILD/vm-modules-motor-KERNEL.txt,
# so that an image only ever gets modules of its own kernel.
kbuild_init() {
	KVER=$(vm_kernel) || exit 1
	TREE=$("$VM/kernel-tree") || die "no kernel tree"
	kmake_for "$TREE"
	KOUT=$1/$KVER
	KLIST=
	[ -z "${2:-}" ] || KLIST=${2%.txt}-$KVER.txt
	# Which build of the kernel the list's modules are for: another build
	# of the same version (another configuration) would take them without
	# a word, and the image builder refuses them.
	[ -z "$KLIST" ] || cat "$TREE/.qiro-kernel-complete" >"${KLIST%.txt}.kernel" 2>/dev/null || true
}

# module_lists BUILD TREE: the module lists of BUILD made for TREE's kernel.
module_lists() {
	local k l
	k=$(tree_kernel "$2")
	for l in "$1"/vm-modules*-"$k".txt; do
		[ -f "$l" ] && echo "$l"
	done
	return 0
}

# Kernel log lines that fail a boot, as a panic does: a WARN() ("WARNING:
# CPU: ..."), lockdep's reports (4.4 titles them "[ INFO: ... ]", 6.1
# "WARNING: ..."), a sleep in atomic context, KASAN, debug objects.
KERNEL_REPORT_ERE='WARNING: CPU: [0-9]+ PID: |(^|\] )WARNING: (possible|inconsistent|suspicious|bad unlock|lock held|held lock|Nested lock|lockdep)|\[ INFO: |INFO: possible (circular|recursive|irq lock)|INFO: inconsistent lock state|INFO: suspicious RCU|INFO: trying to register non-static key|BUG: sleeping function called from invalid context|BUG: KASAN|BUG: scheduling while atomic|BUG: spinlock|BUG: workqueue leaked lock|BUG: held lock freed|BUG: lock held when returning|ODEBUG: '

# softdog_module TREE: the guest path of the tree's softdog.ko when softdog
# is a module there (4.4), else nothing (built in).
softdog_module() {
	local krel
	[ -f "$1/drivers/watchdog/softdog.ko" ] || return 0
	krel=$(cat "$1/include/config/kernel.release")
	echo "/lib/modules/$krel/kernel/drivers/watchdog/softdog.ko"
}

# What the virtual camera's image (vm/mkimage --camera) takes of the test
# pieces: these programs of vm-programs.txt (the demo, the stand-ins that
# the monitor's boot and the camera's start-up run) and these modules of
# the module lists (the simulated head, and the product's, which the
# install tree has).
CAMERA_PROGRAMS="camera standin_insmod standin_hotplug2 standin_udevtrigger standin_pgrep standin_argv_record standin_devwait"
CAMERA_MODULES="headsim.ko"
PRODUCT_MODULES="kmsgbus.ko zq_hrtimer.ko motor.ko"

# camera_pieces "NAMES": the paths on standard input whose file name is one
# of NAMES.
camera_pieces() {
	local p
	while IFS= read -r p; do
		[ -n "$p" ] || continue
		case " $1 " in *" $(basename "$p") "*) echo "$p" ;; esac
	done
	return 0
}

# monitor_overlay_list BUILD TREE MAIN PROFILE [WATCHDOG [IMAGE]]: the gen_init_cpio
# list of the archive that, unpacked over the common image, lets the kernel
# start the monitor as process 1 (rdinit=/sbin/monitor): the image
# stand-ins at the paths its boot sequence uses, /bin/main linked to MAIN
# (none when empty), /etc/profile to PROFILE, and the project's modules
# where the stand-in insmod looks for a bare name. The image has the
# product where it is installed: the monitor in /usr/sbin, the libraries in
# /usr/lib (a default path of the loader: process 1 has no library path).
# WATCHDOG (soft, the default, test or none) is what answers the monitor's
# open of /dev/watchdog: a module that is not built in is loaded then, by
# the stand-in /sbin/modprobe, from /etc/modprobe-watchdog.ko (the test
# watchdog, or a softdog built as a module). IMAGE camera: the image is the
# camera's, whose modules are only CAMERA_MODULES and the product's.
monitor_overlay_list() {
	local build=$1 tree=$2 main=$3 profile=$4 wdt=${5:-soft} image=${6:-full} krel f b l wko=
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
	case $wdt in
	soft) wko=$(softdog_module "$tree") ;;
	test) wko=/opt/qiro/vm/testwdt.ko ;;
	esac
	if [ -n "$wko" ]; then
		echo "slink /sbin/modprobe /opt/qiro/vm/monitor-modprobe 0777 0 0"
		echo "slink /etc/modprobe-watchdog.ko $wko 0777 0 0"
	fi
	echo "dir /lib/modules 0755 0 0"
	echo "dir /lib/modules/$krel 0755 0 0"
	for l in $(module_lists "$build" "$tree"); do
		while read -r f; do
			[ -n "$f" ] || continue
			b=$(basename "$f")
			if [ "$image" = camera ]; then
				case " $CAMERA_MODULES $PRODUCT_MODULES " in *" $b "*) ;; *) continue ;; esac
			fi
			echo "slink /lib/modules/$krel/$b /opt/qiro/modules/$b 0777 0 0"
		done <"$l"
	done
}

# camera_overlay_list BUILD TREE PROFILE: the monitor's boot mode over the
# camera's image (vm/mkimage --camera) with the camera's start-up as
# /bin/main, the demo where it starts it, and PROFILE as /etc/profile.
camera_overlay_list() {
	monitor_overlay_list "$1" "$2" /opt/qiro/vm/camera-main "$3" soft camera
	echo "dir /usr/lib 0755 0 0"
	echo "dir /usr/lib/camera 0755 0 0"
	echo "slink /usr/lib/camera/main /opt/qiro/bin/camera 0777 0 0"
	# The image has the console node the monitor's boot makes.
	echo "slink /bin/mknod /opt/qiro/vm/camera-mknod 0777 0 0"
}

# build_probe BUILD SRC OUT: builds a probe of vm/probes for the target's
# CPU class with BUILD's own C compiler (so against its C library), without
# debug sections.
build_probe() {
	local cc
	cc=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$1"/CMakeFiles/*/CMakeCCompiler.cmake 2>/dev/null | head -1)
	[ -n "$cc" ] || cc=arm-linux-gnueabi-gcc
	"$cc" -march=armv5te -marm -mfloat-abi=soft -O2 -Wall -Wextra -Werror -o "$3" "$2" &&
		arm-linux-gnueabi-strip --strip-debug "$3"
}

# board_qemu TREE IMAGE: sets QEMU, the emulator's command line for the
# board with the tree's kernel and the initramfs IMAGE. Plain emulation (no
# KVM) and no network device: nothing leaves the machine. The board's sound
# chip gets a silent backend, named (else qemu warns of a default one).
# 6.1 describes the board with a device tree; 4.4's versatile has board
# files and takes qemu's ATAGS.
board_qemu() {
	QEMU=(qemu-system-arm -M versatilepb -cpu arm926 -m 256 -accel tcg
		-nographic -nic none -audiodev none,id=snd0 -global pl041.audiodev=snd0
		-kernel "$1/arch/arm/boot/zImage")
	[ ! -f "$1/arch/arm/boot/dts/versatile-pb.dtb" ] ||
		QEMU+=(-dtb "$1/arch/arm/boot/dts/versatile-pb.dtb")
	QEMU+=(-initrd "$2")
}

# check_gdb_port PORT: dies unless PORT is a TCP port number.
check_gdb_port() {
	case $1 in
	'' | *[!0-9]*) die "bad gdb port '$1'" ;;
	esac
	[ "$1" -ge 1 ] && [ "$1" -le 65535 ] || die "bad gdb port '$1'"
}

# debug_qemu PORT WAIT: adds qemu's gdb stub to QEMU, listening on the
# loopback address only (the stub reads and writes all of the guest), and,
# when WAIT is 1, holds the CPU until gdb's first continue.
debug_qemu() {
	QEMU+=(-gdb "tcp:127.0.0.1:$1")
	[ "$2" -eq 0 ] || QEMU+=(-S)
}

# debug_note PORT WAIT [LOG]: the line that says how to connect.
debug_note() {
	local w= l=
	[ "$2" -eq 0 ] || w="; the CPU waits for gdb's continue"
	[ -z "${3:-}" ] || l=" --log $3"
	echo "gdb stub on 127.0.0.1:$1$w; connect with: vm/gdb --port $1$l"
}
