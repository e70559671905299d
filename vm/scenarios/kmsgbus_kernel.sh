#!/bin/sh
# The kernel endpoint through a test-only module that uses kmsgbus's
# exports (kbus_ktest); the input hook's check of the sender field (a
# datagram whose sender is not the sending port is dropped, counted and
# logged); an endpoint killed between two live servers of one id; a kernel
# callback that detaches itself.
. /opt/qiro/vm/lib.sh
ktest_load
rc=0
# One process a suite, each with peers of its own.
for suite in KbusKernel KbusMend KbusGone KbusSelfDetach; do
	kbus_cases --gtest_color=no --gtest_filter="$suite.*" || rc=1
done
dmesg | grep kbus_ktest
# Unloading in order works and leaves the kernel sound.
ktest_done kmsgbus_kernel $rc
