# SPDX-License-Identifier: MIT
# What an install puts in place, by component:
#   runtime      the shared library
#   development  the headers, the .so link, the CMake package, the pkg-config file
#   tools        the programs (installed where each is defined) and the
#                kestrim-server service files
#   examples     the example programs and their sources
# `cmake --install build --component development` installs one of them.

install(TARGETS kestrim21 EXPORT kestrim21Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development)
install(FILES ${KESTRIM_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)

# The CMake package: find_package(kestrim21), target kestrim21::kestrim21.
# Its files locate the install from where they lie, so it can be moved.
set(KESTRIM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrim21)
install(EXPORT kestrim21Targets NAMESPACE kestrim21:: DESTINATION ${KESTRIM_CMAKE_DIR}
        COMPONENT development)
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kestrim21Config.cmake.in
                              ${PROJECT_BINARY_DIR}/kestrim21Config.cmake
                              INSTALL_DESTINATION ${KESTRIM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrim21ConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestrim21Config.cmake
              ${PROJECT_BINARY_DIR}/kestrim21ConfigVersion.cmake
        DESTINATION ${KESTRIM_CMAKE_DIR} COMPONENT development)

# The pkg-config file names its prefix absolutely, so that pkg-config can drop
# the system directories from the flags it prints. It is written when
# installing, with the prefix of that install (`cmake --install --prefix`
# moves it along); DESTDIR stays out of it.
install(CODE "
  set(KESTRIM_PC_VERSION \"${PROJECT_VERSION}\")
  set(KESTRIM_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KESTRIM_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(KESTRIM_PC_OUT \"${PROJECT_BINARY_DIR}/kestrim21.pc\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/write_pkgconfig.cmake\")
" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/kestrim21.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# kestrim-server as a system service: its unit, its user and the shared board
# directory it watches.
if(TARGET kestrim-server)
  set(KESTRIM_SHARED_BOARD_PARENT /run/kestrim21)
  set(KESTRIM_SHARED_BOARD_DIR ${KESTRIM_SHARED_BOARD_PARENT}/boards)
  set(KESTRIM_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kestrim21)
  set(KESTRIM_BIN_PATH ${CMAKE_INSTALL_FULL_BINDIR}/kestrim-server)
  set(systemd ${PROJECT_SOURCE_DIR}/packaging/systemd)
  configure_file(${systemd}/kestrim-server.service.in ${PROJECT_BINARY_DIR}/kestrim-server.service
                 @ONLY)
  configure_file(${systemd}/kestrim-server.tmpfiles.in ${PROJECT_BINARY_DIR}/kestrim-server.tmpfiles
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kestrim-server.service
          DESTINATION ${KESTRIM_SYSTEMD_UNIT_DIR} COMPONENT tools)
  install(FILES ${systemd}/kestrim-server.sysusers DESTINATION ${KESTRIM_SYSUSERS_DIR}
          RENAME kestrim-server.conf COMPONENT tools)
  install(FILES ${PROJECT_BINARY_DIR}/kestrim-server.tmpfiles DESTINATION ${KESTRIM_TMPFILES_DIR}
          RENAME kestrim-server.conf COMPONENT tools)
  install(FILES ${systemd}/kestrim-server.conf DESTINATION ${KESTRIM_CONF_DIR} COMPONENT tools)
endif()

# Manual pages: one for each installed tool, and the library's in section 3.
# The bash completion is one script, installed under each tool's name, as
# bash-completion loads a completion by the command's name.
set(KESTRIM_MAN_DIR ${PROJECT_SOURCE_DIR}/packaging/man)
set(KESTRIM_MANUAL_TOOLS kestrim-mon kestrim-get kestrim-set kestrim-list kestrim-sim kestrim-server
                          kestrim-iodemo)
foreach(tool ${KESTRIM_MANUAL_TOOLS})
  if(TARGET ${tool})
    # The example is installed with the examples, and its page with it.
    set(component tools)
    if(tool STREQUAL "kestrim-iodemo")
      set(component examples)
    endif()
    install(FILES ${KESTRIM_MAN_DIR}/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT ${component})
  endif()
  if(TARGET ${tool} AND NOT tool STREQUAL "kestrim-iodemo")
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/kestrim
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${tool}
            COMPONENT tools)
  endif()
endforeach()
install(FILES ${KESTRIM_MAN_DIR}/libkestrim21.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
        COMPONENT development)
