#pragma once
// The Linux tray is a module of its own: GTK, the AppIndicator and the hundred libraries they
// bring are loaded only when the tray is made, not for every start of the program (the help,
// --dump-config, an error before the tray). The program opens the module and calls this one
// entry point; both are built from the same sources by the same compiler.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/tray.hpp"
#include "support/channel.hpp"
#include "support/stop_cause.hpp"

namespace viduvorori {

// The module's file, and the one symbol the program looks up in it.
inline constexpr std::string_view kTrayModuleFile = "viduvorori-tray.so";
inline constexpr const char* kTrayModuleEntry = "viduvorori_tray_create";
inline constexpr const char* kTrayModuleProbeEntry = "viduvorori_tray_probe_host";

// Shows the icon `icon_resource` (lower case); on failure, the cause for tray_failure().
using TrayModuleEntry = void(std::string_view icon_resource,
                             std::optional<Sender<StopCause>>& stops,
                             std::expected<TrayParts, std::string>& result);

// Fills in what the desktop offers a tray icon; shows nothing.
using TrayModuleProbeEntry = void(TrayHostFinding& finding);

}  // namespace viduvorori
