# Dependencies of the Windows cross build (included from the root CMakeLists when WIN32).
# The header-only libraries come from the host's Debian packages; fmt is used header-only;
# GoogleTest is built from Debian's sources (package googletest) with the cross compiler.
# Only the libraries' own directories are put on the include path: /usr/include as a whole
# would hide the cross compiler's C library behind glibc's headers.

find_package(Threads REQUIRED)

set(VIDUVORORI_HOST_INCLUDE /usr/include CACHE PATH "Host directory of fmt, CLI11 and nlohmann-json")
set(_host_headers ${CMAKE_BINARY_DIR}/host_headers)
foreach(_dir fmt CLI nlohmann)
  if(NOT EXISTS ${VIDUVORORI_HOST_INCLUDE}/${_dir})
    message(FATAL_ERROR "${VIDUVORORI_HOST_INCLUDE}/${_dir} is missing (make deps)")
  endif()
  file(MAKE_DIRECTORY ${_host_headers})
  file(CREATE_LINK ${VIDUVORORI_HOST_INCLUDE}/${_dir} ${_host_headers}/${_dir} SYMBOLIC)
endforeach()

add_library(viduvorori_fmt_header_only INTERFACE)
target_include_directories(viduvorori_fmt_header_only SYSTEM INTERFACE ${_host_headers})
target_compile_definitions(viduvorori_fmt_header_only INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS viduvorori_fmt_header_only)

add_library(viduvorori_cli11_headers INTERFACE)
target_include_directories(viduvorori_cli11_headers SYSTEM INTERFACE ${_host_headers})
add_library(CLI11::CLI11 ALIAS viduvorori_cli11_headers)

add_library(viduvorori_json_headers INTERFACE)
target_include_directories(viduvorori_json_headers SYSTEM INTERFACE ${_host_headers})
add_library(nlohmann_json::nlohmann_json ALIAS viduvorori_json_headers)

if(VIDUVORORI_TESTS)
  enable_testing()
  set(VIDUVORORI_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  if(NOT EXISTS ${VIDUVORORI_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${VIDUVORORI_GOOGLETEST_SOURCE} is missing (make deps-windows)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${VIDUVORORI_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(_target gtest gtest_main gmock gmock_main)
    # Not our code: no warnings, and -Werror must not stop the build.
    set_property(TARGET ${_target} PROPERTY COMPILE_OPTIONS -w)
    if(NOT TARGET GTest::${_target})  # GoogleTest's own CMakeLists adds them since 1.11
      add_library(GTest::${_target} ALIAS ${_target})
    endif()
  endforeach()
  include(GoogleTest)
endif()
