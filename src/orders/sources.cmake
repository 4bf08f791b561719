# The orders module's sources, for its library (CMakeLists.txt beside this file) and for the
# fuzz targets (fuzz/CMakeLists.txt).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/system_sources.cmake)
viduvorori_system_sources(viduvorori_orders_sources
  word_split.cpp
  print_command.cpp
  retention.cpp
  utc_time.cpp
  order_completion.cpp
  order_journal.cpp
  spawn.cpp
  spawn_posix.cpp
  spawn_windows.cpp
  file_ops.cpp
  file_ops_posix.cpp
  file_ops_windows.cpp
  pdf_directory_linux.cpp
  pdf_directory_windows.cpp
)
