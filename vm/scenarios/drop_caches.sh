#!/bin/sh
#vm: timeout=300
# The cache-drop control writes /proc/sys/vm/drop_caches: real kernel only.

T=/opt/qiro/bin/utils_file_vm_test
[ -x "$T" ] || { echo "drop_caches: $T missing from the image"; exit 1; }
cd /tmp
timeout 120 "$T" --gtest_color=no
