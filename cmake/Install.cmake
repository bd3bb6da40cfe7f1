# Installs the three libraries, their headers, a CMake package and
# pkg-config files.
include(CMakePackageConfigHelpers)

# The client finds its sibling libraries beside itself wherever the tree
# is installed (the programs look in ../<libdir>).
set_target_properties(tarnlclient61 tarnmsg61 peldg61 PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS tarnlclient61 tarnmsg61 peldg61
  EXPORT tarnlclient61Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Each library's headers in its own folder, nothing else: the platform
# layer's declarations stay inside the libraries.
install(DIRECTORY include/tarnmsg61 include/peldg61 include/tarnlclient61
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

set(_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/tarnlclient61)
install(EXPORT tarnlclient61Targets NAMESPACE tarn:: DESTINATION ${_cmakedir})
configure_package_config_file(cmake/tarnlclient61Config.cmake.in
  ${CMAKE_BINARY_DIR}/tarnlclient61Config.cmake INSTALL_DESTINATION ${_cmakedir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tarnlclient61ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tarnlclient61Config.cmake
  ${CMAKE_BINARY_DIR}/tarnlclient61ConfigVersion.cmake DESTINATION ${_cmakedir})

# The .pc files find the prefix from where they lie, so the tree can move.
file(RELATIVE_PATH TARN_PC_PREFIX_REL "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TARN_PC_PREFIX_REL "${TARN_PC_PREFIX_REL}")
foreach(_pc tarnlclient61 tarnmsg61 peldg61)
  configure_file(cmake/${_pc}.pc.in ${CMAKE_BINARY_DIR}/${_pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${_pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The programs' man pages, written from their --help at build time.
find_program(TARN_HELP2MAN help2man)
if(TARN_BUILD_PROGRAMS AND TARN_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(_man ${CMAKE_BINARY_DIR}/man/man1)
  file(MAKE_DIRECTORY ${_man})
  set(_script ${PROJECT_SOURCE_DIR}/packaging/man/make-page.sh)
  set(_pages ${PROJECT_SOURCE_DIR}/packaging/man)
  add_custom_command(OUTPUT ${_man}/tarn.1
    COMMAND bash ${_script} $<TARGET_FILE:tarn> "a host of the Tarn broadcast service on the command line"
            ${_pages}/tarn.h2m ${_man}/tarn.1 listen notify status monitor verbose stop demo
    DEPENDS tarn ${_script} ${_pages}/tarn.h2m VERBATIM)
  add_custom_command(OUTPUT ${_man}/lserver.1
    COMMAND bash ${_script} $<TARGET_FILE:lserver> "the local broadcast server of the Tarn service"
            ${_pages}/lserver.h2m ${_man}/lserver.1
    DEPENDS lserver ${_script} ${_pages}/lserver.h2m VERBATIM)
  add_custom_command(OUTPUT ${_man}/jvhost61.1
    COMMAND bash ${_script} $<TARGET_FILE:jvhost61> "the launcher that starts the LServer"
            ${_pages}/jvhost61.h2m ${_man}/jvhost61.1
    DEPENDS jvhost61 ${_script} ${_pages}/jvhost61.h2m VERBATIM)
  add_custom_target(manpages ALL DEPENDS ${_man}/tarn.1 ${_man}/lserver.1 ${_man}/jvhost61.1)
  install(FILES ${_man}/tarn.1 ${_man}/lserver.1 ${_man}/jvhost61.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# A systemd user unit pair that starts the LServer on the first connection
# to its socket, beside the launch by the first client.
# The service names the program by the prefix it is installed to (a
# package's, say), known only when installing.
if(TARN_BUILD_PROGRAMS AND TARN_HAVE_SYSTEMD)
  install(FILES packaging/systemd/lserver.socket.in DESTINATION lib/systemd/user RENAME lserver.socket)
  install(CODE "
    set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/lserver.service.in\"
                   \"${CMAKE_BINARY_DIR}/systemd/lserver.service\" @ONLY)
    file(INSTALL \"${CMAKE_BINARY_DIR}/systemd/lserver.service\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")")
endif()

# cpack: an archive of the installed tree. The Debian packages come from
# debian/ (scripts/test-packages.sh shows how).
set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VENDOR "Tarn")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tarn broadcast service: client library, LServer and the tarn command")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR TGZ)
include(CPack)
