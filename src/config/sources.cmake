# The config module's sources, for its library (CMakeLists.txt beside this file) and for the
# fuzz targets (fuzz/CMakeLists.txt).
set(viduvorori_config_sources
  env_file.cpp
  configuration.cpp
)
list(TRANSFORM viduvorori_config_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
