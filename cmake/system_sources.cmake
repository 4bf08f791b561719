# viduvorori_system_sources(VAR FILE...): VAR is the FILEs the system being built compiles, as
# paths beside the list file that calls it. A file names its system at the end of its name:
# one ending in _windows (or _windows_test) is Windows' alone, one in _linux or _posix Linux's
# alone, and every other one is both systems'.
include_guard(GLOBAL)

function(viduvorori_system_sources var)
  set(files ${ARGN})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_(linux|posix)(_test)?\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  list(TRANSFORM files PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
  set(${var} ${files} PARENT_SCOPE)
endfunction()
