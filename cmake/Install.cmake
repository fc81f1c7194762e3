# Installation: the header, the library, a pkg-config file and a CMake
# package, so a host writes find_package(varnel) or pkg-config varnel.
include(CMakePackageConfigHelpers)

install(TARGETS varnel EXPORT varnelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/varnel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

configure_file(cmake/varnel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/varnel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varnel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT varnelTargets NAMESPACE varnel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)
configure_package_config_file(cmake/varnelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/varnelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/varnelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varnelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/varnelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)

# The directory of the lease information and DUID files.
install(DIRECTORY DESTINATION /var/lib/varnel)
