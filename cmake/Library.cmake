# One version scheme for the shipped libraries: the files carry the
# project's version, the SONAME its major version (as the CMake package's
# SameMajorVersion promises), and on ELF every exported symbol carries a
# version node of its library (<LIBRARY>_<major>), so that a later
# incompatible library can live beside this one.
function(tarn_library_version target)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(NOT WIN32 AND NOT APPLE)
    string(TOUPPER "${target}_${PROJECT_VERSION_MAJOR}" TARN_SYMBOL_NODE)
    set(_map ${CMAKE_BINARY_DIR}/symbols/${target}.map)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/symbols.map.in ${_map} @ONLY)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${_map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_map})
  endif()
endfunction()
