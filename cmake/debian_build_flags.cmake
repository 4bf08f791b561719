# Debian's hardening flags for every target of the Linux build, as dpkg-buildflags gives them to
# Debian's own packages with hardening=+all (stack protector, fortified functions, format
# checks, full RELRO and immediate binding; gcc makes position-independent executables by
# default), so that the tests run the code the package ships. Optimisation and debug flags
# stay those of the build type. Included from the root CMakeLists before the first target.
option(VIDUVORORI_HARDENING "Compile and link with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT VIDUVORORI_HARDENING OR VIDUVORORI_FUZZ)
  return()
endif()

find_program(VIDUVORORI_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT VIDUVORORI_DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags (package dpkg-dev) is missing: building without Debian's "
                  "hardening flags")
  return()
endif()

# The file prefix map that dpkg-buildflags adds names its working directory: the sources.
function(_viduvorori_dpkg_buildflags name out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${VIDUVORORI_DPKG_BUILDFLAGS} --get ${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(g|O[0-9sgz]?)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

_viduvorori_dpkg_buildflags(CPPFLAGS _cppflags)
_viduvorori_dpkg_buildflags(CXXFLAGS _cxxflags)
_viduvorori_dpkg_buildflags(LDFLAGS _ldflags)
add_compile_options(${_cppflags} ${_cxxflags})
add_link_options(${_ldflags})
message(STATUS "Debian hardening flags: ${_cppflags} ${_cxxflags} ${_ldflags}")
