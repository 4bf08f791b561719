#include "support/instance_lock.hpp"

#include <fmt/format.h>

#include <thread>

namespace viduvorori {

std::string holder_note(InstanceKind kind, std::uint64_t process_id) {
  return fmt::format("{} {}\n", kind == InstanceKind::Monitor ? "monitor" : "once", process_id);
}

std::optional<HolderNote> read_holder_note(std::string_view note) {
  // Only a whole note counts: one being written may show its first letters alone.
  const auto blank = note.find(' ');
  if (blank == std::string_view::npos || note.empty() || note.back() != '\n') return std::nullopt;
  const std::string_view digits = note.substr(blank + 1, note.size() - blank - 2);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // At most 19 digits: no overflow.
  std::uint64_t process_id = 0;
  if (digits.size() > 19) return std::nullopt;
  for (const char digit : digits)
    process_id = process_id * 10 + static_cast<std::uint64_t>(digit - '0');
  const std::string_view kind = note.substr(0, blank);
  if (kind == "monitor") return HolderNote{InstanceKind::Monitor, process_id};
  if (kind == "once") return HolderNote{InstanceKind::Once, process_id};
  return std::nullopt;
}

HeldInstanceLock::~HeldInstanceLock() {
  // An empty note: whoever takes the lock next is not taken for this holder meanwhile.
  if (file_) (void)file_->write_text("");
}

std::expected<HeldInstanceLock, std::variant<HeldByMonitor, IoError>> take_instance_lock(
    std::unique_ptr<LockFile> file, InstanceKind kind, std::chrono::milliseconds interval) {
  for (;;) {
    auto taken = file->try_lock();
    if (!taken) return std::unexpected(taken.error());
    if (*taken) break;
    // A holder that has just taken the lock may still show an earlier holder's note: a
    // monitor's, which ends this start although the new holder runs once. That holder scans
    // the directory after taking the lock, so it finds what this start was to handle.
    auto note = file->read_text();
    if (!note) return std::unexpected(note.error());
    const auto holder = read_holder_note(*note);
    if (holder && holder->kind == InstanceKind::Monitor) {
      return std::unexpected(HeldByMonitor{holder->process_id});
    }
    std::this_thread::sleep_for(interval);
  }
  if (auto written = file->write_text(holder_note(kind, current_process_id())); !written) {
    return std::unexpected(written.error());
  }
  return HeldInstanceLock(std::move(file));
}

}  // namespace viduvorori
