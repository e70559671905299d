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
