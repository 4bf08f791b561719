// Opens the tray's module when the tray is made (see tray_module.hpp). It is looked up beside
// the program (a build tree) and then in the installation's library directory for it; the
// module stays loaded for the rest of the process, since the tray's threads run its code.

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/tray.hpp"
#include "app/tray_actions.hpp"
#include "app/tray_module.hpp"

namespace viduvorori {
namespace {

constexpr std::string_view kIconResource = "name-of-icon-in-rc-file";
// Where an installation keeps the module, seen from the program's directory (/usr/bin):
// the package's library directory, named by the build.
constexpr std::string_view kInstalledModuleDir = VIDUVORORI_TRAY_MODULE_FROM_BINDIR;

std::string lower_case(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The module's entry point, or why it could not be had.
std::expected<TrayModuleEntry*, std::string> open_tray_module() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("Error finding the tray module: " + ec.message());
  const auto dir = program.parent_path();
  const std::vector<std::filesystem::path> candidates = {
      dir / kTrayModuleFile, (dir / kInstalledModuleDir / kTrayModuleFile)
                                 .lexically_normal()};
  std::string failures;
  for (const auto& candidate : candidates) {
    if (!std::filesystem::exists(candidate, ec)) continue;
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return std::unexpected(std::string("Error loading the tray module: ") + ::dlerror());
    void* entry = ::dlsym(module, kTrayModuleEntry);
    if (!entry) {
      return std::unexpected(std::string("Error loading the tray module: ") + ::dlerror());
    }
    return reinterpret_cast<TrayModuleEntry*>(entry);
  }
  return std::unexpected("Error loading the tray module: no " + std::string(kTrayModuleFile) +
                         " in " + candidates[0].parent_path().string() + " or " +
                         candidates[1].parent_path().string());
}

}  // namespace

std::expected<TrayParts, FatalError> create_tray_with_icon(std::string_view icon_resource,
                                                          std::optional<Sender<StopCause>> stops) {
  auto entry = open_tray_module();
  if (!entry) return std::unexpected(tray_failure(std::move(entry.error())));
  std::expected<TrayParts, std::string> result = std::unexpected(std::string());
  (*entry)(lower_case(icon_resource), stops, result);
  if (!result) return std::unexpected(tray_failure(std::move(result.error())));
  return std::move(*result);
}

std::expected<TrayParts, FatalError> create_tray(std::optional<Sender<StopCause>> stops) {
  return create_tray_with_icon(kIconResource, std::move(stops));
}

}  // namespace viduvorori
