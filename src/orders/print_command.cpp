/*
 * Turns the print command template into a program run. The PDF path's backslashes are doubled,
 * every "%s" is replaced by it, and the line is split into words. The first word is started as a
 * child process, which is waited for in slices of at most 100 ms until it exits, an end is
 * requested or the deadline passes. A failure to split, start or wait becomes a PrintError, and
 * `abandonment_text` renders it for the abandoned order.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "orders/orders.hpp"
#include "orders/spawn.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

// The word splitter takes a backslash as an escape; doubling them gives the path back as
// it was when "%s" stands unquoted or in double quotes.
std::string double_backslashes(std::string_view text) {
  // Example: the path C:\a.pdf becomes C:\\a.pdf, which the splitter turns back into C:\a.pdf.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Replaces every "%s" from left to right; the inserted text is not searched again.
std::string replace_placeholders(std::string_view command, std::string_view path) {
  constexpr std::string_view kPlaceholder = "%s";
  std::string out;
  std::size_t from = 0;
  for (;;) {
    // `from` indexes the command, never `out`, so a "%s" inside the path is not replaced. Example:
    // "lp %s -d %s" with /x.pdf gives "lp /x.pdf -d /x.pdf".
    const std::size_t at = command.find(kPlaceholder, from);
    if (at == std::string_view::npos) break;
    out.append(command.substr(from, at - from));
    out.append(path);
    from = at + kPlaceholder.size();
  }
  out.append(command.substr(from));
  return out;
}

}  // namespace

void append_debug(std::string& out, const PrintError& error) {
  std::visit(
      [&out](const auto& cause) {
        using Cause = std::decay_t<decltype(cause)>;
        if constexpr (std::is_same_v<Cause, PrintError::SplitFailed>) {
          append_debug_variant(out, "SplitFailed", cause.error);
        } else if constexpr (std::is_same_v<Cause, PrintError::StartFailed>) {
          append_debug_variant(out, "StartFailed", cause.error);
        } else {
          append_debug_variant(out, "WaitFailed", cause.error);
        }
      },
      error.cause);
}

std::string abandonment_text(const PrintError& error) {
  std::string out;
  std::visit(
      [&out](const auto& cause) {
        using Cause = std::decay_t<decltype(cause)>;
        if constexpr (std::is_same_v<Cause, PrintError::SplitFailed>) {
          out += "splitted print command: ";
        } else if constexpr (std::is_same_v<Cause, PrintError::StartFailed>) {
          out += "failed to start print command: ";
        } else {
          out += "failed to wait for print command: ";
        }
        append_debug(out, cause.error);
      },
      error.cause);
  return out;
}

std::expected<std::vector<std::string>, SplitError> print_command_words(
    std::string_view print_command, std::string_view pdf_path) {
  // Builds the same words as print_pdf, but from path text already given, so there is no Unicode
  // check here.
  return split_words(replace_placeholders(print_command, double_backslashes(pdf_path)));
}

std::expected<PrintRun, PrintError> print_pdf(const std::filesystem::path& pdf_path,
                                              std::string_view print_command, const PrintWait& wait,
                                              std::string_view secret) {
  // A path that is not valid Unicode gives NothingRun and not an error, so the order is not
  // abandoned.
  const std::optional<std::string> path = path_text(pdf_path);
  if (!path) {
    log_warn("No filename generated!?");
    return PrintRun{PrintRun::End::NothingRun, std::nullopt};
  }
  const std::string command_line = replace_placeholders(print_command, double_backslashes(*path));
  log_debug("print command: {}", command_line);

  auto words = split_words(command_line);
  // Only a split failure is an error here; a line with no words only gets a warning.
  if (!words) return std::unexpected(PrintError{PrintError::SplitFailed{words.error()}});
  if (words->empty()) {
    log_warn("Could not generate print command from '{}'", print_command);
    return PrintRun{PrintRun::End::NothingRun, std::nullopt};
  }
  log_debug("Splitted to arguments: {}", dbg(*words));

  auto child = ChildProcess::start(*words, secret);
  if (!child) return std::unexpected(PrintError{PrintError::StartFailed{std::move(child.error())}});
  // A request to end is looked for this often while the print program runs; its end itself
  // is seen the moment it comes.
  constexpr std::chrono::milliseconds kLookForEnd{100};
  // The deadline counts from just after the start, so time spent in earlier slices uses it up.
  const auto deadline = std::chrono::steady_clock::now() + wait.longest;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // `left` turns negative once the deadline has passed and is clamped to 0, which makes the wait
    // a bare poll. Example: 250 ms left waits 100 ms, and 40 ms left waits 40 ms.
    auto waited = child->wait_for(std::clamp(left, std::chrono::milliseconds(0), kLookForEnd));
    if (!waited) {
      return std::unexpected(PrintError{PrintError::WaitFailed{std::move(waited.error())}});
    }
    // An engaged status means the program ended within this slice, so that end wins over an end
    // request or the deadline.
    if (*waited) {
      // The order counts as done all the same; the record tells why no label came out.
      if (!(*waited)->success()) {
        log_warn("Print command failed with {}: {}", exit_status_text(**waited), command_line);
      }
      return PrintRun{PrintRun::End::Exited, **waited};
    }
    // Checked before the deadline, so when both hold the run reports EndRequested.
    if (wait.end_requested && wait.end_requested()) {
      child->leave_running();
      log_info("Print command left running, the program is to end: {}", command_line);
      return PrintRun{PrintRun::End::EndRequested, std::nullopt};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child->leave_running();
      // The count is truncated to whole seconds, so a longest wait of 1500 ms is logged as 1 s.
      log_warn("Print command still running after {} s, left running: {}",
               std::chrono::duration_cast<std::chrono::seconds>(wait.longest).count(),
               command_line);
      return PrintRun{PrintRun::End::StillRunning, std::nullopt};
    }
  }
}

}  // namespace viduvorori
