# OpenSSL for the Windows LServer's TLS links. Debian builds it for Linux
# only, so the cross build compiles Debian's own source package
# (scripts/setup.sh unpacks it into .deps/) once per build folder: the two
# static libraries only (no shared ones, no programs, tests or docs), with
# the algorithms and protocols TLS to a broker does not use left out, and
# without assembler (the i686 assembler files need ELF relocations that
# mingw's COFF cannot hold). They are linked into mosquitto.dll, so nothing
# more is shipped. Defines tarn::openssl_ssl and tarn::openssl_crypto.
include(ExternalProject)
include(${CMAKE_CURRENT_LIST_DIR}/DepsSource.cmake)
tarn_deps_source(_openssl_dir TARN_OPENSSL_SOURCE_DIR OpenSSL "openssl-*" "The Windows LServer's TLS"
                 Configure include/openssl/ssl.h.in)
find_program(TARN_PERL perl REQUIRED)
find_program(TARN_MAKE make REQUIRED)
cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
if(_cores GREATER 6)
  set(_cores 6)
endif()

set(_prefix ${CMAKE_BINARY_DIR}/openssl)
# Where the library looks for openssl.cnf when loaded. The default,
# /usr/local/ssl, is C:\usr\local\ssl on Windows, a folder any user may
# make; this one only an administrator can.
set(TARN_OPENSSL_DIR "C:/Windows/tarn-openssl")
set(TARN_OPENSSL_OPTIONS
  no-shared no-tests no-module no-legacy no-engine no-dso no-asm
  no-camellia no-idea no-seed no-bf no-cast no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool no-rmd160 no-des
  no-ssl3 no-dtls no-srtp no-comp no-srp no-cms no-ts no-ct no-ocb no-siphash no-scrypt
  no-sm2 no-sm3 no-sm4 no-aria no-gost)
ExternalProject_Add(tarn_openssl_build
  SOURCE_DIR ${_openssl_dir}
  BINARY_DIR ${_prefix}/build
  INSTALL_DIR ${_prefix}
  CONFIGURE_COMMAND ${TARN_PERL} ${_openssl_dir}/Configure mingw --cross-compile-prefix=${TARN_MINGW_TRIPLE}-
                    ${TARN_OPENSSL_OPTIONS} --prefix=${_prefix} --libdir=lib --openssldir=${TARN_OPENSSL_DIR}
  BUILD_COMMAND ${TARN_MAKE} -j${_cores} build_libs
  INSTALL_COMMAND ${TARN_MAKE} install_dev
  BUILD_BYPRODUCTS ${_prefix}/lib/libssl.a ${_prefix}/lib/libcrypto.a
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
file(MAKE_DIRECTORY ${_prefix}/include)
foreach(_lib crypto ssl)
  add_library(tarn::openssl_${_lib} STATIC IMPORTED GLOBAL)
  set_target_properties(tarn::openssl_${_lib} PROPERTIES IMPORTED_LOCATION ${_prefix}/lib/lib${_lib}.a
                        INTERFACE_INCLUDE_DIRECTORIES ${_prefix}/include)
  add_dependencies(tarn::openssl_${_lib} tarn_openssl_build)
endforeach()
# What libcrypto calls of Windows.
set_property(TARGET tarn::openssl_crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)
set_property(TARGET tarn::openssl_ssl PROPERTY INTERFACE_LINK_LIBRARIES tarn::openssl_crypto)
file(STRINGS "${_openssl_dir}/VERSION.dat" _v REGEX "^(MAJOR|MINOR|PATCH)=")
string(REGEX REPLACE "[A-Z]+=" "" _v "${_v}")
string(REPLACE ";" "." TARN_OPENSSL_VERSION "${_v}")
message(STATUS "OpenSSL ${TARN_OPENSSL_VERSION} from ${_openssl_dir} (static, for mosquitto.dll)")
