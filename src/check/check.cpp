/*
 * Runs each item of the set-up check and turns what it finds into ok, warn or FAIL lines.
 * run_checks resolves the settings once and adds the .env and settings lines. It then checks the
 * GDT directory, the print program and the lab service only when their setting resolved without a
 * problem; the PDF directory is always checked, and the tray only when a probe is given and finds
 * something. The directory checks first confirm that the path is a directory, then prove write and
 * delete rights with a randomly named probe file that is removed again.
 */
#include "check/check.hpp"

#include <algorithm>
#include <random>
#include <system_error>

#include "check/check_files.hpp"
#include "support/debug_form.hpp"
#include "support/path_text.hpp"
#include "support/utf8.hpp"

namespace viduvorori {
namespace {

// Used as the sample number both for the example label path given to print_command_words and for
// the label request sent to the lab service.
constexpr std::string_view kNilSample = "00000000-0000-0000-0000-000000000000";

CheckLine ok(std::string item, std::string detail) {
  return {Verdict::Ok, std::move(item), std::move(detail)};
}
CheckLine warn(std::string item, std::string detail) {
  return {Verdict::Warn, std::move(item), std::move(detail)};
}
CheckLine fail(std::string item, std::string detail) {
  return {Verdict::Fail, std::move(item), std::move(detail)};
}

// The path as the log shows one: its text in debug form.
std::string shown(const std::filesystem::path& path) {
  // When path_text cannot give the path's text, the native string is shown instead, still in debug
  // form.
  return debug_form(path_text(path).value_or(path.string()));
}

std::string io_text(const std::error_code& error) {
  // Wraps the error code as an IoError, so file-system errors read the same way as the IoErrors
  // that create_probe_file returns.
  return debug_form(IoError::from_error_code(error));
}

// A name of our own in `directory`, never one a GDT file or a label could have.
std::filesystem::path probe_path(const std::filesystem::path& directory) {
  // Two draws, each padded to eight hex digits, give sixteen hex characters: 0x2a and 0x1234abcd
  // make ".viduvorori-check-0000002a1234abcd.probe", and the .probe ending is never ".gdt".
  std::random_device random;
  return directory / fmt::format(".viduvorori-check-{:08x}{:08x}.probe", random(), random());
}

// Makes and deletes a probe file in `directory`; the error says which step failed.
std::expected<void, std::string> probe(const std::filesystem::path& directory) {
  const auto path = probe_path(directory);
  // create_probe_file fails when the name already exists, so a probe never overwrites a file that
  // is there.
  if (auto made = create_probe_file(path); !made) {
    return std::unexpected("no file can be made there: " + debug_form(made.error()));
  }
  std::error_code error;
  // The error_code overload turns a failed removal into the second message instead of an
  // exception; the probe file then stays behind.
  std::filesystem::remove(path, error);
  if (error) return std::unexpected("a file made there cannot be deleted: " + io_text(error));
  return {};
}

// The directory's status, or the line that says why it cannot be used.
std::expected<void, CheckLine> usable_directory(const std::string& item,
                                                const std::filesystem::path& directory) {
  // status is used rather than a bare test so that a missing path or a refused lookup puts its OS
  // error into the detail, such as NotFound for a missing directory.
  std::error_code error;
  const auto status = std::filesystem::status(directory, error);
  if (error) return std::unexpected(fail(item, shown(directory) + ": " + io_text(error)));
  // A path that exists but is not a directory, such as a regular file, is refused here.
  if (!std::filesystem::is_directory(status)) {
    return std::unexpected(fail(item, shown(directory) + " is not a directory"));
  }
  return {};
}

bool is_gnome(std::string_view current_desktop) {
  // Lower-casing first means that both "GNOME" and "ubuntu:GNOME" match.
  return ascii_lower(current_desktop).find("gnome") != std::string::npos;
}

}  // namespace

std::string check_line_text(const CheckLine& line) {
  // {:<4} pads each verdict to four characters: "ok" becomes "ok  ", and with the separating space
  // a line reads "ok   .env: ...".
  std::string_view verdict = "ok";
  if (line.verdict == Verdict::Warn) verdict = "warn";
  if (line.verdict == Verdict::Fail) verdict = "FAIL";
  return fmt::format("{:<4} {}: {}", verdict, line.item, line.detail);
}

bool CheckReport::failed() const {
  // One Fail line is enough; Warn lines never make the report fail.
  return std::any_of(lines.begin(), lines.end(),
                     [](const CheckLine& line) { return line.verdict == Verdict::Fail; });
}

std::string CheckReport::text() const {
  std::string out;
  for (const auto& line : lines) {
    out += check_line_text(line);
    out += '\n';
  }
  return out;
}

CheckLine check_env_file(const std::expected<std::filesystem::path, IoError>& found,
                         const std::expected<void, EnvError>& loaded) {
  // The three outcomes are checked in order: no .env found, found but not loaded, and loaded but
  // readable by others. Only the last is a warning rather than a failure.
  if (!found) {
    return fail(".env",
                "none in the working directory or its parents: " + debug_form(found.error()));
  }
  if (!loaded) return fail(".env", shown(*found) + ": " + debug_form(loaded.error()));
  if (others_can_read(*found)) {
    return warn(".env", shown(*found) + " can be read by other users, and it holds the token");
  }
  return ok(".env", shown(*found));
}

std::vector<CheckLine> check_settings(const SettingsResolution& settings) {
  const EffectiveConfiguration& configuration = settings.configuration;
  // Returns the first problem recorded for the setting, or null when that setting resolved without
  // one.
  const auto problem = [&](std::string_view setting) -> const SettingProblem* {
    const auto found =
        std::find_if(settings.problems.begin(), settings.problems.end(),
                     [&](const SettingProblem& problem) { return problem.setting == setting; });
    return found == settings.problems.end() ? nullptr : &*found;
  };
  std::vector<CheckLine> lines;
  // The required settings, in the order their lines appear; the token's value is replaced by fixed
  // text, so it never enters the report.
  const struct {
    const char* setting;
    std::string shown;
  } required[] = {{"GDT_DIR", debug_form(configuration.gdt_dir)},
                  {"AUTH_TOKEN", "set (not shown)"},
                  {"PRINT_COMMAND", debug_form(configuration.print_command)}};
  for (const auto& [setting, value] : required) {
    // A required setting that has a problem gets that problem's message as a FAIL line in place of
    // its value.
    if (const auto* missing = problem(setting)) {
      lines.push_back(fail(setting, missing->error.message));
    } else {
      lines.push_back(ok(setting, value));
    }
  }
  // Problems with settings outside the required three follow in the order the resolution lists
  // them; a PDF_KEEP_SECONDS problem, for example, adds one FAIL line after the three required
  // lines.
  for (const auto& other : settings.problems) {
    const bool listed = std::any_of(std::begin(required), std::end(required),
                                    [&](const auto& r) { return other.setting == r.setting; });
    if (!listed) lines.push_back(fail(other.setting, other.error.message));
  }
  return lines;
}

CheckLine check_gdt_dir(const std::filesystem::path& directory,
                        const std::function<bool(const std::filesystem::path&)>& is_gdt_file) {
  const std::string item = "GDT directory";
  // A missing path or a plain file ends the check here, before anything is listed or probed.
  if (auto usable = usable_directory(item, directory); !usable) return usable.error();
  std::error_code error;
  std::size_t waiting = 0;
  // The error_code overloads stop the loop at the first listing error instead of throwing; the
  // count made so far is then dropped for a FAIL.
  std::filesystem::directory_iterator entries(directory, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    // Only the entry's path is handed to is_gdt_file, and no file is opened: a.gdt, b.gdt and
    // notes.txt under an extension test count 2.
    if (is_gdt_file(entries->path())) ++waiting;
  }
  if (error) return fail(item, shown(directory) + " cannot be listed: " + io_text(error));
  // Probing after the listing keeps the probe file out of the count.
  if (auto probed = probe(directory); !probed) {
    return fail(item, shown(directory) + ": " + probed.error());
  }
  // The plural ending is dropped only for exactly one file: 0 gives "0 GDT files", 1 gives "1 GDT
  // file".
  return ok(item, fmt::format("{} can be listed, and files there deleted; {} GDT file{} waiting",
                              shown(directory), waiting, waiting == 1 ? "" : "s"));
}

CheckLine check_pdf_dir(const std::filesystem::path& directory) {
  const std::string item = "PDF directory";
  std::error_code error;
  std::string made;
  // exists clears the error when the path is merely absent, so creation is tried only for a path
  // known not to exist. An error from exists skips creation and leaves usable_directory to report
  // it.
  if (!std::filesystem::exists(directory, error) && !error) {
    std::filesystem::create_directories(directory, error);
    if (error) return fail(item, shown(directory) + " cannot be made: " + io_text(error));
    // As the first order makes it: its owner's alone, labels carry patient data.
    const auto created = std::filesystem::status(directory, error).permissions();
    if (!error) {
      std::filesystem::permissions(directory, created & std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
    }
    made = " (made now)";
  }
  if (auto usable = usable_directory(item, directory); !usable) return usable.error();
  // The probe proves that files can be written into the directory and deleted again.
  if (auto probed = probe(directory); !probed) {
    return fail(item, shown(directory) + ": " + probed.error());
  }
  // A directory made above with its others bits removed therefore gives ok rather than warn.
  if (others_can_read(directory)) {
    return warn(item, shown(directory) + made +
                          " can be written; other users can read it, and the labels in it");
  }
  return ok(item, shown(directory) + made + " can be written");
}

CheckLine check_print_command(std::string_view print_command,
                              const std::filesystem::path& pdf_dir) {
  const std::string item = "print program";
  // When path_text cannot give the example path, the bare sample text is used instead.
  const auto example =
      path_text(pdf_dir / (std::string(kNilSample) + ".pdf")).value_or(std::string(kNilSample));
  const auto words = print_command_words(print_command, example);
  // A split error, such as an unterminated quote, fails before any program is looked up.
  if (!words) return fail(item, "PRINT_COMMAND cannot be split: " + debug_form(words.error()));
  // A command of blanks or of a comment alone splits into no words.
  if (words->empty()) return fail(item, "PRINT_COMMAND holds no words");
  const std::string& name = words->front();
  auto program = find_program(name);
  if (!program) {
    return fail(item, fmt::format("{} cannot be started: {}", debug_form(name),
                                  debug_form(program.error())));
  }
  // The %s test runs on the raw command text, not on the words, and only after the program is
  // found, so a missing program outranks a missing %s.
  if (print_command.find("%s") == std::string_view::npos) {
    return warn(item, fmt::format("{} is {}, but PRINT_COMMAND holds no %s: the label's path is "
                                  "not handed to it",
                                  debug_form(name), debug_form(*program)));
  }
  return ok(item, fmt::format("{} is {}", debug_form(name), debug_form(*program)));
}

CheckLine check_lab_service(const std::string& token, const MakeLabClient& make_lab_client) {
  const std::string item = "lab service";
  auto client = make_lab_client();
  if (!client) return fail(item, "the HTTP client cannot be made: " + debug_form(client.error()));
  client->bearer_token = token;
  const std::string url = client->base_url;
  // Only a GET for a label is sent.
  auto reply = get_sample_number_pdf(*client, kNilSample);
  if (reply) {
    return ok(item, fmt::format("{} reachable, token accepted (status {})", url, reply->status()));
  }
  const auto& error = reply.error();
  // An HTTP answer with an error status still shows that the service was reached, and the status
  // alone decides. 401 or 403 means the token was refused, and 500 and above means a failing
  // service. Anything else, such as 404, counts as reachable with the token accepted.
  if (const auto* answer = error.response_error()) {
    if (answer->status == 401 || answer->status == 403) {
      return fail(item, fmt::format("{} refused the token (status {})", url, answer->status));
    }
    if (answer->status >= 500) {
      return fail(item, fmt::format("{} failed (status {}): {}", url, answer->status,
                                    debug_form(answer->content)));
    }
    return ok(item, fmt::format("{} reachable, token accepted (status {})", url, answer->status));
  }
  // Reached only when no HTTP answer came back at all, as with a refused connection.
  return fail(item, fmt::format("{} not reached: {}", url, debug_form(error)));
}

CheckLine check_tray_host(const TrayHostFinding& finding, std::string_view current_desktop) {
  const std::string item = "tray";
  // The order sets precedence: a module error fails even when every other field is true, then a
  // missing display fails, then either tray host gives ok.
  if (!finding.module_error.empty()) {
    return fail(item, "the tray's module cannot be loaded: " + finding.module_error);
  }
  if (!finding.display) return fail(item, "no display can be opened: the program cannot start");
  if (finding.status_notifier_watcher) {
    return ok(item, "a StatusNotifierWatcher is on the session bus");
  }
  if (finding.xembed_tray) return ok(item, "an XEmbed system tray is on the display");
  std::string detail =
      "no tray host (no StatusNotifierWatcher on the session bus, no XEmbed system tray on the "
      "display): the icon will not be seen";
  // The GNOME hint is added only to the warning, never to an ok or FAIL line.
  if (is_gnome(current_desktop)) {
    detail +=
        "; on GNOME, install and enable the AppIndicator extension "
        "(gnome-shell-extension-appindicator)";
  }
  return warn(item, std::move(detail));
}

CheckReport run_checks(const CheckInputs& inputs) {
  CheckReport report;
  report.lines.push_back(check_env_file(inputs.env_file, inputs.env_loaded));
  // Resolved once here; every later check reads this one resolution.
  const SettingsResolution settings = resolve_settings(inputs.args);
  for (auto& line : check_settings(settings)) report.lines.push_back(std::move(line));
  const auto has_problem = [&](std::string_view setting) {
    return std::any_of(settings.problems.begin(), settings.problems.end(),
                       [&](const SettingProblem& problem) { return problem.setting == setting; });
  };
  const EffectiveConfiguration& configuration = settings.configuration;
  // Problems with GDT_DIR, PRINT_COMMAND and AUTH_TOKEN have already given a FAIL line, so their
  // further checks are skipped rather than run on a bad value.
  if (!has_problem("GDT_DIR")) {
    report.lines.push_back(
        check_gdt_dir(path_from_text(configuration.gdt_dir), inputs.is_gdt_file));
  }
  const std::filesystem::path pdf_dir = path_from_text(configuration.pdf_dir);
  // The PDF directory has no guard and is checked with whatever path the resolution produced.
  report.lines.push_back(check_pdf_dir(pdf_dir));
  if (!has_problem("PRINT_COMMAND")) {
    report.lines.push_back(check_print_command(configuration.print_command, pdf_dir));
  }
  if (!has_problem("AUTH_TOKEN")) {
    report.lines.push_back(check_lab_service(configuration.auth_token, inputs.make_lab_client));
  }
  // An empty probe function, or a probe that returns nullopt, adds no tray line.
  if (inputs.probe_tray_host) {
    if (const auto finding = inputs.probe_tray_host()) {
      report.lines.push_back(check_tray_host(*finding, inputs.current_desktop));
    }
  }
  return report;
}

}  // namespace viduvorori
