// The directory watcher on Windows: ReadDirectoryChangesW, overlapped, on a thread of its own.

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "support/scoped_handle_windows.hpp"
#include "support/thread_start.hpp"
#include "watch/dir_listing.hpp"
#include "watch/dir_poller.hpp"
#include "watch/dir_watcher.hpp"

namespace viduvorori {
namespace {

constexpr std::size_t kChannelCapacity = 10;
// 64 KiB: the largest buffer the system accepts for directories on network shares.
constexpr DWORD kBufferSize = 64 * 1024;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                                FILE_NOTIFY_CHANGE_SECURITY;

WatcherError io_error(IoError io, std::vector<std::filesystem::path> paths = {}) {
  return WatcherError{std::move(io), std::move(paths)};
}

Event event_of(EventKind kind, std::vector<std::filesystem::path> paths) {
  return Event{.kind = std::move(kind), .paths = std::move(paths)};
}

Event rescan_event(std::vector<std::filesystem::path> paths) {
  return Event{.kind = OtherKind{}, .paths = std::move(paths), .rescan = true};
}

// Opens `directory` for change notification; the handle, or the error of the opening.
std::expected<ScopedFileHandle, WatcherError> open_directory(
    const std::filesystem::path& directory) {
  ScopedFileHandle handle(
      ::CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!handle) return std::unexpected(io_error(IoError::last_os_error(), {directory}));
  return handle;
}

// The five kinds the system reports; nullopt for an action it does not document.
std::optional<EventKind> kind_of(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
      return CreateKind::Any;
    case FILE_ACTION_REMOVED:
      return RemoveKind::Any;
    case FILE_ACTION_MODIFIED:
      return ModifyKind{};
    case FILE_ACTION_RENAMED_OLD_NAME:
      return ModifyKind{.type = ModifyKind::Type::Name, .rename = RenameMode::From};
    case FILE_ACTION_RENAMED_NEW_NAME:
      return ModifyKind{.type = ModifyKind::Type::Name, .rename = RenameMode::To};
    default:
      return std::nullopt;
  }
}

// Whether `directory` lies on a network drive (a UNC path, or a drive letter the system
// reports as remote), whose notification misses what other machines write there, and misses
// everything while the connection is down without a word.
bool on_network_drive(const std::filesystem::path& directory) {
  const std::wstring& text = directory.native();
  const bool device_path = text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\");
  if (text.starts_with(L"\\\\") && !device_path) return true;
  if (text.starts_with(L"\\\\?\\UNC\\")) return true;
  // A mapped drive letter: its own type (the volume of a path may lie behind a link).
  if (text.size() >= 2 && text[1] == L':') {
    const std::wstring drive = text.substr(0, 2) + L"\\";
    if (::GetDriveTypeW(drive.c_str()) == DRIVE_REMOTE) return true;
  }
  std::wstring root(MAX_PATH + 1, L'\0');
  if (!::GetVolumePathNameW(text.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    return false;
  }
  return ::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
}

// The current time in the units of a file's write time (FILETIME ticks).
std::int64_t now_in_file_time() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                   now.dwLowDateTime);
}

