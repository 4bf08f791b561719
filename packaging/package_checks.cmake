# Read by cpack before it builds any package of this project (CPACK_PROJECT_CONFIG_FILE).
# A package carries the lab service's address compiled into its program: one built with the
# placeholder address would install a program that cannot reach any lab. Test builds (CI, the
# demo) say so with -DVIDUVORORI_TEST_PACKAGE=ON.
if(CPACK_VIDUVORORI_LAB_BASE_URL STREQUAL "https://lab-service.invalid/v1"
   AND NOT CPACK_VIDUVORORI_TEST_PACKAGE)
  message(FATAL_ERROR
    "This build has the placeholder lab service address ${CPACK_VIDUVORORI_LAB_BASE_URL}: "
    "a package of it could not reach any lab. Configure the build with the lab's address "
    "(-DLAB_BASE_URL=https://.../v1), or with -DVIDUVORORI_TEST_PACKAGE=ON for a test "
    "package.")
endif()

# The changelog's newest entry must be the version being packaged.
if(CPACK_VIDUVORORI_CHANGELOG)
  file(STRINGS "${CPACK_VIDUVORORI_CHANGELOG}" _first_line LIMIT_COUNT 1)
  if(NOT _first_line MATCHES "^viduvorori \\(${CPACK_PACKAGE_VERSION}\\) ")
    message(FATAL_ERROR
      "The newest entry of ${CPACK_VIDUVORORI_CHANGELOG} is not for version "
      "${CPACK_PACKAGE_VERSION} (the project's version): add one (\"${_first_line}\")")
  endif()
endif()
