#!/bin/sh
#vm: timeout=600
# The ARP probe on the board's kernel and CPU model.  The test binary makes
# its own pair of network namespaces joined by a veth pair (through
# rtnetlink, so no ip applet with namespace support is needed), gives them
# addresses of 192.0.2.0/24 and probes across them: the guest's only other
# interface is lo, and nothing leaves the pair.  Unaligned user accesses
# raise SIGBUS, as the frame parsing must never make one.

T=/opt/qiro/tests/utils_arp_test
. /opt/qiro/vm/lib.sh
need_program arp "$T"

unaligned_sigbus arp

# What the probe needs from the kernel; say which part is missing rather
# than leave it to a failing test to guess.
[ -e /proc/self/ns/net ] || { echo "arp: kernel without network namespaces"; exit 1; }
[ -e /proc/net/packet ] || { echo "arp: kernel without packet sockets"; exit 1; }

cd /tmp
timeout 300 "$T" --gtest_color=no
rc=$?
echo "arp: utils_arp_test exited with $rc"
[ $rc -eq 0 ]
