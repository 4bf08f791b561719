# The lab client library's sources for the system being built, for the library
# (CMakeLists.txt beside this file) and for the fuzz targets (fuzz/CMakeLists.txt). The HTTP
# client: WinHTTP on Windows; elsewhere the loader of the libcurl module.
set(viduvorori_labclient_sources
  lab_client.cpp
  wire_models.cpp
  body_text.cpp
  http_client.cpp
  reply_body.cpp
  url.cpp
)
if(WIN32)
  list(APPEND viduvorori_labclient_sources http_client_winhttp.cpp)
else()
  list(APPEND viduvorori_labclient_sources http_client_loader_linux.cpp)
endif()
list(TRANSFORM viduvorori_labclient_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
