#!/bin/sh
# Figures of the virtual camera's boot, printed, never judged: guest time
# from the kernel's start to process 1 (the kernel's last line before it
# runs it), to the end of the device manager's cold plug (its log), to
# /bin/main (the camera's start-up, its first line in the kernel log), to
# the motor devices, and to "camera up" (the monitor printing the
# application's log line), with the target beside the last.  The kernel
# log's clock starts with the kernel; what user space stamped on the
# monotonic clock, which starts later, is moved onto it (clockmark).  The
# image and the boot are vm/camera's (plus this scenario and its probes).
# Run in both views (vm.bench_boot, wall clock, and vm.bench_boot.icount,
# instruction count, the view of the target).  Fails only when a mark is
# missing.
#vm: bench
#vm: monitor camera
#vm: timeout=300
. /opt/qiro/vm/lib.sh
. /opt/qiro/vm/monitor.sh

up=$(con_wait ' - camera up, pid [0-9]+$' 120)
/opt/qiro/vm/clockmark >/dev/null
# The kernel's lines of the boot, "[SECONDS] text": the stamp of the first
# that starts with TEXT.
klog() { dmesg | sed -n "s/^\[ *\([0-9.]*\)\] $1.*/\1/p" | head -1; }
mono=$(dmesg | sed -n 's/^\[ *[0-9.]*\] clockmark: monotonic //p' | tail -1)
offset=$(awk -v k="$(klog "clockmark: monotonic $mono")" -v m="$mono" \
	'BEGIN { if (k != "" && m != "") printf "%.6f", k - m }')
# on_kernel_clock SECONDS: a monotonic stamp on the kernel log's clock.
on_kernel_clock() {
	[ -n "$1" ] && [ -n "$offset" ] && awk -v t="$1" -v o="$offset" 'BEGIN { printf "%.6f", t + o }'
}
t_init=$(klog 'Run /sbin/monitor as init process')
[ -n "$t_init" ] || t_init=$(klog 'Freeing unused kernel')
t_main=$(klog 'camera start-up: started')
t_dev=$(klog 'camera start-up: motor devices ready')
t_up=$(on_kernel_clock "$(stamp_of "$up")")
# The cold plug's own run (the first); the persistent manager's follows.
done_at() { sed -n 's/^cold plug done at \([0-9.]*\):.*/\1/p' /tmp/hotplug2.log | sed -n "$1p"; }
t_dm=$(on_kernel_clock "$(done_at 1)")
t_dm2=$(on_kernel_clock "$(done_at 2)")

bench_view bench_boot
rc=0
mark() { # WHAT SECONDS
	if [ -z "$2" ]; then
		echo "bench_boot: no mark for $1"
		rc=1
		return
	fi
	printf 'bench_boot: kernel start to %-26s %7.3f s\n' "$1" "$2"
}
mark "process 1" "$t_init"
mark "the device manager's end" "$t_dm"
mark "/bin/main" "$t_main"
mark "the motor devices" "$t_dev"
mark '"camera up"' "$t_up"
[ -z "$t_up" ] || awk -v t="$t_up" -v c="$QIRO_VM_CLOCK" 'BEGIN {
	printf "bench_boot: target \"camera up\" <= 1.200 s in instruction count: %s\n",
		c != "icount" ? "judged in that view" : t <= 1.2 ? "met" : "NOT met" }'
echo "bench_boot: (the monotonic clock runs ${offset:-?} s behind the kernel log's)"
[ -z "$t_dm2" ] || printf "bench_boot: (the persistent device manager's cold plug ends at %.3f s)\n" "$t_dm2"
echo "bench_boot: rc=$rc"
exit $rc
