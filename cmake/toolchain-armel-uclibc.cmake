# 32-bit ARMv5TE little-endian, soft float, against uClibc-ng, the target's
# C library: the compiler wrappers of the sysroot that
# platform/uclibc/sysroot builds (cached; instant when it is there).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

# The sysroot: -DQIRO_UCLIBC_SYSROOT=DIR, else $QIRO_UCLIBC_SYSROOT, else
# what the script prints (so a changed input rebuilds it, on any configure).
if(NOT QIRO_UCLIBC_SYSROOT)
  if(NOT "$ENV{QIRO_UCLIBC_SYSROOT}" STREQUAL "")
    set(QIRO_UCLIBC_SYSROOT "$ENV{QIRO_UCLIBC_SYSROOT}")
  else()
    execute_process(
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/../platform/uclibc/sysroot
      OUTPUT_VARIABLE QIRO_UCLIBC_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "platform/uclibc/sysroot failed (${_rc})")
    endif()
  endif()
endif()
if(NOT EXISTS ${QIRO_UCLIBC_SYSROOT}/bin/arm-linux-uclibcgnueabi-gcc)
  message(FATAL_ERROR "no uClibc-ng sysroot at '${QIRO_UCLIBC_SYSROOT}'")
endif()
# try_compile projects read this file again: hand them the path.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QIRO_UCLIBC_SYSROOT)

set(CMAKE_C_COMPILER ${QIRO_UCLIBC_SYSROOT}/bin/arm-linux-uclibcgnueabi-gcc)
set(CMAKE_CXX_COMPILER ${QIRO_UCLIBC_SYSROOT}/bin/arm-linux-uclibcgnueabi-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv5te -marm -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -marm -mfloat-abi=soft")

set(CMAKE_FIND_ROOT_PATH ${QIRO_UCLIBC_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The default qemu CPU accepts ARMv6+ instructions the target would fault on.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm926 -L ${QIRO_UCLIBC_SYSROOT})
