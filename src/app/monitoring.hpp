#pragma once
// The monitoring loop: waits for the tray's quit command, for a request to end, for directory
// events, for the next retry and for labels to print again; logs each event by its kind and
// hands new GDT files to the file handling.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/retry_schedule.hpp"
#include "app/stop_signals.hpp"
#include "desktop/tray.hpp"
#include "gdt/gdt.hpp"
#include "watch/dir_watcher.hpp"

namespace viduvorori {

// Handles one GDT file to its end (the main task passes handle_gdt_file). `announced` is the
// identity a watcher event saw of the file, if any.
using HandleGdtFile = std::function<HandledGdtFile(const std::filesystem::path& path,
                                                   const std::optional<FileIdentity>& announced)>;

// A file that was handed to the handling, how that ended, and what it left at the path (see
// HandledGdtFile).
struct HandledFile {
  std::filesystem::path path;
  Outcome outcome;
  std::optional<FileIdentity> left = {};
};

// The file at `path`, and how its handling ended.
inline HandledFile handled_at(std::filesystem::path path, HandledGdtFile handled) {
  return HandledFile{std::move(path), handled.outcome, std::move(handled.left)};
}

// The first path for which is_gdt_file holds, as text; nullopt when there is none, or when
// that path is not valid Unicode.
std::optional<std::string> first_gdt_path(const std::vector<std::filesystem::path>& paths);

// Hands the first GDT path of the list to `handle`, if there is one. `announced` is the
// identity of the file the event saw.
std::optional<HandledFile> handle_event_paths(const std::vector<std::filesystem::path>& paths,
                                              const HandleGdtFile& handle,
                                              const std::optional<FileIdentity>& announced = {});

// Logs the event by its kind and handles it where it announces a new GDT file.
std::optional<HandledFile> classify_event(const Event& event, const HandleGdtFile& handle);

// Notes what a handling's outcome means for later: an order that got no sample number, one
// that stopped after its journaled sample, and a file another instance held, are tried again
// (`retry_wait`: the wait before the attempt that just ended, when it was a retry); a file
// still being written is handled once its writer is done; a file that must not be handled
// again by itself (a sample nobody can take up, a reply lost, a refusal, a done file that
// cannot be deleted) waits for the next start (a warn record says so), and is not taken up
// again while it is unchanged; anything else leaves nothing to do.
void follow_up(const HandledFile& handled, RetrySchedule& retries,
               std::optional<std::chrono::seconds> retry_wait = std::nullopt);

// How long after a file was found open for writing it is looked at again, should its writer's
// close go unreported.
inline constexpr std::chrono::seconds kWriterLook{5};

// follow_up of a file that another running instance held: it goes on the retry schedule
// (`retry_wait` as there), so that it is handled should that instance leave it.
void follow_up_busy(const std::filesystem::path& path, RetrySchedule& retries,
                    std::optional<std::chrono::seconds> retry_wait);

// follow_up of a file that a writer still had open: remembered for its writer's close, and
// looked at again kWriterLook later in any case (`look_wait`: the wait before the look that
// just found it still open; the next one waits twice as long, at most a minute).
void follow_up_writing(const std::filesystem::path& path, RetrySchedule& retries,
                       std::optional<std::chrono::seconds> look_wait = std::nullopt);

// Handles the file of an event that tells that a writer is done with a file remembered as
// being written (Access(Close(Write)); on Windows the change its watcher hands over once the
// writer is done); nullopt for any other event.
std::optional<HandledFile> handle_writer_done(const Event& event, const RetrySchedule& retries,
                                              const HandleGdtFile& handle);

// Takes a request to end if one has come, and logs its cause ("Normal exit (SIGTERM)").
bool stop_requested(Receiver<StopCause>& stops);

// What the loop waits on.
struct MonitoringInputs {
  Receiver<TrayMessage>& quit;
  Receiver<WatchResult>& events;
  Receiver<StopCause>& stops;  // never closed while the loop runs: the main task holds a sender
  // The labels the user chose to print again, each handed to `reprint` between two handlings;
  // null: none come.
  Receiver<ReprintRequest>* reprints = nullptr;
  std::function<void(const ReprintRequest&)> reprint = {};
};

// Whether `path` names an entry of its directory: true when it does, false when the directory
// was listed and the name is not in it. An error when the directory cannot be listed (it is
// missing, an unmounted share, or not readable): then nothing can be said of the file, and it
// is not to be taken for gone.
std::expected<bool, IoError> is_in_directory(const std::filesystem::path& path);

// Told that a GDT file is gone from its path (deleted or moved away by someone), as seen in a
// listing of its directory: whatever the program kept for it ends. Never told of a file whose
// directory could not be listed.
using FileGone = std::function<void(const std::filesystem::path& path)>;

// Hands every GDT file in `directory` to `handle`, as the start-up scan does, except the
// files that wait in `retries` (for their next attempt, or unchanged for the next start),
// and notes each outcome there. For an event with the flag Rescan: the watcher could not
// tell what changed. The files waiting in `retries` that a complete scan finds gone from the
// directory are forgotten and told to `gone`. Stops early when a request to end comes;
// returns whether one came.
bool rescan_directory(const std::filesystem::path& directory, RetrySchedule& retries,
                      const HandleGdtFile& handle, Receiver<StopCause>& stops,
                      const FileGone& gone = {});

// Runs until the quit command, a request to end, or until the quit or event channel is
// closed. A request to end is taken before any further event. `directory` is the watched
// one, scanned again when the watcher asks for it. A due retry whose directory cannot be
// listed stays on the schedule; one whose file the listing shows gone, and a file a removal or
// a rename took away, is told to `gone`.
void run_monitoring_loop(MonitoringInputs inputs, const std::filesystem::path& directory,
                         RetrySchedule& retries, const HandleGdtFile& handle,
                         const FileGone& gone = {});

}  // namespace viduvorori
