/*
 * Resolves the effective configuration from parsed arguments and environment variables, and keeps
 * it in a process-wide holder. resolve_settings walks the settings in a fixed order: command-line
 * value, else environment variable, else default. It records a problem for each missing required
 * setting and for an invalid PDF_KEEP_SECONDS, and resolve_configuration returns the first of
 * them. set_configuration must run before current_configuration or dump_configuration, which
 * otherwise end the process; all three share one mutex.
 */
#include "config/configuration.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <variant>

#include "support/debug_form.hpp"
#include "support/environment.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace viduvorori {
namespace {

// Why a variable counts as not given.
struct NotPresent {};
// Keeps the variable's raw bytes so the error text can show them escaped.
struct NotUnicode {
  std::string bytes;
};
using VarError = std::variant<NotPresent, NotUnicode>;

void append_debug(std::string& out, const VarError& error) {
  if (std::holds_alternative<NotPresent>(error)) {
    out += "NotPresent";
  } else {
    append_debug_variant(out, "NotUnicode", std::get<NotUnicode>(error).bytes);
  }
}

// An absent variable and a value that is not valid UTF-8 are both errors; for optional settings,
// either one counts as not given.
std::expected<std::string, VarError> env_var(const std::string& name) {
  auto value = get_env_var(name);
  if (!value) return std::unexpected(NotPresent{});
  if (!is_valid_utf8(*value)) return std::unexpected(NotUnicode{std::move(*value)});
  return std::move(*value);
}

enum class IntErrorKind { Empty, InvalidDigit, PosOverflow };

std::string int_error_debug(IntErrorKind kind) {
  switch (kind) {
    case IntErrorKind::Empty:
      return "ParseIntError { kind: Empty }";
    case IntErrorKind::InvalidDigit:
      return "ParseIntError { kind: InvalidDigit }";
    case IntErrorKind::PosOverflow:
      return "ParseIntError { kind: PosOverflow }";
  }
  return {};
}

// An optional "+" and one or more decimal digits, at most `max`.
std::expected<std::uint64_t, IntErrorKind> parse_unsigned(std::string_view text,
                                                          std::uint64_t max) {
  // Empty text is its own error kind, while a lone '+' counts as an invalid digit.
  if (text.empty()) return std::unexpected(IntErrorKind::Empty);
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(IntErrorKind::InvalidDigit);
  std::uint64_t value = 0;
  // Overflow is only flagged and the scan goes on, so a non-digit anywhere still reports
  // InvalidDigit. With max 4294967295, "4294967296" reaches value 429496729 and digit 6 against
  // the bound (4294967295-6)/10 = 429496728, so it gives PosOverflow.
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntErrorKind::InvalidDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return std::unexpected(IntErrorKind::PosOverflow);
  return value;
}

// A command-line value wins even when it is empty. Otherwise the variable must be set and valid
// UTF-8, or the result is a message such as "GDT_DIR variable: NotPresent".
std::expected<std::string, FatalError> required_text(const std::optional<std::string>& given,
                                                     const std::string& variable) {
  if (given) return *given;
  auto value = env_var(variable);
  if (!value) {
    return std::unexpected(FatalError{variable + " variable: " + debug_form(value.error())});
  }
  return std::move(*value);
}

std::mutex g_holder_mutex;
std::optional<EffectiveConfiguration> g_holder;

// _Exit ends the process at once with status 101, running no atexit handlers or static
// destructors.
[[noreturn]] void holder_empty(const char* expected) {
  // Only a read before start-up could get here: a fault in the program itself.
  std::fprintf(stderr, "%s\n", expected);
  std::_Exit(101);
}

}  // namespace

