# libmosquitto for the Windows LServer. Debian builds it for Linux only, so
# the cross build compiles the client library from Debian's own source
# package (scripts/setup.sh unpacks it into .deps/) as mosquitto.dll:
# threads (winpthread) on, TLS on (OpenSSL from cmake/MingwOpenSSL.cmake,
# linked in), no broker, no clients. Defines the target tarn::mosquitto.
include(${CMAKE_CURRENT_LIST_DIR}/MingwOpenSSL.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/DepsSource.cmake)
tarn_deps_source(_mosquitto_dir TARN_MOSQUITTO_SOURCE_DIR libmosquitto "mosquitto-*" "The Windows LServer"
                 lib/CMakeLists.txt include/mosquitto.h)

# The library's own source list, so that another version of the package
# brings its files along.
file(READ "${_mosquitto_dir}/lib/CMakeLists.txt" _lists)
string(REGEX MATCH "set\\(C_SRC[^)]*\\)" _block "${_lists}")
string(REGEX MATCHALL "[A-Za-z0-9_./]+\\.c" _files "${_block}")
if(NOT _files)
  message(FATAL_ERROR "no C sources listed in ${_mosquitto_dir}/lib/CMakeLists.txt")
endif()
set(_srcs "")
foreach(_f IN LISTS _files)
  list(APPEND _srcs "${_mosquitto_dir}/lib/${_f}")
endforeach()
file(STRINGS "${_mosquitto_dir}/CMakeLists.txt" _version_line REGEX "^set \\(VERSION")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" TARN_MOSQUITTO_VERSION "${_version_line}")

add_library(tarn_mosquitto SHARED ${_srcs})
set_target_properties(tarn_mosquitto PROPERTIES OUTPUT_NAME mosquitto PREFIX "" IMPORT_PREFIX "lib"
                      C_VISIBILITY_PRESET default TARN_THIRD_PARTY ON)
target_include_directories(tarn_mosquitto
  PUBLIC "${_mosquitto_dir}/include"
  PRIVATE "${_mosquitto_dir}" "${_mosquitto_dir}/lib" "${_mosquitto_dir}/deps")
target_compile_definitions(tarn_mosquitto PRIVATE mosquitto_EXPORTS CMAKE WITH_THREADING WITH_SOCKS WITH_TLS
                           VERSION="${TARN_MOSQUITTO_VERSION}" _CRT_SECURE_NO_WARNINGS _CRT_NONSTDC_NO_DEPRECATE)
# Not our code: its warnings are not ours to fix.
target_compile_options(tarn_mosquitto PRIVATE -w)
target_link_libraries(tarn_mosquitto PRIVATE tarn::openssl_ssl ws2_32 Threads::Threads)
add_library(tarn::mosquitto ALIAS tarn_mosquitto)
install(TARGETS tarn_mosquitto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
message(STATUS "libmosquitto ${TARN_MOSQUITTO_VERSION} from ${_mosquitto_dir} (TLS: OpenSSL ${TARN_OPENSSL_VERSION})")
