# The gdt module's sources, for its library (CMakeLists.txt beside this file) and for the fuzz
# targets (fuzz/CMakeLists.txt).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/system_sources.cmake)
viduvorori_system_sources(viduvorori_gdt_sources
  field_lines.cpp
  sentences.cpp
  patient.cpp
  gdt_file.cpp
  unfinished_file.cpp
  claimed_file.cpp
  claimed_file_posix.cpp
  claimed_file_windows.cpp
)
