// The directory watcher on Linux: inotify, read by a thread of its own.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "app/dir_watcher.hpp"

namespace viduvorori {
namespace {

constexpr std::size_t kChannelCapacity = 10;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

WatcherError io_error(IoError io, std::vector<std::filesystem::path> paths = {}) {
  return WatcherError{std::move(io), std::move(paths)};
}

// Turns inotify records into the watcher's events. Keeps the last rename's first half, so
// that the second half (possibly in a later read) can be reported with both paths.
class EventTranslator {
 public:
  explicit EventTranslator(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The entry a record is about: the directory joined with its name, or the directory.
  std::filesystem::path path_of(const inotify_event& record) const {
    return record.len > 0 && record.name[0] != '\0' ? directory_ / record.name : directory_;
  }

  void translate(const inotify_event& record, std::vector<WatchResult>& out) {
    const bool is_dir = (record.mask & IN_ISDIR) != 0;
    const std::filesystem::path path = path_of(record);
    auto emit = [&](EventKind kind, std::optional<std::uint64_t> tracker = std::nullopt) {
      Event event{std::move(kind), {path}, tracker, std::nullopt, std::nullopt, std::nullopt, {}};
      out.emplace_back(std::move(event));
    };

    if (record.mask & IN_Q_OVERFLOW) {
      out.emplace_back(
          Event{OtherKind{}, {}, std::nullopt, EventFlag::Rescan, std::nullopt, std::nullopt, {}});
      return;
    }
    if (record.mask & IN_CREATE) emit(is_dir ? CreateKind::Folder : CreateKind::File);
    if (record.mask & IN_MODIFY) {
      emit(ModifyKind{.type = ModifyKind::Type::Data, .data = DataChange::Any});
    }
    if (record.mask & IN_ATTRIB) {
      emit(ModifyKind{.type = ModifyKind::Type::Metadata, .metadata = MetadataKind::Any});
    }
    if (record.mask & IN_CLOSE_WRITE) {
      emit(AccessKind{.type = AccessKind::Type::Close, .mode = AccessMode::Write});
    }
    if (record.mask & IN_MOVED_FROM) {
      emit(ModifyKind{.type = ModifyKind::Type::Name, .rename = RenameMode::From}, record.cookie);
      rename_from_ = {record.cookie, path};
    }
    if (record.mask & IN_MOVED_TO) {
      emit(ModifyKind{.type = ModifyKind::Type::Name, .rename = RenameMode::To}, record.cookie);
      if (rename_from_ && rename_from_->first == record.cookie) {
        Event both{ModifyKind{.type = ModifyKind::Type::Name, .rename = RenameMode::Both},
                   {std::move(rename_from_->second), path},
                   record.cookie,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   {}};
        out.emplace_back(std::move(both));
        rename_from_.reset();
      }
    }
    if (record.mask & IN_DELETE) emit(is_dir ? RemoveKind::Folder : RemoveKind::File);
    if (record.mask & IN_DELETE_SELF) emit(RemoveKind::Any);
    if (record.mask & IN_MOVE_SELF) {
      emit(ModifyKind{.type = ModifyKind::Type::Name, .rename = RenameMode::Any});
    }
  }

 private:
  std::filesystem::path directory_;
  std::optional<std::pair<std::uint32_t, std::filesystem::path>> rename_from_;
};

// Holds back what is reported about a file while a writer has it open: from its creation or
// first write until the writer closes it (IN_CLOSE_WRITE), when one event for the whole
// burst goes out: Create(File) for a new file, Modify(Data(Any)) for a rewritten one, each
// write in between folded into it. Other kinds of the burst (metadata, the close) follow it
// in their order. Whoever reacts to "created" or "modified" then finds the whole file, once,
// not the empty or half-written one the writer is still filling. Events of other entries pass
// meanwhile. A file that is created but never closed by a writer (a hard link, say) is let go
// after a quiet while, unless a writer still has it open.
class WriteHold {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuietWhile{2000};

  // Passes `events`, which one inotify record produced, on to `out` or holds them.
  void take(const inotify_event& record, const std::filesystem::path& path,
            std::vector<WatchResult>& events, std::vector<WatchResult>& out) {
    const bool is_dir = (record.mask & IN_ISDIR) != 0;
    if (record.mask & IN_Q_OVERFLOW) {
      release_all(out);
      move_all(events, out);
      return;
    }
    const auto held = held_.find(path);
    const bool starts_writing =
        !is_dir && ((record.mask & IN_MODIFY) ||
                    ((record.mask & IN_CREATE) && is_regular_file(path)));
    if (held == held_.end() && !starts_writing) {
      move_all(events, out);
      return;
    }
    if (held == held_.end()) {
      Entry& entry = held_[path];
      entry.events = std::move(events);
      entry.last_activity = Clock::now();
      return;
    }
    for (auto& result : events) {
      if (!is_data_change(result)) held->second.events.push_back(std::move(result));
    }
    events.clear();
    held->second.last_activity = Clock::now();
    if (record.mask & (IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM)) {
      move_all(held->second.events, out);
      held_.erase(held);
    }
  }

