# The Windows programs live in build-win/programs/ with a copy of every DLL
# they load, as they will in an installed bin/. Not in bin/: a Windows
# program looks for what it starts in its own folder first, and the client
# tests there must find their own stand-in launcher, not the real one.
set(TARN_WINDOWS_PROGRAMS_DIR ${CMAKE_BINARY_DIR}/programs)
set(_dlls ${TARN_MINGW_RUNTIME_DLLS})
foreach(_prog lserver jvhost61 tarn)
  set_target_properties(${_prog} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TARN_WINDOWS_PROGRAMS_DIR})
  list(APPEND _dlls $<TARGET_RUNTIME_DLLS:${_prog}>)
endforeach()
add_custom_target(windows_program_dlls ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_dlls} ${TARN_WINDOWS_PROGRAMS_DIR}
  DEPENDS lserver jvhost61 tarn
  COMMAND_EXPAND_LISTS VERBATIM)
