# Installs the three libraries, their headers, a CMake package and
# pkg-config files.
include(CMakePackageConfigHelpers)

install(TARGETS tarnlclient61 tarnmsg61 peldg61
  EXPORT tarnlclient61Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES include/TarnExport.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/platform include/tarnmsg61 include/peldg61 include/tarnlclient61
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
