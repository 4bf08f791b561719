#pragma once
// The effective configuration: the nine settings resolved from the command line, the
// environment (with the .env file loaded into it) and the defaults, kept in one holder.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "support/fatal.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

struct EffectiveConfiguration {
  bool monitor = false;
  bool debug = false;
  std::string gdt_dir;
  std::string pdf_dir;
  std::string auth_token;
  std::optional<std::uint64_t> delay;
  std::string print_command;
  std::int64_t pdf_keep_seconds = 86400;
  bool dump_config = false;

  friend bool operator==(const EffectiveConfiguration&, const EffectiveConfiguration&) = default;
};

// `EffectiveConfiguration { monitor: false, .. }`; the token is shown as a fixed placeholder.
void append_debug(std::string& out, const EffectiveConfiguration& configuration);

// Resolves each setting: command line, else environment, else default. A missing required
// setting or an invalid PDF_KEEP_SECONDS is fatal.
std::expected<EffectiveConfiguration, FatalError> resolve_configuration(const Args& args);

// A setting that is missing or invalid: its variable's name and the start's fatal text
// ("AUTH_TOKEN variable: NotPresent").
struct SettingProblem {
  std::string setting;
  FatalError error;
};

// Every setting resolved as resolve_configuration does, going on past a problem: what could be
// resolved, and each problem in the order resolve_configuration meets them (its first problem
// is the one it reports). A setting with a problem keeps its default (empty for a required
// one).
struct SettingsResolution {
  EffectiveConfiguration configuration;
  std::vector<SettingProblem> problems;
};
SettingsResolution resolve_settings(const Args& args);

// Stores the configuration in the process-wide holder, replacing what was there.
void set_configuration(EffectiveConfiguration configuration);

// A copy of the stored configuration. Reading the holder before it was filled is a
// programming error: the process stops with status 101 ("configuration value").
EffectiveConfiguration current_configuration();

// Writes the stored configuration as one info record.
void dump_configuration();

}  // namespace viduvorori
