# tarn_deps_source(OUT VAR NAME GLOB NEEDS MARKER [MARKER...])
# The folder of a dependency's unpacked source for the cross build: the one
# the cache variable VAR names, else the copy in .deps/ matching GLOB that
# holds every MARKER (the first marker is the one a folder must hold). VAR
# defaults to empty, so .deps/ is looked in on every configure and a
# configure before scripts/setup.sh fetched the sources caches nothing that
# outlives it. NEEDS says, in the error, what wants the sources.
function(tarn_deps_source out var name glob needs)
  set(markers ${ARGN})
  list(GET markers 0 first)
  set(${var} "" CACHE PATH "${name} sources for the Windows build (empty: the copy in .deps/)")
  if(${var})
    if(NOT EXISTS "${${var}}/${first}")
      message(FATAL_ERROR "${var}=${${var}} holds no ${name} sources (no ${first}); "
                          "leave it empty to use the copy scripts/setup.sh unpacks into .deps/.")
    endif()
    set(${out} "${${var}}" PARENT_SCOPE)
    return()
  endif()
  file(GLOB candidates LIST_DIRECTORIES true "${PROJECT_SOURCE_DIR}/.deps/${glob}")
  set(found "")
  foreach(c IN LISTS candidates)
    set(whole TRUE)
    foreach(m IN LISTS markers)
      if(NOT EXISTS "${c}/${m}")
        set(whole FALSE)
      endif()
    endforeach()
    if(whole)
      set(found "${c}")
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${needs} needs ${name}'s sources: run bash scripts/setup.sh "
                        "(it unpacks Debian's source package into .deps/), or set ${var}.")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
