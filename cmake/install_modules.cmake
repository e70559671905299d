# Install-time part of cmake/install.cmake: the product modules named in
# the kbuild tests' lists go to QIRO_MODULE_DIR/RELEASE/extra (extra/:
# where modules built outside the kernel tree belong), RELEASE read from
# each module's vermagic; a relative QIRO_MODULE_DIR is under the prefix.  A list that does not exist (its kbuild test has not run, or
# failed) installs nothing; a module not named in QIRO_PRODUCT_MODULES
# (a test module) is left out.
if(IS_ABSOLUTE "${QIRO_MODULE_DIR}")
  set(_moddir "${QIRO_MODULE_DIR}")
else()
  set(_moddir "${CMAKE_INSTALL_PREFIX}/${QIRO_MODULE_DIR}")
endif()
# The lists are per kernel: BUILD/vm-modules-motor.txt stands for
# BUILD/vm-modules-motor-KERNEL.txt, KERNEL from QIRO_VM_KERNEL (4.4 if
# unset), so a tree never gets modules of another kernel.
set(_kernel "$ENV{QIRO_VM_KERNEL}")
if(_kernel STREQUAL "")
  set(_kernel 4.4)
endif()
foreach(_base IN LISTS QIRO_MODULE_LISTS)
  string(REGEX REPLACE "\\.txt$" "-${_kernel}.txt" _list "${_base}")
  if(NOT EXISTS "${_list}")
    get_filename_component(_n "${_list}" NAME)
    message(STATUS "Modules: no ${_n} (kbuild test not run), none installed from it")
    continue()
  endif()
  file(STRINGS "${_list}" _kos)
  foreach(_ko IN LISTS _kos)
    get_filename_component(_name "${_ko}" NAME)
    # (list(FIND): install scripts run without the project's policies)
    list(FIND QIRO_PRODUCT_MODULES "${_name}" _at)
    if(_at LESS 0)
      continue()
    endif()
    if(NOT EXISTS "${_ko}")
      message(FATAL_ERROR "${_list} names ${_ko}, which does not exist")
    endif()
    file(STRINGS "${_ko}" _magic REGEX "^vermagic=" LIMIT_COUNT 1)
    if(NOT _magic MATCHES "^vermagic=([^ ]+)")
      message(FATAL_ERROR "${_ko}: no vermagic")
    endif()
    file(INSTALL DESTINATION "${_moddir}/${CMAKE_MATCH_1}/extra"
         TYPE FILE FILES "${_ko}")
  endforeach()
endforeach()
