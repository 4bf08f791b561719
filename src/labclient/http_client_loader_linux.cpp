// The HTTP client from its module, opened at the first client made (see
// http_client_module.hpp).

#include "labclient/http_client.hpp"
#include "labclient/http_client_module.hpp"
#include "support/program_module.hpp"

namespace viduvorori {

std::expected<std::unique_ptr<HttpClient>, HttpError> HttpClient::create(
    const HttpClientSettings& settings) {
  auto entry = program_module_entry(kHttpClientModuleFile, kHttpClientModuleEntry);
  if (!entry) return std::unexpected(HttpError{HttpErrorKind::Init, "ModuleLoad", entry.error()});
  std::expected<std::unique_ptr<HttpClient>, HttpError> result =
      std::unexpected(HttpError{HttpErrorKind::Init, "ModuleLoad", "no client"});
  reinterpret_cast<HttpClientModuleEntry*> (*entry)(settings, result);
  return result;
}

}  // namespace viduvorori
