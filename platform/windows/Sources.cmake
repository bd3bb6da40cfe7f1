# Sources of the Windows platform layer, relative to platform/: thin
# wrappers over the real Winsock 2 and Win32 calls.
set(TARNPLAT_SOURCES
  windows/Errors.cpp
  windows/Sockets.cpp
  windows/Process.cpp
  windows/Thread.cpp
  windows/PeerOwner.cpp)

# The DLLs use the mingw runtime as DLLs (libstdc++, libgcc with its
# unwinder, winpthread): with one static runtime per module an exception
# thrown in one DLL and caught in another ends the process. The runtime
# DLLs go beside ours, in the build and in the installation, so the set
# runs on a Windows machine with nothing else installed.
set(TARN_MINGW_RUNTIME_DLLS "")
foreach(_dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                  OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
    find_file(_path_${_dll} ${_dll} PATHS /usr/${TARN_MINGW_TRIPLE}/lib NO_DEFAULT_PATH)
    set(_path "${_path_${_dll}}")
  endif()
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "mingw runtime ${_dll} not found")
  endif()
  list(APPEND TARN_MINGW_RUNTIME_DLLS "${_path}")
endforeach()
# The programs need them too, in their own folder.
set(TARN_MINGW_RUNTIME_DLLS "${TARN_MINGW_RUNTIME_DLLS}" CACHE INTERNAL "mingw runtime DLLs")
file(COPY ${TARN_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
install(FILES ${TARN_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
