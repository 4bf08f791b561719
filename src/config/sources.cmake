# The config module's sources, for its library (CMakeLists.txt beside this file) and for the
# fuzz targets (fuzz/CMakeLists.txt).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/system_sources.cmake)
viduvorori_system_sources(viduvorori_config_sources
  env_file.cpp
  configuration.cpp
)
