# cmake -DBUILD=<build folder> -DSTAGE=<folder> -DSTRIP=<strip> -DMAKENSIS=<makensis>
#       -DVERSION=<x.y.z> -DNSI=<nsis/tarn.nsi> -DOUTFILE=<setup.exe> -P MakeInstaller.cmake
# Installs the build into STAGE, strips what Windows loads (the mingw
# runtime shrinks from 21 MB to 2 MB) and packs STAGE/bin with makensis.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${STAGE}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB _modules "${STAGE}/bin/*.dll" "${STAGE}/bin/*.exe")
execute_process(COMMAND "${STRIP}" --strip-unneeded ${_modules} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${MAKENSIS}" -V2 -DVERSION=${VERSION} "-DBINDIR=${STAGE}/bin" "-DOUTFILE=${OUTFILE}" "${NSI}"
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "installer: ${OUTFILE}")
