// The directory watcher on Windows: ReadDirectoryChangesW, overlapped, on a thread of its own.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dir_watcher.hpp"

namespace viduvorori {
namespace {

constexpr std::size_t kChannelCapacity = 10;
// 64 KiB: the largest buffer the system accepts for directories on network shares.
constexpr DWORD kBufferSize = 64 * 1024;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                                FILE_NOTIFY_CHANGE_SECURITY;

// Owns one kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Handle() {
    if (handle_) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

WatcherError io_error(IoError io, std::vector<std::filesystem::path> paths = {}) {
  return WatcherError{std::move(io), std::move(paths)};
}

Event event_of(EventKind kind, std::vector<std::filesystem::path> paths,
               std::optional<EventFlag> flag = std::nullopt) {
  return Event{std::move(kind), std::move(paths), std::nullopt, flag, std::nullopt, std::nullopt};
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

class ReadDirectoryWatcher final : public DirWatcher {
 public:
  ReadDirectoryWatcher(Handle directory_handle, Handle io_event, Handle stop_event,
                       std::filesystem::path directory)
      : directory_handle_(std::move(directory_handle)),
        io_event_(std::move(io_event)),
        stop_event_(std::move(stop_event)),
        directory_(std::move(directory)),
        buffer_(kBufferSize / sizeof(DWORD)) {}

  // Starts the thread and waits until the first read is queued: changes made before that
  // would not be reported. The error of that first read is the registration's error.
  std::optional<WatcherError> start(Sender<WatchResult> sender) {
    std::promise<std::optional<WatcherError>> queued;
    auto outcome = queued.get_future();
    thread_ = std::jthread([this, sender = std::move(sender), queued = std::move(queued)](
                               std::stop_token stop) mutable { run(stop, sender, queued); });
    auto failure = outcome.get();
    if (failure) thread_.join();
    return failure;
  }

  ~ReadDirectoryWatcher() override {
    if (!thread_.joinable()) return;
    thread_.request_stop();  // ends a hand-over that waits on a full channel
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

  // Appends the events of a completed read of `length` bytes.
  void translate(DWORD length, std::vector<WatchResult>& out) const {
    constexpr std::size_t kHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    const auto* bytes = reinterpret_cast<const std::byte*>(buffer_.data());
    std::size_t offset = 0;
    while (offset + kHeader <= length) {
      const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytes + offset);
      if (offset + kHeader + record->FileNameLength > length) break;
      if (auto kind = kind_of(record->Action)) {
        const std::wstring name(record->FileName, record->FileNameLength / sizeof(WCHAR));
        out.emplace_back(event_of(std::move(*kind), {directory_ / name}));
      }
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }

  void run(std::stop_token stop, Sender<WatchResult>& sender,
           std::promise<std::optional<WatcherError>>& queued) {
    if (!queue_read()) {
      queued.set_value(io_error(IoError::last_os_error(), {directory_}));
      return;
    }
    queued.set_value(std::nullopt);

    std::vector<WatchResult> results;
    while (!stop.stop_requested()) {
      const HANDLE waits[] = {io_event_.get(), stop_event_.get()};
      const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (woken != WAIT_OBJECT_0) break;  // stopped (or the wait itself failed)

      DWORD length = 0;
      const BOOL done =
          ::GetOverlappedResult(directory_handle_.get(), &overlapped_, &length, FALSE);
      const DWORD code = done ? ERROR_SUCCESS : ::GetLastError();
      read_pending_ = false;
      results.clear();
      const bool overflow = code == ERROR_NOTIFY_ENUM_DIR || (done && length == 0);
      if (overflow) {
        // More changed than the system's buffer held: the receiver has to look for itself.
        results.emplace_back(event_of(OtherKind{}, {}, EventFlag::Rescan));
      } else if (!done) {
        results.emplace_back(io_error(IoError::from_os(static_cast<int>(code)), {directory_}));
      } else {
        translate(length, results);
      }
      // Queue the next read before the hand-over, which may wait, so that no change is missed.
      bool reading = false;
      if (done || overflow) {
        reading = queue_read();
        if (!reading) results.emplace_back(io_error(IoError::last_os_error(), {directory_}));
      }
      for (auto& result : results) {
        // False when stopped or when the receiver is gone: then nobody reads any more.
        if (!sender.send(std::move(result), stop)) {
          cancel_read();
          return;
        }
      }
      if (!reading) {
        // The directory cannot be read any more (removed, for example): the error is
        // reported, and the watcher stays quiet until it is stopped.
        ::WaitForSingleObject(stop_event_.get(), INFINITE);
        return;
      }
    }
    cancel_read();
  }

  Handle directory_handle_;
  Handle io_event_;
  Handle stop_event_;
  std::filesystem::path directory_;
  std::vector<DWORD> buffer_;  // DWORD-aligned, as the system requires
  OVERLAPPED overlapped_{};
  bool read_pending_ = false;
  std::jthread thread_;  // last: started after, and joined before, the members above go
};

}  // namespace

std::expected<WatcherParts, WatcherError> create_watcher(const std::filesystem::path& directory) {
  auto [sender, receiver] = make_channel<WatchResult>(kChannelCapacity);

  Handle io_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io_event) return std::unexpected(io_error(IoError::last_os_error()));
  Handle stop_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_event) return std::unexpected(io_error(IoError::last_os_error()));

  Handle directory_handle(
      ::CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!directory_handle) return std::unexpected(io_error(IoError::last_os_error(), {directory}));

  auto watcher = std::make_unique<ReadDirectoryWatcher>(
      std::move(directory_handle), std::move(io_event), std::move(stop_event), directory);
  if (auto failure = watcher->start(std::move(sender))) return std::unexpected(std::move(*failure));
  return WatcherParts{std::move(watcher), std::move(receiver)};
}

}  // namespace viduvorori
