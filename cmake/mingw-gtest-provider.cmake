# Answers find_package(GTest) in the mingw cross build from the GoogleTest
# sources that Debian's googletest package puts in /usr/src/googletest.
set(TARN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")

macro(tarn_mingw_gtest_provider method package)
  if("${package}" STREQUAL "GTest" AND NOT TARGET GTest::gtest)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(${TARN_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
    set(GTest_FOUND TRUE)
  elseif("${package}" STREQUAL "GTest")
    set(GTest_FOUND TRUE)
  endif()
endmacro()

cmake_language(SET_DEPENDENCY_PROVIDER tarn_mingw_gtest_provider SUPPORTED_METHODS FIND_PACKAGE)