  // How long a poll may wait before quiet files are due; -1 when nothing is held.
  int poll_timeout_ms() const {
    if (held_.empty()) return -1;
    auto first = Clock::time_point::max();
    for (const auto& [path, entry] : held_) first = std::min(first, entry.last_activity);
    const auto due = first + kQuietWhile - Clock::now();
    return static_cast<int>(
        std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due).count()));
  }

  // Lets go what has been quiet for the while and has no writer any more.
  void release_quiet(std::vector<WatchResult>& out) {
    const auto now = Clock::now();
    for (auto it = held_.begin(); it != held_.end();) {
      if (now - it->second.last_activity < kQuietWhile) {
        ++it;
      } else if (has_writer(it->first)) {
        it->second.last_activity = now;
        ++it;
      } else {
        move_all(it->second.events, out);
        it = held_.erase(it);
      }
    }
  }

 private:
  struct Entry {
    std::vector<WatchResult> events;
    Clock::time_point last_activity;
  };

  static bool is_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() ==
           std::filesystem::file_type::regular;
  }
  // A write: folded into the event that opened the burst.
  static bool is_data_change(const WatchResult& result) {
    const auto* event = std::get_if<Event>(&result);
    const auto* modify = event ? std::get_if<ModifyKind>(&event->kind) : nullptr;
    return modify && modify->type == ModifyKind::Type::Data;
  }
  static void move_all(std::vector<WatchResult>& from, std::vector<WatchResult>& to) {
    for (auto& result : from) to.push_back(std::move(result));
    from.clear();
  }
  void release_all(std::vector<WatchResult>& out) {
    for (auto& [path, entry] : held_) move_all(entry.events, out);
    held_.clear();
  }

  std::map<std::filesystem::path, Entry> held_;
};

// Notes which file an event's entry names as it goes out: after its writer is done.
void identify(WatchResult& result) {
  auto* event = std::get_if<Event>(&result);
  if (event && !event->paths.empty()) event->identity = identify_file(event->paths.front());
}

class InotifyWatcher final : public DirWatcher {
 public:
  InotifyWatcher(Fd inotify, Fd stop_event, std::filesystem::path directory,
                 Sender<WatchResult> sender)
      : inotify_(std::move(inotify)), stop_event_(std::move(stop_event)) {
    thread_ = std::jthread([this, translator = EventTranslator(std::move(directory)),
                            sender = std::move(sender)](std::stop_token stop) mutable {
      run(stop, translator, sender);
    });
  }

  ~InotifyWatcher() override {
    thread_.request_stop();  // ends a hand-over that waits on a full channel
    const std::uint64_t one = 1;
    // The eventfd counter cannot overflow from one write; a failure would leave nothing to do.
    [[maybe_unused]] const auto written = ::write(stop_event_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  // Reads and hands over until stopped, until the receiver is gone, or until inotify fails.
  void run(std::stop_token stop, EventTranslator& translator, Sender<WatchResult>& sender) {
    alignas(inotify_event) char buffer[64 * 1024];
    std::vector<WatchResult> results;
    std::vector<WatchResult> record_events;
    WriteHold hold;
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, hold.poll_timeout_ms());
      if (ready < 0) {
        if (errno == EINTR) continue;
        sender.send(io_error(IoError::last_os_error()), stop);
        return;
      }
      if (fds[1].revents != 0) return;
      results.clear();
      if (ready == 0) {
        hold.release_quiet(results);
      } else {
        const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
        if (length < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          sender.send(io_error(IoError::last_os_error()), stop);
          return;
        }
        for (ssize_t offset = 0; offset < length;) {
          // The kernel pads each name so that the next record is aligned again.
          const auto* record = reinterpret_cast<const inotify_event*>(buffer + offset);
          record_events.clear();
          translator.translate(*record, record_events);
          hold.take(*record, translator.path_of(*record), record_events, results);
          offset += static_cast<ssize_t>(sizeof(inotify_event) + record->len);
        }
      }
      for (auto& result : results) identify(result);
      for (auto& result : results) {
        // False when stopped (the loop condition ends the thread) or when the receiver is
        // gone: then nobody reads any more, and the thread ends too.
        if (!sender.send(std::move(result), stop)) return;
      }
    }
  }

  Fd inotify_;
  Fd stop_event_;
  std::jthread thread_;  // last: started after, and joined before, the descriptors close
};

}  // namespace

std::expected<WatcherParts, WatcherError> create_watcher(const std::filesystem::path& directory) {
  auto [sender, receiver] = make_channel<WatchResult>(kChannelCapacity);

  Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify.get() < 0) return std::unexpected(io_error(IoError::last_os_error()));
  Fd stop_event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (stop_event.get() < 0) return std::unexpected(io_error(IoError::last_os_error()));

  if (::inotify_add_watch(inotify.get(), directory.c_str(), kWatchMask) < 0) {
    const int code = errno;
    if (code == ENOSPC) {
      return std::unexpected(WatcherError{WatcherError::MaxFilesWatch{}, {directory}});
    }
    return std::unexpected(io_error(IoError::from_os(code), {directory}));
  }

  return WatcherParts{std::make_unique<InotifyWatcher>(std::move(inotify), std::move(stop_event),
                                                       directory, std::move(sender)),
                      std::move(receiver)};
}

}  // namespace viduvorori