void append_debug(std::string& out, const EffectiveConfiguration& configuration) {
  // Fields follow the struct's order, and the token's value never reaches the output: the same
  // quoted placeholder is written for any token.
  DebugRecord(out, "EffectiveConfiguration")
      .field("monitor", configuration.monitor)
      .field("debug", configuration.debug)
      .field("gdt_dir", configuration.gdt_dir)
      .field("pdf_dir", configuration.pdf_dir)
      .raw_field("auth_token", "\"<hidden>\"")
      .field("delay", configuration.delay)
      .field("print_command", configuration.print_command)
      .field("pdf_keep_seconds", configuration.pdf_keep_seconds)
      .field("dump_config", configuration.dump_config)
      .finish();
}

// The steps below run in a fixed order, which is the order of the problems list and so decides
// which problem resolve_configuration reports.
SettingsResolution resolve_settings(const Args& args) {
  SettingsResolution resolution;
  EffectiveConfiguration& configuration = resolution.configuration;
  const auto take_required = [&](const std::optional<std::string>& given, const char* variable,
                                 std::string& setting) {
    auto value = required_text(given, variable);
    if (value) {
      setting = std::move(*value);
    } else {
      resolution.problems.push_back(SettingProblem{variable, std::move(value.error())});
    }
  };
  take_required(args.gdt_dir, "GDT_DIR", configuration.gdt_dir);

  if (args.pdf_dir) {
    configuration.pdf_dir = *args.pdf_dir;
  } else {
    // A missing or non-UTF-8 PDF_DIR falls back to "./pdf".
    configuration.pdf_dir = env_var("PDF_DIR").value_or("./pdf");
  }

  take_required(args.auth_token, "AUTH_TOKEN", configuration.auth_token);

  if (args.delay) {
    configuration.delay = args.delay;
  } else if (auto text = env_var("DELAY")) {
    if (auto value = parse_unsigned(*text, std::numeric_limits<std::uint64_t>::max())) {
      configuration.delay = *value;
    }
  }

  take_required(args.print_command, "PRINT_COMMAND", configuration.print_command);

  if (args.pdf_keep_seconds) {
    configuration.pdf_keep_seconds = *args.pdf_keep_seconds;
  } else {
    // The default text goes through the same parse as a given value, so a missing or non-UTF-8
    // variable yields 86400.
    const std::string text = env_var("PDF_KEEP_SECONDS").value_or("86400");
    if (auto value = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max())) {
      configuration.pdf_keep_seconds = static_cast<std::int64_t>(*value);
    } else {
      // After this problem, the setting keeps the struct's default of 86400.
      resolution.problems.push_back(SettingProblem{
          "PDF_KEEP_SECONDS",
          FatalError{"numberic PDF_KEEP_SECONDS: " + int_error_debug(value.error())}});
    }
  }

  // These switches come only from the command line; no variable is read for them.
  configuration.monitor = args.monitor;
  configuration.debug = args.debug;
  configuration.dump_config = args.dump_config;
  return resolution;
}

std::expected<EffectiveConfiguration, FatalError> resolve_configuration(const Args& args) {
  SettingsResolution resolution = resolve_settings(args);
  if (!resolution.problems.empty()) {
    // Only the first problem is reported, and the partly resolved configuration is dropped.
    return std::unexpected(std::move(resolution.problems.front().error));
  }
  return std::move(resolution.configuration);
}

void set_configuration(EffectiveConfiguration configuration) {
  std::lock_guard lock(g_holder_mutex);
  g_holder = std::move(configuration);
}

// Returns a copy made under the lock, so callers keep no reference into the holder.
EffectiveConfiguration current_configuration() {
  std::lock_guard lock(g_holder_mutex);
  if (!g_holder) holder_empty("configuration value");
  return *g_holder;
}

void dump_configuration() {
  std::lock_guard lock(g_holder_mutex);
  if (!g_holder) holder_empty("existing configuration");
  // Formatting and logging happen under the lock, so a concurrent set_configuration cannot change
  // the value in the middle of a record.
  log_info("{}", dbg(*g_holder));
}

}  // namespace viduvorori
