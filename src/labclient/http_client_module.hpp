#pragma once
// On Linux the HTTP client is a module of its own (see support/program_module.hpp): libcurl
// and its TLS stack, about thirty shared libraries, are loaded at the first request, not at
// every start. The program opens it and calls this one entry point.

#include <expected>
#include <memory>
#include <string_view>

#include "labclient/http_client.hpp"

namespace viduvorori {

inline constexpr std::string_view kHttpClientModuleFile = "viduvorori-http.so";
inline constexpr const char* kHttpClientModuleEntry = "viduvorori_http_client_create";

using HttpClientModuleEntry = void(const HttpClientSettings& settings,
                                   std::expected<std::unique_ptr<HttpClient>, HttpError>& result);

}  // namespace viduvorori
