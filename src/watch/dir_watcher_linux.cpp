// The directory watcher on Linux: inotify, read by a thread of its own.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "support/scoped_fd_posix.hpp"
#include "watch/dir_listing.hpp"
#include "watch/dir_poller.hpp"
#include "watch/dir_watcher.hpp"

namespace viduvorori {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChannelCapacity = 10;
// How long after an entry's removal the directory is looked at again.
constexpr std::chrono::milliseconds kRecheckAfterRemoval{200};

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF;
// The directory's watch is over: it was removed, moved away (the watch would follow it), or
// its file system unmounted; IN_IGNORED ends every watch.
constexpr std::uint32_t kWatchLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

WatcherError io_error(IoError io, std::vector<std::filesystem::path> paths = {}) {
  return WatcherError{std::move(io), std::move(paths)};
}

// Registers `directory` with inotify; the watch descriptor, or the registration's error.
std::expected<int, WatcherError> add_watch(int inotify, const std::filesystem::path& directory) {
  const int watch = ::inotify_add_watch(inotify, directory.c_str(), kWatchMask);
  if (watch >= 0) return watch;
  const int code = errno;
  if (code == ENOSPC)
    return std::unexpected(WatcherError{WatcherError::MaxFilesWatch{}, {directory}});
  return std::unexpected(io_error(IoError::from_os(code), {directory}));
}

// Whether `directory` lies on a network file system (by the file system's magic number), where
// inotify reports only what this machine does. FUSE counts: sshfs and its kind are mostly
// remote, and a local FUSE file system only pays for a listing now and then.
bool on_network_file_system(const std::filesystem::path& directory) {
  struct statfs info {};
  if (::statfs(directory.c_str(), &info) != 0) return false;
  switch (static_cast<std::uint32_t>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x564C:      // NCP
    case 0x73757245:  // Coda
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x01021997:  // 9P (virtual machine shares)
    case 0x00C36400:  // Ceph
    case 0x0BD00BD0:  // Lustre
    case 0x20030528:  // OrangeFS
    case 0x65735546:  // FUSE
      return true;
    default:
      return false;
  }
}

Event rescan_event(std::vector<std::filesystem::path> paths) {
  return Event{.kind = OtherKind{}, .paths = std::move(paths), .rescan = true};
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
      out.emplace_back(Event{.kind = std::move(kind), .paths = {path}, .tracker = tracker});
    };

