# Install-time part of cmake/install.cmake: the product modules named in
# the kbuild tests' lists go to lib/modules/RELEASE/extra (where modules
# built outside the kernel tree belong), RELEASE read from each module's
# vermagic.  A list that does not exist (its kbuild test has not run, or
# failed) installs nothing; a module not named in QIRO_PRODUCT_MODULES
# (a test module) is left out.
foreach(_list IN LISTS QIRO_MODULE_LISTS)
  if(NOT EXISTS "${_list}")
    get_filename_component(_n "${_list}" NAME)
    message(STATUS "Modules: no ${_n} (kbuild test not run), none installed from it")
    continue()
  endif()
  file(STRINGS "${_list}" _kos)
  foreach(_ko IN LISTS _kos)
    get_filename_component(_name "${_ko}" NAME)
    if(NOT _name IN_LIST QIRO_PRODUCT_MODULES)
      continue()
    endif()
    if(NOT EXISTS "${_ko}")
      message(FATAL_ERROR "${_list} names ${_ko}, which does not exist")
    endif()
    file(STRINGS "${_ko}" _magic REGEX "^vermagic=" LIMIT_COUNT 1)
    if(NOT _magic MATCHES "^vermagic=([^ ]+)")
      message(FATAL_ERROR "${_ko}: no vermagic")
    endif()
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/modules/${CMAKE_MATCH_1}/extra"
         TYPE FILE FILES "${_ko}")
  endforeach()
endforeach()
