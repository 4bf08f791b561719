# The release packages of the Windows build, in build-windows/ (`make windows-zip` and
# `make windows-msi`, or `cpack -G ZIP` and `cpack -G External` in the build directory):
#   viduvorori-<version>-win64.zip   viduvorori.exe, a sample .env and a short README
#   viduvorori-<version>-win64.msi   the same files, installed per user (viduvorori.wxs)
# Included from the root CMakeLists once the program's target exists. The exe carries the
# project's version and the lab service's address in its version resource.
viduvorori_version_resource(viduvorori "${LAB_BASE_URL}")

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
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME viduvorori-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
# One folder viduvorori-<version>-win64\ in the archive; the program without its symbols.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
# The MSI: wixl builds it from the installed files (msi.cmake).
set(CPACK_EXTERNAL_ENABLE_STAGING ON)
set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/msi.cmake)
set(CPACK_VIDUVORORI_WXS ${CMAKE_CURRENT_LIST_DIR}/viduvorori.wxs)

# Refuses a package with the placeholder lab URL unless this is a test build.
set(CPACK_VIDUVORORI_LAB_BASE_URL "${LAB_BASE_URL}")
set(CPACK_VIDUVORORI_TEST_PACKAGE "${VIDUVORORI_TEST_PACKAGE}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/package_checks.cmake)
include(CPack)
