# cmake --install: the two libraries with their headers, pkg-config files
# and CMake package (find_package(qiro): qiro::utils, qiro::msgbus), the
# tools, the monitor, the bus's Wireshark dissector, and the kernel
# modules when this build made them.
# Test cores, test programs, stand-ins and test modules stay out.
include(CMakePackageConfigHelpers)

set(QIRO_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qiro)

# libNAME.so.0 (the soname) -> libNAME.so.0.1; the development link
# libNAME.so with the headers.
# A RUNPATH serves only the object that carries it: libmsgbus finds
# libutils beside itself by its own.
set_target_properties(utils msgbus PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  INSTALL_RPATH "$ORIGIN")
install(TARGETS utils msgbus EXPORT qiroTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Installed programs find the libraries beside them, from any prefix.
set_target_properties(logread motorctl msgbus_tool monitor PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(FILES utils/include/libutils.h msgbus/include/libmsgbus.h
              motor/include/motor_ioctl.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS logread motorctl msgbus_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Process 1.
install(TARGETS monitor RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The bus's dissector, for Wireshark on the machine that reads the
# captures of `msgbus capture -w` (README.md).
install(FILES tools/msgbus/qiro_msgbus.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/qiro/wireshark)

install(EXPORT qiroTargets NAMESPACE qiro:: FILE qiroTargets.cmake
        DESTINATION ${QIRO_CMAKE_PACKAGE_DIR})
configure_package_config_file(cmake/qiroConfig.cmake.in
  ${CMAKE_BINARY_DIR}/qiroConfig.cmake
  INSTALL_DESTINATION ${QIRO_CMAKE_PACKAGE_DIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qiroConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qiroConfig.cmake
              ${CMAKE_BINARY_DIR}/qiroConfigVersion.cmake
        DESTINATION ${QIRO_CMAKE_PACKAGE_DIR})

# The .pc files name the prefix the tree is installed to, which
# `cmake --install --prefix` may change after configuring: they are
# written at install time.  A staged tree (DESTDIR) is read with
# PKG_CONFIG_SYSROOT_DIR, as cross builds do.
install(CODE "
  set(QIRO_PC_VERSION \"${PROJECT_VERSION}\")
  set(QIRO_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QIRO_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QIRO_PC_SOURCE \"${PROJECT_SOURCE_DIR}/cmake\")
  set(QIRO_PC_OUT \"${CMAKE_BINARY_DIR}/pkgconfig\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_pkgconfig.cmake\")")

# Modules are built by the kbuild tests of a cross build (kmsgbus.kbuild,
# motor.kbuild), which list what they made for the board's kernel
# (vm-modules-4.4.txt, vm-modules-motor-4.4.txt; QIRO_VM_KERNEL at install
# time picks the kernel, 4.4 by default); install takes the product
# modules of those lists that exist, so run the kbuild tests first to
# have them installed.  A root file system staged with prefix /usr wants
# them in /lib/modules: set QIRO_INSTALL_MODULEDIR to that.
set(QIRO_INSTALL_MODULEDIR "lib/modules" CACHE STRING
    "Where the kernel modules are installed (relative: under the prefix)")
install(CODE "
  set(QIRO_MODULE_DIR \"${QIRO_INSTALL_MODULEDIR}\")
  set(QIRO_MODULE_LISTS
      \"${CMAKE_BINARY_DIR}/vm-modules.txt;${CMAKE_BINARY_DIR}/vm-modules-motor.txt\")
  set(QIRO_PRODUCT_MODULES \"kmsgbus.ko;kmsgbus_tap.ko;zq_hrtimer.ko;motor.ko\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_modules.cmake\")")

if(QIRO_BUILD_TESTS)
  # A small application built against an install tree, through both
  # find_package and pkg-config, then run (under the emulator when cross
  # compiling); the tree holds exactly the installed files and no more.
  add_test(NAME install.consumer
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/tests/consumer/check
            ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/consumer-test)
  set(_emu "${CMAKE_CROSSCOMPILING_EMULATOR}")
  list(JOIN _emu " " _emu)
  set(_san "")
  if(QIRO_SANITIZE STREQUAL "address")
    set(_san "-fsanitize=address,undefined")
  elseif(QIRO_SANITIZE STREQUAL "thread")
    set(_san "-fsanitize=thread")
  endif()
  set(_env "QIRO_CC=${CMAKE_C_COMPILER};QIRO_TOOLCHAIN=${CMAKE_TOOLCHAIN_FILE};QIRO_EMULATOR=${_emu};QIRO_SANITIZE_FLAGS=${_san};QIRO_CROSS=$<BOOL:${CMAKE_CROSSCOMPILING}>;QIRO_UCLIBC_SYSROOT=${QIRO_UCLIBC_SYSROOT}")
  # (its tree holds the README's hello example, which vm.camera_add boots)
  set_tests_properties(install.consumer PROPERTIES TIMEOUT 300
    ENVIRONMENT "${_env}" FIXTURES_SETUP consumer_hello)
  if(CMAKE_CROSSCOMPILING)
    # The same after the kbuild tests (vm tier): the product modules are
    # in the tree, the test modules are not.
    add_test(NAME install.modules
      COMMAND ${PROJECT_SOURCE_DIR}/cmake/tests/consumer/check
              ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/consumer-test-modules)
    set_tests_properties(install.modules PROPERTIES TIMEOUT 300
      LABELS vm FIXTURES_REQUIRED vm_modules
      ENVIRONMENT "${_env};QIRO_EXPECT_MODULES=1")
  endif()
endif()