bool names_directory(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Holds back what is reported about a file while a writer has it open: the system reports
// a file as added when it is created, before the writer has written anything, and it has
// no notification for the writer's closing. So a file added or written to while another
// handle may write to it is held, and tested again before the next changes are passed on
// and every kProbeInterval, until no writer has it open any more; then its events go out
// in their order. Whoever reacts to "created" or "modified" finds the whole file, not the
// empty or half-written one the writer is still filling. The writes of one held burst go out
// as one Modify(Any): a file written in many pieces is one change. Events of other entries
// pass meanwhile.
class WriteHold {
 public:
  static constexpr DWORD kProbeInterval = 50;  // milliseconds

  // Passes `event` on to `out` or holds it.
  void take(Event event, std::vector<WatchResult>& out) {
    const std::filesystem::path path =
        event.paths.empty() ? std::filesystem::path() : event.paths[0];
    const auto* modify = std::get_if<ModifyKind>(&event.kind);
    const auto held = held_.find(path);
    if (held != held_.end()) {
      const bool gone = std::holds_alternative<RemoveKind>(event.kind) ||
                        (modify && modify->type == ModifyKind::Type::Name);
      if (is_write(event) && is_write(held->second.back())) return;
      held->second.push_back(std::move(event));
      if (gone) {
        move_all(held->second, out);
        held_.erase(held);
      }
      return;
    }
    const bool written = std::holds_alternative<CreateKind>(event.kind) ||
                         (modify && modify->type == ModifyKind::Type::Any);
    if (written && !names_directory(path) && has_writer(path)) {
      held_[path].push_back(std::move(event));
      return;
    }
    out.emplace_back(std::move(event));
  }

  // Lets go the files no writer has open any more.
  void release_done(std::vector<WatchResult>& out) {
    for (auto it = held_.begin(); it != held_.end();) {
      if (has_writer(it->first)) {
        ++it;
        continue;
      }
      move_all(it->second, out);
      it = held_.erase(it);
    }
  }

  // Lets go everything, before an overflow or an error is reported.
  void release_all(std::vector<WatchResult>& out) {
    for (auto& [path, events] : held_) move_all(events, out);
    held_.clear();
  }

  // How long to wait for the next change before testing the held files again.
  DWORD wait_ms() const { return held_.empty() ? INFINITE : kProbeInterval; }

 private:
  static bool is_write(const Event& event) {
    const auto* modify = std::get_if<ModifyKind>(&event.kind);
    return modify && modify->type == ModifyKind::Type::Any;
  }

  static void move_all(std::vector<Event>& from, std::vector<WatchResult>& to) {
    for (auto& event : from) to.emplace_back(std::move(event));
    from.clear();
  }

  std::map<std::filesystem::path, std::vector<Event>> held_;
};

class ReadDirectoryWatcher final : public DirWatcher {
 public:
  ReadDirectoryWatcher(ScopedFileHandle directory_handle, ScopedKernelHandle io_event,
                       ScopedKernelHandle stop_event, std::filesystem::path directory,
                       const WatcherOptions& options)
      : directory_handle_(std::move(directory_handle)),
        io_event_(std::move(io_event)),
        stop_event_(std::move(stop_event)),
        directory_(std::move(directory)),
        reregister_ms_(static_cast<DWORD>(options.reregister_interval.count())),
        remote_(options.is_remote ? options.is_remote(directory_) : on_network_drive(directory_)),
        started_(now_in_file_time()),
        poller_(directory_, options.listing_interval),
        buffer_(kBufferSize / sizeof(DWORD)) {}

  // Starts the thread and waits until the first read is queued: changes made before that
  // would not be reported. The error of that first read is the registration's error.
  std::optional<WatcherError> start(Sender<WatchResult> sender) {
    hand_over_stop_.emplace(sender);
    return start_and_await<WatcherError>(
        thread_, [this, sender = std::move(sender)](StartReport<WatcherError>& queued) mutable {
          run(sender, queued);
        });
  }

  ~ReadDirectoryWatcher() override {
    if (!thread_.joinable()) return;
    hand_over_stop_->request();  // ends a hand-over that waits on a full channel
    ::SetEvent(stop_event_.get());
    thread_.join();
  }

 private:
  bool queue_read() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = io_event_.get();
    const BOOL queued =
        ::ReadDirectoryChangesW(directory_handle_.get(), buffer_.data(), kBufferSize, FALSE,
                                kNotifyFilter, nullptr, &overlapped_, nullptr);
    read_pending_ = queued != FALSE;
    return read_pending_;
  }

  // Waits until a pending read is over, so that the buffer is no longer written to.
  void cancel_read() {
    if (!read_pending_) return;
    ::CancelIoEx(directory_handle_.get(), &overlapped_);
    DWORD ignored = 0;
    ::GetOverlappedResult(directory_handle_.get(), &overlapped_, &ignored, TRUE);
    read_pending_ = false;
  }

  // The directory cannot be read any more (removed, say): its handle is closed, so that the
  // system can let the directory go and a new one take its place.
  void lose_directory() {
    cancel_read();
    directory_handle_.reset();
    poller_.stop();
  }

  // Opens the directory again and queues the first read; false while that fails.
  bool register_again() {
    auto handle = open_directory(directory_);
    if (!handle) return false;
    directory_handle_ = std::move(*handle);
    if (queue_read()) return true;
    directory_handle_.reset();
    return false;
  }

  // What the notification reported is no news to the listing.
  void note_for_listing(DWORD action, const std::filesystem::path& name) {
    if (action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME) {
      poller_.note_reported(name);
    } else if (action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME) {
      poller_.note_gone(name);
    }
  }

  // On a network drive: the files there now are not new (they are the start-up scan's or the
  // rescan's), and the directory is listed from now on.
  void start_listing() {
    if (remote_) poller_.start();
  }

  // How long to wait for the next change: until the held files are tested again, or until the
  // next listing.
  DWORD wait_ms(const WriteHold& hold) const {
    const DWORD wait = hold.wait_ms();
    const auto listing = poller_.until_due();
    if (!listing) return wait;
    return std::min(wait, static_cast<DWORD>(listing->count()));
  }

  // Passes the events of a completed read of `length` bytes through `hold` to `out`.
  void translate(DWORD length, WriteHold& hold, std::vector<WatchResult>& out) {
    constexpr std::size_t kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    const auto* bytes = reinterpret_cast<const std::byte*>(buffer_.data());
    std::size_t offset = 0;
    while (offset + kHeader <= length) {
      const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytes + offset);
      if (offset + kHeader + record->FileNameLength > length) break;
      if (auto kind = kind_of(record->Action)) {
        const std::wstring name(record->FileName, record->FileNameLength / sizeof(WCHAR));
        note_for_listing(record->Action, name);
        hold.take(event_of(std::move(*kind), {directory_ / name}), out);
      }
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }

  // Notes which file an event's entry names as it goes out: after its writer is done. A
  // change whose file now has another size or write time than when it was last seen (or,
  // never seen, was written since the watch began) changed the data: it goes out as
  // Modify(Data(Any)), as a rewrite does on Linux. A change of attributes alone stays
  // Modify(Any).
  void identify(WatchResult& result) {
    auto* event = std::get_if<Event>(&result);
    if (!event || event->paths.empty()) return;
    const std::filesystem::path& path = event->paths.front();
    event->identity = identify_file(path);
    const auto* modify = std::get_if<ModifyKind>(&event->kind);
    if (std::holds_alternative<RemoveKind>(event->kind) ||
        (modify && modify->type == ModifyKind::Type::Name && modify->rename == RenameMode::From)) {
      last_seen_.erase(path);
      return;
    }
    if (!event->identity) return;
    if (modify && modify->type == ModifyKind::Type::Any && !names_directory(path)) {
      const auto known = last_seen_.find(path);
      const bool data_changed = known == last_seen_.end()
                                    ? event->identity->modified >= started_
                                    : (known->second.size != event->identity->size ||
                                       known->second.modified != event->identity->modified);
      if (data_changed) event->kind = ModifyKind{.type = ModifyKind::Type::Data};
    }
    last_seen_.insert_or_assign(path, *event->identity);
  }

  // False when stopped or when the receiver is gone: then nobody reads any more.
  bool hand_over(std::vector<WatchResult>& results, Sender<WatchResult>& sender,
                 const SendStop<WatchResult>& stop) {
    for (auto& result : results) identify(result);
    for (auto& result : results) {
      if (!sender.send(std::move(result), stop)) return false;
    }
    return true;
  }

  void run(Sender<WatchResult>& sender, StartReport<WatcherError>& queued) {
    const SendStop<WatchResult>& stop = *hand_over_stop_;
    if (!queue_read()) {
      queued.failed(io_error(IoError::last_os_error(), {directory_}));
      return;
    }
    queued.started();
    start_listing();

    std::vector<WatchResult> results;
    WriteHold hold;
    while (!stop.requested()) {
      if (!directory_handle_) {
        // Registered again every so often, quietly: the loss was reported.
        if (::WaitForSingleObject(stop_event_.get(), reregister_ms_) != WAIT_TIMEOUT) break;
        if (!register_again()) continue;
        // What changed meanwhile was not seen: the receiver has to look for itself.
        results.clear();
        results.emplace_back(rescan_event({directory_}));
        start_listing();
        if (!hand_over(results, sender, stop)) break;
        continue;
      }
      const HANDLE waits[] = {io_event_.get(), stop_event_.get()};
      const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, wait_ms(hold));
      results.clear();
      if (woken == WAIT_TIMEOUT) {
        hold.release_done(results);
        poller_.list_if_due(results);
        if (!hand_over(results, sender, stop)) break;
        continue;
      }
      if (woken != WAIT_OBJECT_0) break;  // stopped (or the wait itself failed)

      DWORD length = 0;
      const BOOL done =
          ::GetOverlappedResult(directory_handle_.get(), &overlapped_, &length, FALSE);
      const DWORD code = done ? ERROR_SUCCESS : ::GetLastError();
      read_pending_ = false;
      const bool overflow = code == ERROR_NOTIFY_ENUM_DIR || (done && length == 0);
      if (overflow) {
        // More changed than the system's buffer held: the receiver has to look for itself.
        hold.release_all(results);
        results.emplace_back(rescan_event({}));
      } else if (!done) {
        hold.release_all(results);
        results.emplace_back(io_error(IoError::from_os(static_cast<int>(code)), {directory_}));
      } else {
        // Files whose writers are done go out before what happened after them.
        hold.release_done(results);
        translate(length, hold, results);
      }
      // Queue the next read before the hand-over, which may wait, so that no change is missed.
      if (done || overflow) {
        if (!queue_read()) {
          hold.release_all(results);
          results.emplace_back(io_error(IoError::last_os_error(), {directory_}));
          lose_directory();
        }
      } else {
        lose_directory();
      }
      if (directory_handle_) poller_.list_if_due(results);
      if (!hand_over(results, sender, stop)) break;
    }
    cancel_read();
  }

  ScopedFileHandle directory_handle_;  // owns nothing while the directory is lost
  ScopedKernelHandle io_event_;
  ScopedKernelHandle stop_event_;
  std::filesystem::path directory_;
  DWORD reregister_ms_;
  bool remote_;             // on a network drive: also listed
  std::int64_t started_;    // when the watch began, in FILETIME ticks
  DirectoryPoller poller_;  // started on a network drive, while registered
  std::map<std::filesystem::path, FileIdentity> last_seen_;  // each entry as last handed over
  std::vector<DWORD> buffer_;  // DWORD-aligned, as the system requires
  OVERLAPPED overlapped_{};
  bool read_pending_ = false;
  std::optional<SendStop<WatchResult>> hand_over_stop_;  // made with the thread
  std::thread thread_;  // last: started after, and joined before, the members above go
};

}  // namespace

std::expected<WatcherParts, WatcherError> create_watcher(const std::filesystem::path& directory,
                                                         WatcherOptions options) {
  auto [sender, receiver] = make_channel<WatchResult>(kChannelCapacity);

  ScopedKernelHandle io_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io_event) return std::unexpected(io_error(IoError::last_os_error()));
  ScopedKernelHandle stop_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_event) return std::unexpected(io_error(IoError::last_os_error()));

  auto directory_handle = open_directory(directory);
  if (!directory_handle) return std::unexpected(std::move(directory_handle.error()));

  auto watcher = std::make_unique<ReadDirectoryWatcher>(
      std::move(*directory_handle), std::move(io_event), std::move(stop_event), directory, options);
  if (auto failure = watcher->start(std::move(sender))) return std::unexpected(std::move(*failure));
  return WatcherParts{std::move(watcher), std::move(receiver)};
}

}  // namespace viduvorori
