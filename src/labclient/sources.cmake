# The lab client library's sources, for the library (CMakeLists.txt beside this file) and for
# the fuzz targets (fuzz/CMakeLists.txt). The HTTP client: WinHTTP on Windows; elsewhere the
# loader of the libcurl module.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/system_sources.cmake)
viduvorori_system_sources(viduvorori_labclient_sources
  lab_client.cpp
  wire_models.cpp
  body_text.cpp
  http_client.cpp
  reply_body.cpp
  url.cpp
  http_client_windows.cpp
  http_client_loader_linux.cpp
)
