# The orders module's sources for the system being built, for its library (CMakeLists.txt
# beside this file) and for the fuzz targets (fuzz/CMakeLists.txt).
set(viduvorori_orders_sources
  word_split.cpp
  print_command.cpp
  retention.cpp
  utc_time.cpp
  order_completion.cpp
  order_journal.cpp
  spawn.cpp
  file_ops.cpp
)
if(WIN32)
  list(APPEND viduvorori_orders_sources spawn_windows.cpp file_ops_windows.cpp)
else()
  list(APPEND viduvorori_orders_sources spawn_posix.cpp file_ops_posix.cpp)
endif()
list(TRANSFORM viduvorori_orders_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
