#pragma once
// Order output: printing a stored sample label through the configured print command, and
// deleting label PDFs older than the keep period.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gdt/outcome.hpp"
#include "gdt/patient_data.hpp"
#include "labclient/lab_client.hpp"
#include "orders/order_journal.hpp"
#include "orders/spawn.hpp"
#include "orders/utc_time.hpp"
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

// How long a print program is waited for, and what ends the wait early.
struct PrintWait {
  std::chrono::milliseconds longest = std::chrono::minutes(2);
  // Asked now and then while the print program runs: true once the program is to end (a
  // signal, the end of the session, the tray's quit). Empty: nothing ends the wait early.
  std::function<bool()> end_requested;
};

// How a print run ended.
struct PrintRun {
  enum class End {
    Exited,        // the print program ended; `status` says how
    NothingRun,    // nothing was started (a path that is no text, a line without words)
    StillRunning,  // it still ran after the longest wait, and was left running
    EndRequested,  // the program was asked to end while it ran, and it was left running
  };
  End end = End::Exited;
  std::optional<ExitStatus> status;

  friend bool operator==(const PrintRun&, const PrintRun&) = default;
};

// The words print_pdf starts for the PDF whose path text is `pdf_path`: every "%s" of
// `print_command` replaced by the path (backslashes doubled), the line split into words.
std::expected<std::vector<std::string>, SplitError> print_command_words(
    std::string_view print_command, std::string_view pdf_path);

// Prints the PDF at `pdf_path` with `print_command` (PRINT_COMMAND): every
// "%s" is replaced by the path (backslashes doubled), the line is split into words, and the
// first word is started as a program with the others as its arguments (never through a
// shell), inheriting environment, working directory and standard streams. Waits until the
// program has ended, at most `wait.longest` and only while no end is requested: a program
// still running then is left running (a warn record when the wait ran out). Its output is
// ignored, and a failure (an exit status other than 0, or a signal) gives a warn record but
// does not abandon the order.
//
// Nothing is started, with a warn record, when the path is not valid Unicode or the command
// line holds no words. An error means the order is abandoned; it is not logged here.
//
// `secret` is the lab service's token: no variable of the program's environment that holds it
// reaches the print program (see ChildProcess::start).
std::expected<PrintRun, PrintError> print_pdf(const std::filesystem::path& pdf_path,
                                              std::string_view print_command,
                                              const PrintWait& wait = {},
                                              std::string_view secret = {});

// ---------------------------------------------------------------------------------------
// PDF retention

// The current moment.
UtcInstant utc_now();

// Deletes the regular files of `pdf_dir` (PDF_DIR) whose names end in ".pdf" and whose
// modification time lies strictly before `now` minus `keep_seconds` (PDF_KEEP_SECONDS, taken
// within 0..2^32-1). Not recursive; the directory is opened once and every entry is looked at
// and deleted through that handle. Every outcome goes to the log; a missing `pdf_dir` (or one
// that is not a directory) ends the run silently, and one that other users could replace (see
// `PdfDirectory::others_can_replace`) is warned about and left.
void run_pdf_retention(const std::filesystem::path& pdf_dir, std::int64_t keep_seconds,
                       UtcInstant now);

class PdfDirectory;

// Deletes the entry `name` of `directory` (logged as `path_text`) when it was last modified
// strictly before `cutoff` (following a link for that time) and it is a regular file itself;
// a link or anything else is left. Logs what it finds and does.
void check_pdf_file(PdfDirectory& directory, const std::filesystem::path& name,
                    const std::string& path_text, UtcInstant cutoff);

// ---------------------------------------------------------------------------------------
// Sample order completion

// What an order needs of the configuration.
struct OrderSettings {
  std::string auth_token;         // AUTH_TOKEN, sent to the lab service
  std::filesystem::path pdf_dir;  // PDF_DIR, where the labels are stored (made when missing)
  std::string print_command;      // PRINT_COMMAND
  PrintWait print_wait;           // how long the print program is waited for
};

// How an order ended, with what the staff need to hear of one that fell short. The same form
// tells them of a file that fell short by itself (Unreadable, Undeletable): no patient, no sample.
struct OrderReport {
  // Finished when the order ran to its end (its label printed or not), else what becomes of
  // its file: Retry, Resume, Kept, Uncertain or Refused.
  Outcome outcome = Outcome::Finished;
  // Where it fell short of a printed label: LabService, Refused, Uncertain, LabelNotStored,
  // PrintNotStarted, LabelMissing, PrintFailed or PrintStillRunning. nullopt: the label was
  // printed.
  std::optional<Outcome> shortfall{};
  // The patient as the file gave them; empty where it did not.
  std::string patient_number{};
  std::string family_name{};
  std::optional<std::string> sample_number{};  // the full sample number, once issued
  std::optional<ExitStatus> print_status{};    // for PrintFailed
  // Every step the order reached is in the order journal: it is never ordered again.
  bool journaled = false;
  // The sample's id, once issued: its label is `<sample_id>.pdf` in PDF_DIR, if it was stored.
  std::optional<std::string> sample_id{};
  // For JournalUnusable: the order journal, and why it could not be used.
  std::filesystem::path journal{};
  std::optional<IoError> journal_error{};

  friend bool operator==(const OrderReport&, const OrderReport&) = default;
};

// Where an order is journaled: the journal, the order's origin (nullopt when its file's
// content could not be identified: no sample is then requested), and the file the path names
// as the order runs (a Printed entry holds only for that file). Without a journal (null) the
// order runs unjournaled; the program always gives one.
struct JournalPlace {
  OrderJournal* journal = nullptr;
  std::optional<OrderOrigin> origin;
  std::optional<DoneFile> file_now{};
};

// Makes the lab client an order talks to (the build's lab service, in the program).
using MakeLabClient = std::function<std::expected<LabClientConfiguration, HttpError>()>;

// Turns one patient into a sample at the lab service, its label PDF stored in the PDF
// directory under the sample's id, and a print run. Each order has a lab client of its own,
// made by `make_lab_client` (a failure abandons the order before a sample). Finished also
// when only the PDF download failed (a warn record); abandoned, with one error record saying
// why, when the order cannot go on. The report says where an order fell short of a printed
// label, and of which patient; the records are the same either way.
//
// With a journal, each step is journaled before the next one starts: that a sample is being
// requested before the request goes out (dropped again when the service issued none, for
// certain: the connection was refused, or an error status came back), the sample once its
// number came back, the label once stored, the print once the print program ended (or was
// left running). An order the journal holds goes on from its step and never asks for a
// sample again: it downloads the label of the sample issued before, prints a stored one, or
// does nothing when it was printed. An order whose request may have gone out without a reply
// that could be read stays uncertain, and is asked again only after a warn record naming that
// attempt. When the journal cannot be read, or cannot take the record before the request (or
// the origin is unknown), nothing is requested: the order ends with Retry and JournalUnusable,
// and an error record naming the journal and the cause. A later step that cannot be journaled
// costs one warn record, and the order goes on without it (asking again would order a second
// sample).
OrderReport complete_sample_order(PatientData patient, const OrderSettings& settings,
                                  const MakeLabClient& make_lab_client,
                                  const JournalPlace& place = {});

}  // namespace viduvorori
