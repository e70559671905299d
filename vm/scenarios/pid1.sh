#!/bin/sh
# A scenario can own process 1. With the header below the guest init execs
# this script once the system is prepared; the script then execs the program
# that is to be process 1 (the pattern for the monitor), after starting
# whatever observes it. The observer reports through /opt/qiro/vm/finish,
# which works from any process.
#vm: pid1

if [ $$ -ne 1 ]; then
	echo "pid1: the script runs as pid $$, not 1"
	exec /opt/qiro/vm/finish 1
fi

cat >/tmp/observe <<'OBS'
#!/bin/sh
# Waits until process 1 is the new program, then checks it.
i=0
while [ "$(tr '\0' ' ' </proc/1/cmdline)" != "sleep 600 " ]; do
	i=$((i + 1))
	[ $i -lt 50 ] || { echo "pid1: process 1 is '$(tr '\0' ' ' </proc/1/cmdline)'"; exec /opt/qiro/vm/finish 1; }
	sleep 0.1
done
[ "$(readlink /proc/1/exe)" = /bin/busybox ] || exec /opt/qiro/vm/finish 1
[ "$(cut -d' ' -f4 /proc/$$/stat)" = 1 ] || { echo "pid1: observer's parent is not pid 1"; exec /opt/qiro/vm/finish 1; }
echo "pid1: process 1 is now: $(tr '\0' ' ' </proc/1/cmdline)"
exec /opt/qiro/vm/finish 0
OBS
chmod +x /tmp/observe
/tmp/observe &
exec sleep 600
