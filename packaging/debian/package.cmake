# The Debian package: build-deb/viduvorori_<version>_amd64.deb (`make deb`, or `cpack -G DEB` in a
# build directory). Included from the root CMakeLists once the program's target exists.
#   /usr/bin/viduvorori                          the program (stripped)
#   /usr/lib/<multiarch>/viduvorori/viduvorori-tray.so  the tray, loaded when it is made
#   /usr/lib/<multiarch>/viduvorori/viduvorori-http.so  the HTTP client, loaded at the first order
#   /usr/libexec/viduvorori/viduvorori-session   runs it with --monitor for a desktop session
#   /etc/xdg/autostart/viduvorori.desktop        ... at login (a conffile)
#   /usr/share/applications/viduvorori.desktop   ... from the menu
#   /usr/share/icons/hicolor/<size>/apps/viduvorori.png
#   /usr/share/man/man1/viduvorori.1.gz          made by help2man from --help and viduvorori.h2m
#   /usr/share/doc/viduvorori/                   copyright, changelog.gz, examples/sample.env
#   /usr/share/viduvorori/lab-ca.pem             LAB_CA_BUNDLE, when the build has one
# The package installs below /usr (cmake/install_dirs.cmake); the paths written into its files
# follow.

set(_deb_source ${CMAKE_CURRENT_LIST_DIR})
set(_deb_build ${CMAKE_BINARY_DIR}/packaging/debian)
set(_deb_doc ${CMAKE_INSTALL_DOCDIR})  # share/doc/viduvorori

# The program. With a CA bundle the installed program trusts the bundle's installed copy, so
# it is a second link of the program with that path compiled in; the build tree's program
# keeps the bundle where the build found it.
if(LAB_CA_BUNDLE)
  set(_installed_ca ${CMAKE_INSTALL_FULL_DATADIR}/viduvorori/lab-ca.pem)
  add_executable(viduvorori_installed ${PROJECT_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(viduvorori_installed PRIVATE viduvorori_app)
  set_target_properties(viduvorori_installed PROPERTIES OUTPUT_NAME viduvorori
                        RUNTIME_OUTPUT_DIRECTORY ${_deb_build}/bin)
  viduvorori_lab_constants(viduvorori_installed "${LAB_BASE_URL}" "${_installed_ca}")
  viduvorori_modules_beside(viduvorori_installed)
  install(TARGETS viduvorori_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${LAB_CA_BUNDLE} DESTINATION ${CMAKE_INSTALL_DATADIR}/viduvorori
          RENAME lab-ca.pem)
else()
  install(TARGETS viduvorori RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The modules (the tray, the HTTP client) in the package's own library directory; the program
# looks for them there (VIDUVORORI_INSTALL_MODULEDIR, see src/support), seen from its own
# directory, so an unpacked package runs its own.
install(TARGETS viduvorori_tray viduvorori_http LIBRARY DESTINATION ${VIDUVORORI_INSTALL_MODULEDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The session script and the two desktop entries that run it. The script finds the program by
# its own place in the installation, so an unpacked package runs its own program.
set(VIDUVORORI_SESSION ${CMAKE_INSTALL_FULL_LIBEXECDIR}/viduvorori/viduvorori-session)
file(RELATIVE_PATH VIDUVORORI_SESSION_TO_BINDIR
     ${CMAKE_INSTALL_FULL_LIBEXECDIR}/viduvorori ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(${_deb_source}/viduvorori-session.in ${_deb_build}/viduvorori-session @ONLY)
configure_file(${_deb_source}/viduvorori.desktop.in ${_deb_build}/viduvorori.desktop @ONLY)
configure_file(${_deb_source}/viduvorori-autostart.desktop.in
               ${_deb_build}/autostart/viduvorori.desktop @ONLY)
install(PROGRAMS ${_deb_build}/viduvorori-session
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/viduvorori)
install(FILES ${_deb_build}/viduvorori.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_deb_build}/autostart/viduvorori.desktop
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)

# The program's icon (the one Windows shows for the exe) in the hicolor theme.
foreach(size 16 24 32 48 64 72 96 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/aa-exe-icon-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME viduvorori.png)
endforeach()

# Documentation: copyright, the changelog and the manual page compressed as Debian wants them
# (gzip -9, no name or time stamp in the header), the sample settings with Linux paths.
find_program(VIDUVORORI_GZIP gzip REQUIRED)
find_program(VIDUVORORI_HELP2MAN help2man)
add_custom_command(
  OUTPUT ${_deb_build}/changelog.gz
  COMMAND ${VIDUVORORI_GZIP} -9nc ${_deb_source}/changelog > ${_deb_build}/changelog.gz
  DEPENDS ${_deb_source}/changelog
  VERBATIM)
set(_deb_generated ${_deb_build}/changelog.gz)
if(VIDUVORORI_HELP2MAN)
  # --help needs a .env (an empty one will do) in the working directory or above it.
  add_custom_command(
    OUTPUT ${_deb_build}/viduvorori.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_deb_build}/man
    COMMAND ${CMAKE_COMMAND} -E touch ${_deb_build}/man/.env
    COMMAND ${CMAKE_COMMAND} -E chdir ${_deb_build}/man
            ${VIDUVORORI_HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
            "--name=prints lab sample labels for the GDT files of a practice's software"
            --include=${_deb_source}/viduvorori.h2m --output=${_deb_build}/viduvorori.1
            $<TARGET_FILE:viduvorori>
    COMMAND ${VIDUVORORI_GZIP} -9nf ${_deb_build}/viduvorori.1
    DEPENDS viduvorori ${_deb_source}/viduvorori.h2m
    COMMENT "Writing the manual page viduvorori(1)"
    VERBATIM)
  list(APPEND _deb_generated ${_deb_build}/viduvorori.1.gz)
  install(FILES ${_deb_build}/viduvorori.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man is missing (make deps): the package will have no manual page")
endif()
add_custom_target(viduvorori_deb_files ALL DEPENDS ${_deb_generated})
install(FILES ${_deb_source}/copyright ${_deb_build}/changelog.gz DESTINATION ${_deb_doc})
install(FILES ${_deb_source}/sample.env DESTINATION ${_deb_doc}/examples)

# The control data.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME viduvorori)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "viduvorori maintainers <maintainers@users.noreply.c-seed-bf06ba5c.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GNOME shows no tray icons without the extension; CUPS's lp is the usual print command.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnome-shell-extension-appindicator)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS cups-client)
set(_deb_description
    "prints lab sample labels for the GDT files of a practice's software
viduvorori connects a medical practice's management software with a
laboratory's web service. When a lab sample is to be taken, the practice
software writes a GDT file; viduvorori reads the patient from it, requests
a sample from the lab service over HTTPS, stores the sample's label as a
PDF and prints it with a configured command. It runs in the background of
a desktop session with a tray icon (\"W7Z Korvani\").
.
Lab service of this build: ${LAB_BASE_URL}")
if(VIDUVORORI_TEST_PACKAGE)
  string(APPEND _deb_description "
.
This is a test package, not for use in a practice.")
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_deb_description}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_deb_source}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)  # the description's quotes stay quotes

# Refuses a package with the placeholder lab URL unless this is a test build.
set(CPACK_VIDUVORORI_LAB_BASE_URL "${LAB_BASE_URL}")
set(CPACK_VIDUVORORI_TEST_PACKAGE "${VIDUVORORI_TEST_PACKAGE}")
set(CPACK_VIDUVORORI_CHANGELOG "${_deb_source}/changelog")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/package_checks.cmake)
include(CPack)
