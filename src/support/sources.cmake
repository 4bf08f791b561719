# The support module's sources for the system being built, for its library (CMakeLists.txt
# beside this file) and for the fuzz targets (fuzz/CMakeLists.txt).
set(viduvorori_support_sources
  debug_form.cpp
  system_error.cpp
  log.cpp
  log_file.cpp
  path_text.cpp
  utf8.cpp
  content_digest.cpp
  stop_cause.cpp
)
if(WIN32)
  list(APPEND viduvorori_support_sources system_error_windows.cpp thread_id_windows.cpp
       environment_windows.cpp wide_text_windows.cpp path_text_windows.cpp log_file_windows.cpp
       write_all_windows.cpp memory_advice_windows.cpp content_digest_windows.cpp)
else()
  list(APPEND viduvorori_support_sources system_error_posix.cpp thread_id_linux.cpp
       environment_posix.cpp path_text_posix.cpp program_module_linux.cpp log_file_posix.cpp
       write_all_posix.cpp memory_advice_linux.cpp content_digest_linux.cpp)
endif()
list(TRANSFORM viduvorori_support_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
