# Run by cpack's External generator (cpack -G External): builds the per-user MSI
# viduvorori-<version>-win64.msi with wixl (package wixl) from viduvorori.wxs and the files
# installed for the package, which cpack has put in CPACK_TEMPORARY_DIRECTORY.
find_program(VIDUVORORI_WIXL wixl)
if(NOT VIDUVORORI_WIXL)
  message(FATAL_ERROR "wixl is missing (make deps-windows)")
endif()

# wixl takes the files named in the .wxs from its working directory.
file(GLOB_RECURSE _exe "${CPACK_TEMPORARY_DIRECTORY}/viduvorori.exe")
get_filename_component(_files "${_exe}" DIRECTORY)
file(COPY_FILE "${CPACK_VIDUVORORI_WXS}" "${_files}/viduvorori.wxs")
set(_msi "${CPACK_TEMPORARY_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi")
execute_process(
  COMMAND "${VIDUVORORI_WIXL}" --arch x64 --output "${_msi}"
          --define "Version=${CPACK_PACKAGE_VERSION}"
          --define "LabBaseUrl=${CPACK_VIDUVORORI_LAB_BASE_URL}"
          "${_files}/viduvorori.wxs"
  WORKING_DIRECTORY "${_files}"
  RESULT_VARIABLE _status
  ERROR_VARIABLE _errors)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "wixl failed (${_status}): ${_errors}")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES "${_msi}")