    if (record.mask & IN_Q_OVERFLOW) {
      out.emplace_back(rescan_event({}));
      return;
    }
    if (record.mask & IN_CREATE) emit(is_dir ? CreateKind::Folder : CreateKind::File);
    if (record.mask & IN_MODIFY) emit(ModifyKind{.type = ModifyKind::Type::Data});
    if (record.mask & IN_ATTRIB) emit(ModifyKind{.type = ModifyKind::Type::Metadata});
    if (record.mask & IN_CLOSE_WRITE) emit(CloseWriteKind{});
    if (record.mask & IN_MOVED_FROM) {
      emit(ModifyKind{.type = ModifyKind::Type::Name, .rename = RenameMode::From}, record.cookie);
      rename_from_ = {record.cookie, path};
    }
    if (record.mask & IN_MOVED_TO) {
      emit(ModifyKind{.type = ModifyKind::Type::Name, .rename = RenameMode::To}, record.cookie);
      if (rename_from_ && rename_from_->first == record.cookie) {
        out.emplace_back(
            Event{.kind = ModifyKind{.type = ModifyKind::Type::Name, .rename = RenameMode::Both},
                  .paths = {std::move(rename_from_->second), path},
                  .tracker = record.cookie});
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
    const bool starts_writing = !is_dir && ((record.mask & IN_MODIFY) ||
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

  // Forgets what it holds: the files are no longer in the watched directory.
  void forget_all() { held_.clear(); }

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
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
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

// The directory's registration with inotify, and what keeps the watch going where inotify
// alone does not: registering the directory again after its watch was lost, and listing a
// directory on a network file system. Used by the watcher's thread alone.
class DirectoryWatch {
 public:
  DirectoryWatch(int inotify, int watch, std::filesystem::path directory, WatcherOptions options)
      : inotify_(inotify),
        watch_(watch),
        directory_(std::move(directory)),
        options_(std::move(options)),
        registered_(identify_file(directory_)),
        remote_(is_remote()),
        poller_(directory_, options_.listing_interval) {
    if (remote_) poller_.start();
  }

  const std::filesystem::path& directory() const { return directory_; }

  // Whether a record belongs to the current registration; records of a lost one name a
  // directory that is not watched any more.
  bool current(const inotify_event& record) const { return watch_ >= 0 && record.wd == watch_; }

  // Notes what a record of the current registration means for the listing and the watch.
  void note(const inotify_event& record, const std::filesystem::path& path) {
    if ((record.mask & IN_ISDIR) == 0 && path != directory_) {
      if (record.mask & (IN_CREATE | IN_MOVED_TO)) poller_.note_reported(path.filename());
      if (record.mask & (IN_DELETE | IN_MOVED_FROM)) poller_.note_gone(path.filename());
    }
    if (record.mask & kWatchLost) lost_ = true;
    // A file held open in the directory (the program's own lock file) keeps the kernel from
    // reporting the directory's removal: the removal of an entry has the directory looked at
    // again a moment later, when whoever empties it has removed it too.
    if ((record.mask & (IN_DELETE | IN_MOVED_FROM)) && path != directory_) {
      recheck_ = Clock::now() + kRecheckAfterRemoval;
    }
  }

  // An overflow may have hidden the loss of the watch as well: registering the directory
  // again gives the same watch while the path still names the watched directory.
  void check_after_overflow(bool overflowed) {
    if (!overflowed || watch_ < 0) return;
    const auto again = add_watch(inotify_, directory_);
    if (!again || *again != watch_) lost_ = true;
  }

  // Whether the records just read ended the watch.
  bool lost() const { return lost_; }

  // After the records of one read: when the watch was lost, reports it and registers the
  // directory again, now or later. When an overflow hid records, what a listing finds from
  // now on is the rescan's business.
  void after_records(bool overflowed, std::vector<WatchResult>& out) {
    if (overflowed && poller_.started()) poller_.start();
    if (lost_) lose(out);
  }

  // Does what is due: another registration, a listing. Reports what they found.
  void run_due(std::vector<WatchResult>& out) {
    const auto now = Clock::now();
    if (recheck_ && now >= *recheck_) {
      recheck_.reset();
      const auto there = identify_file(directory_);
      if (watch_ >= 0 && (!there || (registered_ && !there->same_file(*registered_)))) {
        lose(out);
      }
    }
    if (watch_ < 0 && now >= next_registration_) register_again(false, out);
    if (!poller_.due()) return;
    // A share mounted again over the place of one that went away: inotify still watches
    // the directory underneath.
    const auto there = identify_file(directory_);
    if (there && registered_ && !there->same_file(*registered_)) {
      lose(out);
    } else {
      poller_.list(out);
    }
  }

  // How long a poll may wait for what is due here; -1 when nothing is.
  int poll_timeout_ms() const {
    const int recheck = recheck_ ? until(*recheck_) : -1;
    if (watch_ < 0) return earliest(recheck, until(next_registration_));
    if (const auto listing = poller_.until_due()) {
      return earliest(recheck, static_cast<int>(listing->count()));
    }
    return recheck;
  }

 private:
  static int earliest(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }
  static int until(Clock::time_point due) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::max<std::int64_t>(0, left));
  }

  bool is_remote() const {
    return options_.is_remote ? options_.is_remote(directory_) : on_network_file_system(directory_);
  }

  void lose(std::vector<WatchResult>& out) {
    lost_ = false;
    // A directory moved away keeps its watch, which would go on reporting from its new place.
    ::inotify_rm_watch(inotify_, watch_);
    watch_ = -1;
    poller_.stop();
    register_again(true, out);
  }

  void register_again(bool first_attempt, std::vector<WatchResult>& out) {
    auto watch = add_watch(inotify_, directory_);
    if (!watch) {
      // Reported once; the attempts that follow fail quietly until one works.
      if (first_attempt) out.emplace_back(std::move(watch.error()));
      next_registration_ = Clock::now() + options_.reregister_interval;
      return;
    }
    // Replaced at once (a directory moved in, a file system mounted on the place): the old
    // watch is gone all the same, and what happened in between was not seen.
    if (first_attempt) out.emplace_back(WatcherError{WatcherError::WatchNotFound{}, {directory_}});
    watch_ = *watch;
    registered_ = identify_file(directory_);
    // Once on a network file system, always: the place of a share that went away is an
    // ordinary directory until the share is back.
    remote_ = remote_ || is_remote();
    if (remote_) poller_.start();
    out.emplace_back(rescan_event({directory_}));
  }

  int inotify_;
  int watch_;  // -1 while the directory is not registered
  std::filesystem::path directory_;
  WatcherOptions options_;
  std::optional<FileIdentity> registered_;  // the directory that the watch is on
  bool remote_;
  bool lost_ = false;
  Clock::time_point next_registration_;
  std::optional<Clock::time_point> recheck_;  // when to look at the directory again
  DirectoryPoller poller_;                    // started on a network file system, while registered
};

class InotifyWatcher final : public DirWatcher {
 public:
  InotifyWatcher(ScopedFd inotify, ScopedFd stop_event, DirectoryWatch watch,
                 Sender<WatchResult> sender)
      : inotify_(std::move(inotify)),
        hand_over_stop_(sender),
        thread_(std::move(stop_event), [this, watch = std::move(watch), sender = std::move(sender)](
                                           int stop) mutable { run(watch, sender, stop); }) {}

  // Ends a hand-over that waits on a full channel; then thread_ ends the poll and joins.
  ~InotifyWatcher() override { hand_over_stop_.request(); }

 private:
  static int earliest(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

  // Reads and hands over until stopped, until the receiver is gone, or until inotify fails.
  void run(DirectoryWatch& watch, Sender<WatchResult>& sender, int stop_event) {
    alignas(inotify_event) char buffer[64 * 1024];
    EventTranslator translator(watch.directory());
    std::vector<WatchResult> results;
    std::vector<WatchResult> record_events;
    WriteHold hold;
    while (!hand_over_stop_.requested()) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_event, POLLIN, 0}};
      const int ready = ::poll(fds, 2, earliest(hold.poll_timeout_ms(), watch.poll_timeout_ms()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        sender.send(io_error(IoError::last_os_error()), hand_over_stop_);
        return;
      }
      if (fds[1].revents != 0) return;
      results.clear();
      if (ready == 0) hold.release_quiet(results);
      if (fds[0].revents != 0) {
        const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
        if (length < 0 && errno != EINTR && errno != EAGAIN) {
          sender.send(io_error(IoError::last_os_error()), hand_over_stop_);
          return;
        }
        bool overflowed = false;
        for (ssize_t offset = 0; offset < length;) {
          // The kernel pads each name so that the next record is aligned again.
          const auto* record = reinterpret_cast<const inotify_event*>(buffer + offset);
          offset += static_cast<ssize_t>(sizeof(inotify_event) + record->len);
          overflowed = overflowed || (record->mask & IN_Q_OVERFLOW) != 0;
          if ((record->mask & IN_Q_OVERFLOW) == 0 && !watch.current(*record)) continue;
          const std::filesystem::path path = translator.path_of(*record);
          record_events.clear();
          translator.translate(*record, record_events);
          hold.take(*record, path, record_events, results);
          watch.note(*record, path);
        }
        watch.check_after_overflow(overflowed);
        // What the lost watch held back is elsewhere now (or gone): the scan that follows
        // the next registration finds what is in the directory then.
        if (watch.lost()) hold.forget_all();
        watch.after_records(overflowed, results);
      }
      watch.run_due(results);
      for (auto& result : results) identify(result);
      for (auto& result : results) {
        // False when stopped or when the receiver is gone: either way nobody reads any more,
        // and the thread ends here.
        if (!sender.send(std::move(result), hand_over_stop_)) return;
      }
    }
  }

  ScopedFd inotify_;
  const SendStop<WatchResult> hand_over_stop_;
  PollingThread thread_;  // last: started after, and joined before, the members above go
};

}  // namespace

std::expected<WatcherParts, WatcherError> create_watcher(const std::filesystem::path& directory,
                                                         WatcherOptions options) {
  auto [sender, receiver] = make_channel<WatchResult>(kChannelCapacity);

  ScopedFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(io_error(IoError::last_os_error()));
  ScopedFd stop_event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop_event) return std::unexpected(io_error(IoError::last_os_error()));

  auto watch = add_watch(inotify.get(), directory);
  if (!watch) return std::unexpected(std::move(watch.error()));

  DirectoryWatch directory_watch(inotify.get(), *watch, directory, std::move(options));
  return WatcherParts{
      std::make_unique<InotifyWatcher>(std::move(inotify), std::move(stop_event),
                                       std::move(directory_watch), std::move(sender)),
      std::move(receiver)};
}

}  // namespace viduvorori
