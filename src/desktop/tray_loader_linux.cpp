// Opens the tray's module when the tray is made (see tray_module.hpp and program_module.hpp).

#include <string>

#include "desktop/tray.hpp"
#include "desktop/tray_actions.hpp"
#include "desktop/tray_module.hpp"
#include "support/program_module.hpp"
#include "support/utf8.hpp"

namespace viduvorori {
namespace {

// The icon create_tray asks for; create_tray_with_icon takes any other name, which lets a caller
// name one the module does not know.
constexpr std::string_view kIconResource = "name-of-icon-in-rc-file";

}  // namespace

std::expected<TrayParts, FatalError> create_tray_with_icon(std::string_view icon_resource,
                                                           std::optional<Sender<StopCause>> stops) {
  // Opens the tray module and looks up its create symbol; a module or symbol that cannot be found
  // becomes a FatalError through tray_failure before anything is shown.
  auto entry = program_module_entry(kTrayModuleFile, kTrayModuleEntry);
  if (!entry) return std::unexpected(tray_failure(std::move(entry.error())));
  // Starts as a failure with an empty cause, so the outcome still counts as a failure if the
  // module never assigns `result`.
  std::expected<TrayParts, std::string> result = std::unexpected(std::string());
  // The name is lower-cased here because the module's entry expects the icon name in lower case.
  // `stops` and `result` go by reference, and the module writes its outcome into `result`.
  reinterpret_cast<TrayModuleEntry*> (*entry)(ascii_lower(icon_resource), stops, result);
  if (!result) return std::unexpected(tray_failure(std::move(result.error())));
  return std::move(*result);
}

std::expected<TrayParts, FatalError> create_tray(std::optional<Sender<StopCause>> stops) {
  return create_tray_with_icon(kIconResource, std::move(stops));
}

std::optional<TrayHostFinding> probe_tray_host() {
  TrayHostFinding finding;
  // Unlike create_tray, a module that cannot be opened is not fatal here. Its error is recorded in
  // the finding, and a finding is returned on both paths.
  auto entry = program_module_entry(kTrayModuleFile, kTrayModuleProbeEntry);
  if (!entry) {
    finding.module_error = std::move(entry.error());
    return finding;
  }
  reinterpret_cast<TrayModuleProbeEntry*> (*entry)(finding);
  return finding;
}

}  // namespace viduvorori
