# SPDX-License-Identifier: MIT
# Installation: the header, the library, a pkg-config file and a CMake
# package, so a host writes find_package(varnel) or pkg-config varnel; the
# manual pages; the guides, diagrams and examples. Every path is relative to
# the install prefix, so cmake --install --prefix DIR works without root.
# The state directory /var/lib/varnel is not installed here: the package
# creates it (debian/libvarnel1.dirs); a plain install creates it once by
# hand (install -d -m 0755 /var/lib/varnel), as the README says.
include(CMakePackageConfigHelpers)

install(TARGETS varnel EXPORT varnelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/varnel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The pkg-config file names the prefix the install goes to, as plain paths
# (/usr/include, not a path through the file's own directory). That prefix
# is known only when cmake --install runs (--prefix may change it), so the
# file is written then, straight into its place (the build tree may not be
# the installing user's to write). A tree moved after its install is read
# with pkg-config --define-prefix.
set(VARNEL_PC_PREFIX "@VARNEL_PC_PREFIX@")
configure_file(cmake/varnel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/varnel.pc.in @ONLY)
install(CODE "
  set(VARNEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/varnel.pc\")
  message(STATUS \"Installing: \${pc}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/varnel.pc.in\" \"\${pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
")

install(EXPORT varnelTargets NAMESPACE varnel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)
configure_package_config_file(cmake/varnelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/varnelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/varnelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varnelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/varnelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)

# Manual pages: varnel(3) with the library; the tools' pages with the tools.
install(FILES man/varnel.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
if(VARNEL_BUILD_TOOLS)
  install(FILES man/varnel-monitor.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES man/varnel-host.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  install(FILES tools/varnel-host@.service DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# The guides, the diagrams built from their dot sources, the examples and
# the guide's pictures.
install(FILES README.md NEWS.md docs/integration.md docs/file-formats.md docs/abi-policy.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${VARNEL_DIAGRAMS} ${VARNEL_DIAGRAM_SOURCES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/diagrams)
# The listener and the sample hook run as they are: they keep their modes.
install(DIRECTORY docs/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples USE_SOURCE_PERMISSIONS)
install(DIRECTORY docs/images/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/images)
