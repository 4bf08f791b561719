# The gdt module's sources for the system being built, for its library (CMakeLists.txt beside
# this file) and for the fuzz targets (fuzz/CMakeLists.txt).
set(viduvorori_gdt_sources
  field_lines.cpp
  sentences.cpp
  patient.cpp
  gdt_file.cpp
  unfinished_file.cpp
  claimed_file.cpp
)
if(WIN32)
  list(APPEND viduvorori_gdt_sources claimed_file_windows.cpp)
else()
  list(APPEND viduvorori_gdt_sources claimed_file_posix.cpp)
endif()
list(TRANSFORM viduvorori_gdt_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
