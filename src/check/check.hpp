#pragma once
// The check of a set-up (--check): one line per item, each ok, warn or FAIL, saying what was
// found. It orders nothing, prints nothing, never touches a GDT file and writes no log: it
// only looks, and proves the rights the program needs with probe files of its own.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "config/configuration.hpp"
#include "config/env_file.hpp"
#include "orders/orders.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

enum class Verdict { Ok, Warn, Fail };

struct CheckLine {
  Verdict verdict = Verdict::Ok;
  std::string item;
  std::string detail;

  friend bool operator==(const CheckLine&, const CheckLine&) = default;
};

// "ok   <item>: <detail>", the verdict ("ok", "warn", "FAIL") padded to four characters.
std::string check_line_text(const CheckLine& line);

struct CheckReport {
  std::vector<CheckLine> lines;

  // Whether a line says FAIL: the check's exit status is then 1.
  bool failed() const;
  // The lines, each ended by a line feed.
  std::string text() const;
};

// What the desktop offers a tray icon, as the tray finds it (on Linux).
struct TrayHostFinding {
  std::string module_error;              // the tray's module could not be loaded: why (else empty)
  bool display = false;                  // the display could be opened
  bool status_notifier_watcher = false;  // a StatusNotifierWatcher on the session bus
  bool xembed_tray = false;              // an XEmbed system tray on the display
};

// The .env that was found (`found`) and how loading it went.
CheckLine check_env_file(const std::expected<std::filesystem::path, IoError>& found,
                         const std::expected<void, EnvError>& loaded);

// One line per required setting and one per setting with a problem, in the start's order;
// the token is never shown.
std::vector<CheckLine> check_settings(const SettingsResolution& settings);

// GDT_DIR exists and can be listed (the GDT files waiting are counted, never opened), and a
// probe file not ending in ".gdt" can be made there and deleted at once.
CheckLine check_gdt_dir(const std::filesystem::path& directory,
                        const std::function<bool(const std::filesystem::path&)>& is_gdt_file);

// PDF_DIR exists (or is made, for its owner alone, as the first order would), a probe file can be
// written there and deleted; a warn when others can read it.
CheckLine check_pdf_dir(const std::filesystem::path& directory);

// PRINT_COMMAND splits into words as print_pdf splits it, holds "%s", and its first word is
// a program the start would find (find_program). Nothing is started.
CheckLine check_print_command(std::string_view print_command, const std::filesystem::path& pdf_dir);

// Asks the lab service for the label of the nil sample with `token`, through the client that
// `make_lab_client` makes: any answer but 401, 403 or a 5xx shows the service reachable and
// the token accepted. Never posts.
CheckLine check_lab_service(const std::string& token, const MakeLabClient& make_lab_client);

// Whether a tray icon will be seen. `current_desktop` is XDG_CURRENT_DESKTOP.
CheckLine check_tray_host(const TrayHostFinding& finding, std::string_view current_desktop);

// What the whole check is given.
struct CheckInputs {
  std::expected<std::filesystem::path, IoError> env_file;
  std::expected<void, EnvError> env_loaded;
  Args args;
  MakeLabClient make_lab_client;
  std::function<bool(const std::filesystem::path&)> is_gdt_file;
  // nullopt where the system has no tray host to look for (Windows).
  std::function<std::optional<TrayHostFinding>()> probe_tray_host;
  std::string current_desktop;
};

// Every check in turn; an item whose setting is missing is not checked further.
CheckReport run_checks(const CheckInputs& inputs);

// Shows the report: on standard output; on Windows, when standard output leads nowhere (a
// start from a shortcut), in a message box titled "W7Z Korvani".
void show_check_report(const CheckReport& report);

}  // namespace viduvorori
