# `cmake --build build-win --target installer`: tarn-<version>-setup.exe in
# the build folder, from what `cmake --install` puts into bin/ (NSIS,
# Debian's package nsis; nsis/tarn.nsi says what it does).
find_program(TARN_MAKENSIS makensis)
if(TARN_MAKENSIS)
  set(TARN_INSTALLER ${CMAKE_BINARY_DIR}/tarn-${PROJECT_VERSION}-setup.exe)
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DSTAGE=${CMAKE_BINARY_DIR}/installer-stage
            -DSTRIP=${CMAKE_STRIP} -DMAKENSIS=${TARN_MAKENSIS} -DVERSION=${PROJECT_VERSION}
            -DNSI=${PROJECT_SOURCE_DIR}/nsis/tarn.nsi -DOUTFILE=${TARN_INSTALLER}
            -P ${PROJECT_SOURCE_DIR}/cmake/MakeInstaller.cmake
    DEPENDS lserver jvhost61 tarn windows_program_dlls
    VERBATIM)
else()
  add_custom_target(installer COMMAND ${CMAKE_COMMAND} -E echo "no makensis: bash scripts/setup.sh installs nsis" COMMAND false)
endif()
