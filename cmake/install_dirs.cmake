# Where an installation of the Linux build puts its files (included from the root CMakeLists
# before the first target, since the program compiles in where its modules are installed).
# A Debian package installs below /usr, never into /usr/local (CMake's default).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(VIDUVORORI_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/viduvorori CACHE STRING
    "Directory of the program's modules (tray, HTTP client) in an installation, below the prefix")
