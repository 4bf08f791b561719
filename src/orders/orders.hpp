#pragma once
// Order output: printing a stored sample label through the configured print command, and
// deleting label PDFs older than the keep period.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gdt/patient_data.hpp"
#include "labclient/lab_client.hpp"
#include "orders/spawn.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// ---------------------------------------------------------------------------------------
// Word splitting

// Why a command line could not be split into words. Written as the enumerator's name.
enum class SplitError {
  // The line ends inside single- or double-quoted text (also right after a backslash
  // inside double quotes).
  UnterminatedQuote,
};

void append_debug(std::string& out, SplitError error);

// Splits `line` into words by the quoting rules of a POSIX shell, with no expansion of any
// kind: blanks, tabs and line feeds separate words; "#" between words starts a comment up
// to the next line feed; a backslash outside quotes takes the next character literally
// (backslash + line feed is dropped, a backslash that ends the line is kept); single quotes
// take everything literally; inside double quotes a backslash escapes only `"`, `$`, '`',
// `\` and a line feed. A carriage return is an ordinary character. Works on bytes: UTF-8
// passes through unchanged.
std::expected<std::vector<std::string>, SplitError> split_words(std::string_view line);

// ---------------------------------------------------------------------------------------
// Print command

// Why printing a PDF abandons its order.
struct PrintError {
  // The command line has an unterminated quote.
  struct SplitFailed {
    SplitError error;
    friend bool operator==(const SplitFailed&, const SplitFailed&) = default;
  };
  // The print program could not be started (not found, no access, ...).
  struct StartFailed {
    IoError error;
    friend bool operator==(const StartFailed&, const StartFailed&) = default;
  };
  // Waiting for the started print program failed.
  struct WaitFailed {
    IoError error;
    friend bool operator==(const WaitFailed&, const WaitFailed&) = default;
  };

  std::variant<SplitFailed, StartFailed, WaitFailed> cause;

  friend bool operator==(const PrintError&, const PrintError&) = default;
};

// `SplitFailed(UnterminatedQuote)`, `StartFailed(Os { code: 2, .. })`, `WaitFailed(..)`.
void append_debug(std::string& out, const PrintError& error);

// The text an abandoned order is reported with: "splitted print command: <error>",
// "failed to start print command: <error>" or "failed to wait for print command: <error>",
// each error in debug form.
std::string abandonment_text(const PrintError& error);

// The words print_pdf starts for the PDF whose path text is `pdf_path`: every "%s" of
// `print_command` replaced by the path (backslashes doubled), the line split into words.
std::expected<std::vector<std::string>, SplitError> print_command_words(
    std::string_view print_command, std::string_view pdf_path);

// Prints the PDF at `pdf_path` with `print_command` (PRINT_COMMAND): every
// "%s" is replaced by the path (backslashes doubled), the line is split into words, and the
// first word is started as a program with the others as its arguments (never through a
// shell), inheriting environment, working directory and standard streams. Blocks until the
// program has ended; its output is ignored, and a failure (an exit status other than 0, or a
// signal) gives a warn record but does not abandon the order.
//
// Returns how the print program ended; nullopt, with a warn record and nothing started, when
// the path is not valid Unicode or the command line holds no words. An error means the order
// is abandoned; it is not logged here.
std::expected<std::optional<ExitStatus>, PrintError> print_pdf(
    const std::filesystem::path& pdf_path, std::string_view print_command);

// ---------------------------------------------------------------------------------------
// PDF retention

// A moment in UTC with nanosecond resolution (covers the years 1677 to 2262).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current moment.
UtcTime utc_now();

// Deletes the files of `pdf_dir` (PDF_DIR) whose names end in ".pdf" and whose modification
// time lies strictly before `now` minus `keep_seconds` (PDF_KEEP_SECONDS, taken within
// 0..2^32-1). Not recursive. Every outcome goes to the log; a missing `pdf_dir` (or one that is
// not a directory) ends the run silently.
void run_pdf_retention(const std::filesystem::path& pdf_dir, std::int64_t keep_seconds,
                       UtcTime now);

// Deletes the file at `path_text` (following a symbolic link for its modification time) when
// it was last modified strictly before `cutoff`. Logs what it finds and does.
void check_pdf_file(const std::string& path_text, UtcTime cutoff);

// ---------------------------------------------------------------------------------------
// Sample order completion

// What an order needs of the configuration.
struct OrderSettings {
  std::string auth_token;         // AUTH_TOKEN, sent to the lab service
  std::filesystem::path pdf_dir;  // PDF_DIR, where the labels are stored (made when missing)
  std::string print_command;      // PRINT_COMMAND
};

// Where an order fell short of a printed label.
enum class OrderShortfall {
  LabService,       // no sample: the lab client could not be made, or the service was not
                    // reachable or refused the request (abandoned)
  LabelNotStored,   // the label could not be received whole or stored (abandoned)
  PrintNotStarted,  // the print command could not be split, started or waited for (abandoned)
  LabelMissing,     // the label's download failed: completed without a label
  PrintFailed,      // the print program ended with a status other than 0, or by a signal
};

// How an order ended, with what the staff need to hear of one that fell short.
struct OrderReport {
  OrderOutcome outcome = OrderOutcome::Completed;
  std::optional<OrderShortfall> shortfall;   // nullopt: the label was printed
  std::optional<std::string> sample_number;  // the full sample number, once issued
  std::optional<ExitStatus> print_status;    // for PrintFailed
};

// Makes the lab client an order talks to (the build's lab service, in the program).
using MakeLabClient = std::function<std::expected<LabClientConfiguration, HttpError>()>;

// Turns one patient into a sample at the lab service, its label PDF stored in the PDF
// directory under the sample's id, and a print run. Each order has a lab client of its own,
// made by `make_lab_client` (a failure abandons the order before a sample). Completed also
// when only the PDF download failed (a warn record); Abandoned, with one error record saying
// why, when the order cannot go on. The report says where an order fell short of a printed
// label; the records are the same either way.
OrderReport complete_sample_order(PatientData patient, const OrderSettings& settings,
                                  const MakeLabClient& make_lab_client);

}  // namespace viduvorori
