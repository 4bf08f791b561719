#include "app/monitoring.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/path_text.hpp"
#include "watch/gdt_path.hpp"

namespace viduvorori {
namespace {

// Whether `path` still names the unchanged file that waits for the next start. The file is
// looked at only when one waits under that name.
bool kept_unchanged(const RetrySchedule& retries, const std::filesystem::path& path) {
  return retries.keeps(path) && retries.kept(path, identify_file(path));
}

// The first GDT path of the list, as the watcher gave it: a name that is no Unicode text is a
// file all the same.
std::vector<std::filesystem::path>::const_iterator find_gdt_path(
    const std::vector<std::filesystem::path>& paths) {
  return std::find_if(paths.begin(), paths.end(),
                      [](const auto& path) { return is_gdt_file(path); });
}

bool has_gdt_path(const std::vector<std::filesystem::path>& paths) {
  return std::any_of(paths.begin(), paths.end(),
                     [](const auto& path) { return is_gdt_file(path); });
}

// Whether the path's metadata can be read, following a symbolic link.
bool exists_on_disk(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

std::optional<HandledFile> classify_create(CreateKind kind, const Event& event,
                                           const HandleGdtFile& handle) {
  const bool file_or_any = kind == CreateKind::File || kind == CreateKind::Any;
  if (!file_or_any || !has_gdt_path(event.paths)) {
    log_debug("Create: {}", dbg(event));
    return std::nullopt;
  }
  if (kind == CreateKind::File) {
    log_info("GDT file created! {}", dbg(event));
  } else {
    log_info("GDT file created on Windows! {}", dbg(event));
  }
  return handle_event_paths(event.paths, handle, event.identity);
}

std::optional<HandledFile> classify_modify(const ModifyKind& kind, const Event& event,
                                           const HandleGdtFile& handle) {
  if (!has_gdt_path(event.paths)) {
    log_debug("Modify on non-GDT file: {}", dbg(event));
    return std::nullopt;
  }
  if (kind.type == ModifyKind::Type::Data) {
    log_info("Modified GDT file! {}", dbg(event));
    return handle_event_paths(event.paths, handle, event.identity);
  }
  if (kind.type == ModifyKind::Type::Name && kind.rename == RenameMode::To) {
    log_info("Renamed to GDT file! {}", dbg(event));
    return handle_event_paths(event.paths, handle, event.identity);
  }
  if (kind.type == ModifyKind::Type::Name && kind.rename == RenameMode::Any) {
    // A rename reported without its direction: whether the file is still there tells.
    const auto first = find_gdt_path(event.paths);
    if (first == event.paths.end()) {
      log_debug("Not a GDT file: {}", dbg(event));
    } else if (exists_on_disk(*first)) {
      log_info("Renamed to GDT file on MacOS: {}", dbg(event));
      return handle_event_paths(event.paths, handle, event.identity);
    } else {
      log_debug("Move away? {}", dbg(event));
    }
    return std::nullopt;
  }
  log_debug("Modify: {}", dbg(event));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_gdt_path(const std::vector<std::filesystem::path>& paths) {
  const auto found =
      std::find_if(paths.begin(), paths.end(), [](const auto& path) { return is_gdt_file(path); });
  if (found == paths.end()) return std::nullopt;
  return path_text(*found);
}

std::optional<HandledFile> handle_event_paths(const std::vector<std::filesystem::path>& paths,
                                              const HandleGdtFile& handle,
                                              const std::optional<FileIdentity>& announced) {
  const auto found = find_gdt_path(paths);
  if (found == paths.end()) return std::nullopt;
  std::filesystem::path path = *found;
  // The identity the watcher saw belongs to the event's first path.
  const bool first_is_gdt = found == paths.begin();
  HandledGdtFile handled = handle(path, first_is_gdt ? announced : std::nullopt);
  return handled_at(std::move(path), std::move(handled));
}

std::optional<HandledFile> classify_event(const Event& event, const HandleGdtFile& handle) {
  if (const auto* create = std::get_if<CreateKind>(&event.kind)) {
    return classify_create(*create, event, handle);
  }
  if (const auto* modify = std::get_if<ModifyKind>(&event.kind)) {
    return classify_modify(*modify, event, handle);
  }
  log_debug("GDT watch: {}", dbg(event));
  return std::nullopt;
}

namespace {

// The file is not taken up again before the next start, unless it changes (from the file the
// handling left); a warn record says why.
void keep_until_restart(const HandledFile& handled, RetrySchedule& retries, std::string_view why) {
  retries.keep_until_restart(handled.path, handled.left);
  log_warn("{} waits for the next start: {}", dbg(path_text(handled.path)), why);
}

}  // namespace

void follow_up(const HandledFile& handled, RetrySchedule& retries,
               std::optional<std::chrono::seconds> retry_wait) {
  switch (handled.outcome) {
    case Outcome::Retry: {
      const auto wait = retries.schedule(handled.path, retry_wait, RetrySchedule::Clock::now());
      log_info("No sample number for {} yet: trying again in {} s", dbg(path_text(handled.path)),
               wait.count());
      return;
    }
    case Outcome::Resume: {
      const auto wait = retries.schedule(handled.path, retry_wait, RetrySchedule::Clock::now());
      log_info(
          "The order of {} stopped after the lab service issued its sample: it goes on from "
          "there in {} s, without a new sample",
          dbg(path_text(handled.path)), wait.count());
      return;
    }
    case Outcome::Kept:
      return keep_until_restart(handled, retries,
                                "the lab service already issued a sample for its order, and "
                                "asking again would order a second one");
    case Outcome::Uncertain:
      return keep_until_restart(handled, retries,
                                "the lab service may have issued a sample for it that no reply "
                                "told of (see the lab's portal), and asking again could order a "
                                "second one");
    case Outcome::Refused:
      return keep_until_restart(
          handled, retries,
          "the lab service refused its order as it stands, and would refuse it again");
    case Outcome::Undeletable:
      retries.keep_until_restart(handled.path, handled.left);
      log_warn(
          "{} is done but could not be deleted: it is not ordered again while it stays as it is",
          dbg(path_text(handled.path)));
      return;
    case Outcome::Finished:
      retries.forget(handled.path);
      return;
    case Outcome::Skipped:
      // A newer file took the path: its own event brings it.
      return;
    case Outcome::Busy:
      follow_up_busy(handled.path, retries, retry_wait);
      return;
    case Outcome::Writing:
      follow_up_writing(handled.path, retries, retry_wait);
      return;
    // Where an order or a file fell short: a handling ends with one of the outcomes above.
    case Outcome::Unreadable:
    case Outcome::LabService:
    case Outcome::LabelNotStored:
    case Outcome::PrintNotStarted:
    case Outcome::LabelMissing:
    case Outcome::PrintFailed:
    case Outcome::PrintStillRunning:
    case Outcome::JournalUnusable:
      return;
  }
}

void follow_up_busy(const std::filesystem::path& path, RetrySchedule& retries,
                    std::optional<std::chrono::seconds> retry_wait) {
  // The other instance may give the file up (its order failed): then it is this one's.
  const auto wait = retries.schedule(path, retry_wait, RetrySchedule::Clock::now());
  log_debug("{} is looked at again in {} s, in case the other instance leaves it",
            dbg(path_text(path)), wait.count());
}

void follow_up_writing(const std::filesystem::path& path, RetrySchedule& retries,
                       std::optional<std::chrono::seconds> look_wait) {
  // The close of its writer brings it up; a writer whose close goes unreported (on another
  // machine, say) is caught by a look a little later, and less often while it keeps the file.
  constexpr std::chrono::seconds kLongestLook{60};
  retries.note_being_written(path);
  retries.look_again(path, look_wait ? std::min(kLongestLook, *look_wait * 2) : kWriterLook,
                     RetrySchedule::Clock::now());
}

std::optional<HandledFile> handle_writer_done(const Event& event, const RetrySchedule& retries,
                                              const HandleGdtFile& handle) {
  if (event.paths.empty() || !retries.is_being_written(event.paths.front())) return std::nullopt;
  const auto* modify = std::get_if<ModifyKind>(&event.kind);
  const bool closed_written = std::holds_alternative<CloseWriteKind>(event.kind);
  // Windows has no close notice: its watcher hands over a change once the writer is done.
  const bool released = modify && modify->type == ModifyKind::Type::Any;
  if (!closed_written && !released) return std::nullopt;
  log_info("GDT file {} was being written, and its writer is done: {}",
           dbg(path_text(event.paths.front())), dbg(event));
  return handle_event_paths(event.paths, handle, event.identity);
}

namespace {

// The retries whose time has come; a file that is gone meanwhile is not tried.
void run_due_retries(RetrySchedule& retries, const HandleGdtFile& handle, const FileGone& gone) {
  for (auto& due : retries.take_due(RetrySchedule::Clock::now())) {
    std::error_code error;
    if (!std::filesystem::exists(due.path, error)) {
      log_debug("No retry for {}: the file is gone", dbg(path_text(due.path)));
      if (gone) gone(due.path);
      continue;
    }
    log_info("Trying {} again", dbg(path_text(due.path)));
    HandledGdtFile handled = handle(due.path, std::nullopt);
    follow_up(handled_at(std::move(due.path), std::move(handled)), retries, due.waited);
  }
}

}  // namespace

bool stop_requested(Receiver<StopCause>& stops) {
  std::optional<StopCause> cause;
  if (stops.try_receive(cause) != Receiver<StopCause>::Poll::Value) return false;
  log_info("Normal exit ({})", stop_cause_text(*cause));
  return true;
}

bool rescan_directory(const std::filesystem::path& directory, RetrySchedule& retries,
                      const HandleGdtFile& handle, Receiver<StopCause>& stops) {
  log_info("Checking {} for GDT files the watch did not report", dbg(path_text(directory)));
  bool stopped = false;
  const auto scanned = scan_existing_files(directory, [&](const std::filesystem::path& path) {
    if (retries.scheduled(path) || kept_unchanged(retries, path)) {
      log_debug("{} waits: not handled again now", dbg(path_text(path)));
      return ScanStep::Next;
    }
    follow_up(handled_at(path, handle(path, std::nullopt)), retries);
    stopped = stop_requested(stops);
    return stopped ? ScanStep::Stop : ScanStep::Next;
  });
  if (!scanned) log_warn("Cannot check for GDT files: {}", dbg(scanned.error()));
  return stopped;
}

namespace {

// A GDT file that a removal or a rename took away: whatever waited for it ends.
void note_if_gone(const Event& event, RetrySchedule& retries, const FileGone& gone) {
  const auto* modify = std::get_if<ModifyKind>(&event.kind);
  const bool taken_away =
      std::holds_alternative<RemoveKind>(event.kind) ||
      (modify != nullptr && modify->type == ModifyKind::Type::Name &&
       (modify->rename == RenameMode::From || modify->rename == RenameMode::Any));
  if (!taken_away) return;
  for (const auto& path : event.paths) {
    std::error_code error;
    if (!is_gdt_file(path) || std::filesystem::exists(path, error) || error) continue;
    retries.forget(path);
    if (gone) gone(path);
  }
}

}  // namespace

void run_monitoring_loop(MonitoringInputs inputs, const std::filesystem::path& directory,
                         RetrySchedule& retries, const HandleGdtFile& handle,
                         const FileGone& gone) {
  // A file that waits for the next start can be announced again unchanged (by the scan
  // after a lost watch, say): it is not ordered a second time.
  const HandleGdtFile handle_unless_kept = [&](const std::filesystem::path& path,
                                               const std::optional<FileIdentity>& announced) {
    if (kept_unchanged(retries, path)) {
      log_debug("{} waits for the next start", dbg(path_text(path)));
      return HandledGdtFile{Outcome::Skipped};
    }
    return handle(path, announced);
  };
  // Without reprints the loop waits on a channel that never delivers.
  auto [no_reprint_sender, no_reprints] = make_channel<ReprintRequest>(1);
  Receiver<ReprintRequest>& reprints = inputs.reprints ? *inputs.reprints : no_reprints;
  for (;;) {
    if (stop_requested(inputs.stops)) return;
    auto selected =
        select_until(retries.next_due(), inputs.quit, inputs.events, inputs.stops, reprints);
    if (!selected) {
      run_due_retries(retries, handle, gone);
      continue;
    }
    if (selected->index() == 0) {
      const auto& message = std::get<0>(*selected);
      if (message) {
        log_info("Normal exit (tray)");
      } else {
        log_warn("on rx_tray: {}", dbg(message));
      }
      return;
    }
    if (selected->index() == 2) {
      const auto& cause = std::get<2>(*selected);
      if (cause) log_info("Normal exit ({})", stop_cause_text(*cause));
      return;
    }
    if (selected->index() == 3) {
      const auto& request = std::get<3>(*selected);
      if (!request) {
        log_warn("Reprint channel ended");
        return;
      }
      if (inputs.reprint) inputs.reprint(*request);
      continue;
    }
    const auto& result = std::get<1>(*selected);
    if (!result) {
      log_warn("Notify events channel ended");
      return;
    }
    if (const auto* error = std::get_if<WatcherError>(&*result)) {
      log_warn("watch error: {}", dbg(*error));
      continue;
    }
    // A request to end that came with the event wins: no new file is taken.
    if (stop_requested(inputs.stops)) return;
    const Event& event = std::get<Event>(*result);
    auto handled = handle_writer_done(event, retries, handle_unless_kept);
    if (!handled) handled = classify_event(event, handle_unless_kept);
    if (handled) follow_up(*handled, retries);
    note_if_gone(event, retries, gone);
    // The scan leaves out the kept files itself.
    if (event.rescan && rescan_directory(directory, retries, handle, inputs.stops)) {
      return;
    }
  }
}

}  // namespace viduvorori
