#!/bin/sh
#vm: timeout=300
# The cache-drop control writes /proc/sys/vm/drop_caches: real kernel only.

T=/opt/qiro/bin/utils_file_vm_test
. /opt/qiro/vm/lib.sh
need_program drop_caches "$T"
cd /tmp
timeout 120 "$T" --gtest_color=no
