# The release archive of the Windows build: viduvorori.exe, a sample .env and a short README
# in build-windows/viduvorori-<version>-win64.zip (`make windows-zip`, or `cpack` in the build
# directory). Included from the root CMakeLists once the program's target exists.
set(VIDUVORORI_VERSION 0.1.0)  # the version the lab client also sends in its user agent

# Both texts are opened with Windows editors: CRLF line ends. The sample keeps its name
# apart from .env, so that unpacking an update never replaces a practice's settings.
set(_viduvorori_package_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/README-windows.txt
               ${_viduvorori_package_dir}/README-windows.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sample.env
               ${_viduvorori_package_dir}/sample.env @ONLY NEWLINE_STYLE CRLF)

install(TARGETS viduvorori RUNTIME DESTINATION .)
install(FILES ${_viduvorori_package_dir}/README-windows.txt ${_viduvorori_package_dir}/sample.env
        DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME viduvorori)
set(CPACK_PACKAGE_VENDOR viduvorori)
set(CPACK_PACKAGE_VERSION ${VIDUVORORI_VERSION})
set(CPACK_PACKAGE_FILE_NAME viduvorori-${VIDUVORORI_VERSION}-win64)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
# One folder viduvorori-<version>-win64\ in the archive; the program without its symbols.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
