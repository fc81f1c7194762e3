# SPDX-License-Identifier: MIT
# varnel_tool(TARGET [LINKS_LIBRARY] [NEEDS_ROOT])
# The tools run as root, so they never search the working directory or a
# build tree for libraries once installed. CMake's own build RUNPATH for an
# installable binary ends in an empty entry (room for the install-time
# rewrite), and an empty entry means the working directory. So a tool gets
# no CMake-made RUNPATH at all: in the build tree it names the library's
# directory explicitly, and the install step removes the RUNPATH, leaving
# the installed tool to the system's library search.
function(varnel_tool target)
  cmake_parse_arguments(T "LINKS_LIBRARY;NEEDS_ROOT" "" "" ${ARGN})
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools
    SKIP_BUILD_RPATH ON)
  # Like a C host, the tools do without the shared C++ runtime. Of the
  # static one they keep only what they use: the rest would bring in calls
  # such as std::random_device's open(), which on i386 is the one without
  # large-file support.
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
  # Large files and 64-bit time on i386 too, as the library has them.
  target_compile_definitions(${target} PRIVATE _GNU_SOURCE ${VARNEL_TIME64_DEFS}
    VARNEL_VERSION="${PROJECT_VERSION}")
  if(T_LINKS_LIBRARY)
    target_link_libraries(${target} PRIVATE varnel)
    target_link_options(${target} PRIVATE -Wl,-rpath,$<TARGET_FILE_DIR:varnel>)
  endif()
  # A tool that needs root (packet sockets, addresses and routes) goes to
  # sbin, as DHCP clients do; the others to bin.
  if(T_NEEDS_ROOT)
    set(dir ${CMAKE_INSTALL_SBINDIR})
  else()
    set(dir ${CMAKE_INSTALL_BINDIR})
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${dir})
  install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:${target}>\")")
endfunction()
