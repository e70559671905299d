#!/bin/sh
# Every armel unit-test binary on the target's kernel and CPU model, with
# unaligned user accesses raising SIGBUS instead of being fixed up: real
# ARMv5 rotates unaligned word loads silently, qemu-user does neither.

. /opt/qiro/vm/lib.sh
unaligned_sigbus unit

# A binary that hangs is stopped so the others still run.
PER_TEST=${QIRO_UNIT_TIMEOUT:-300}
pass=0
fail=0
failed=
summary=
cd /tmp
for t in /opt/qiro/tests/*; do
	[ -x "$t" ] || continue
	name=${t##*/}
	echo "=== $name"
	filter=
	# The board has no dnsmasq; its real-server test runs on the host and
	# under qemu-user, and the resolver's other tests run here.
	if [ "$name" = utils_dns_test ] && ! command -v dnsmasq >/dev/null; then
		filter=--gtest_filter=-DnsDnsmasq.*
		echo "unit: $name: DnsDnsmasq.* not run here (no dnsmasq on the board)"
	fi
	start=$(cut -d' ' -f1 /proc/uptime)
	timeout "$PER_TEST" "$t" --gtest_brief=1 --gtest_color=no $filter \
		>/tmp/unit.out 2>&1
	rc=$?
	cat /tmp/unit.out
	# A test that skips itself says why above; the summary counts it.
	skips=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests*\..*/\1/p' /tmp/unit.out)
	end=$(cut -d' ' -f1 /proc/uptime)
	secs=$(awk "BEGIN { printf \"%.1f\", $end - $start }")
	if [ $rc -eq 0 ]; then
		pass=$((pass + 1))
		summary="$summary
  PASS  $name (${secs} s${skips:+, $skips skipped})"
	else
		fail=$((fail + 1))
		failed="$failed $name"
		summary="$summary
  FAIL  $name (rc=$rc, ${secs} s)"
	fi
done

echo
echo "unit: per-binary summary:$summary"
echo "unit: $((pass + fail)) binaries: $pass passed, $fail failed${failed:+ (failed:$failed)}"
[ $((pass + fail)) -gt 0 ] || { echo "unit: no test binary in /opt/qiro/tests"; exit 1; }
[ $fail -eq 0 ]
