# Install-time part of cmake/install.cmake: writes libutils.pc and
# libmsgbus.pc for the prefix being installed to and installs them.
set(QIRO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(_lib IN ITEMS libutils libmsgbus)
  configure_file("${QIRO_PC_SOURCE}/${_lib}.pc.in" "${QIRO_PC_OUT}/${_lib}.pc" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${QIRO_PC_LIBDIR}/pkgconfig"
       TYPE FILE FILES "${QIRO_PC_OUT}/${_lib}.pc")
endforeach()
