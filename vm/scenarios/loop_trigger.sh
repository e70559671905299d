#!/bin/sh
# The event loop against a local attacker (uid 65534) who plants, at the
# paths in /tmp that the loops of the next pids had for their trigger
# files, empty files and sockets, and holds sockets of the same names in
# the abstract namespace: loops of root still start, and a timer added
# from another thread still wakes them; nothing planted is touched and no
# loop leaves a file.  With address randomisation the attacker needs 256
# guesses a pid; here it is off, so that one guess is right.
#vm: parallel
#vm: timeout=300
. /opt/qiro/vm/lib.sh
PROBE=/opt/qiro/bin/utils_loop_vm_probe
RUNAS=/opt/qiro/vm/runas

echo 0 >/proc/sys/kernel/randomize_va_space
out=$($PROBE)
path=$(echo "$out" | sed -n 's/^path=//p')
addr=${path##*_}
check "a loop starts and wakes" [ "$(echo "$out" | tail -1)" = ok ]
check "the probe tells its old trigger path ($path)" [ -n "$addr" ]
check "no file at it" [ ! -e "$path" ]
check "no trigger file at all" [ -z "$(ls /tmp | grep '^inet_triger_')" ]

# Files for the next 200 pids, sockets for the 200 after them.
next=$(($(sh -c 'echo $$') + 1))
$RUNAS 65534 $PROBE plant $next 400 "$addr" >/tmp/plant.out 2>&1 &
planter=$!
i=0
while ! grep -q '^planted' /tmp/plant.out && [ $i -lt 100 ]; do
	sleep 0.1
	i=$((i + 1))
done
check "planted as uid 65534: 400 names in /tmp, 400 abstract ($(cat /tmp/plant.out))" \
	grep -qx 'planted 800' /tmp/plant.out
check "... owned by 65534" [ "$(find /tmp -maxdepth 1 -name 'inet_triger_*' -user 65534 | wc -l)" = 400 ]

for kind in file socket; do
	out=$($PROBE)
	p=$(echo "$out" | sed -n 's/^path=//p')
	check "$kind: a loop of root starts and wakes" [ "$(echo "$out" | tail -1)" = ok ]
	if [ $kind = file ]; then
		check "$kind: its old path holds the planted file ($p)" [ -f "$p" ]
		$PROBE burn 200
	else
		check "$kind: its old path holds the planted socket ($p)" [ -S "$p" ]
	fi
	check "$kind: still the attacker's" [ "$(stat -c %u "$p")" = 65534 ]
done
check "all 400 planted names are still there" \
	[ "$(find /tmp -maxdepth 1 -name 'inet_triger_*' -user 65534 | wc -l)" = 400 ]
check "and nothing else" [ "$(ls /tmp | grep -c '^inet_triger_')" = 400 ]
kill $planter
checks_done loop_trigger
