# Cross build for 32-bit Windows with Debian's mingw-w64 (i686).
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchain-i686-w64-mingw32.cmake
# (the path must be absolute). Tests run under Wine through wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TARN_MINGW_TRIPLE i686-w64-mingw32)

# The -posix variant: the win32 thread model of gcc 12 has no std::mutex
# or std::thread, which the libraries and GoogleTest use.
set(TARN_MINGW_THREADS "posix" CACHE STRING "mingw-w64 thread model variant (posix or win32)")
set(CMAKE_C_COMPILER   /usr/bin/${TARN_MINGW_TRIPLE}-gcc-${TARN_MINGW_THREADS})
set(CMAKE_CXX_COMPILER /usr/bin/${TARN_MINGW_TRIPLE}-g++-${TARN_MINGW_THREADS})
set(CMAKE_RC_COMPILER  /usr/bin/${TARN_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TARN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs every test program through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
# List the test cases when ctest starts, never by running Wine in the build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Debian ships no GoogleTest built for mingw: find_package(GTest) builds the
# sources from /usr/src/googletest with this compiler instead.
list(APPEND CMAKE_PROJECT_TOP_LEVEL_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/mingw-gtest-provider.cmake)
