#include "app/one_instance.hpp"

#include <fmt/format.h>

namespace viduvorori {
namespace {

// Takes `file`'s lock for an instance of `kind`.
std::expected<HeldInstanceLock, InstanceLockEnd> take(std::unique_ptr<LockFile> file,
                                                      InstanceKind kind) {
  auto held = take_instance_lock(std::move(file), kind);
  if (held) return std::move(*held);
  if (const auto* monitor = std::get_if<HeldByMonitor>(&held.error())) {
    return std::unexpected(HandledElsewhere{handled_elsewhere_text(monitor->process_id)});
  }
  return std::unexpected(std::get<IoError>(held.error()));
}

}  // namespace

std::string handled_elsewhere_text(std::uint64_t process_id) {
  return fmt::format(
      "Korvani is running already (process {}) and monitors the GDT directory: it handles the "
      "files there, this start ends",
      process_id);
}

std::expected<InstanceLocks, InstanceLockEnd> take_instance_locks(
    const std::filesystem::path& working_dir, const std::filesystem::path& gdt_dir,
    InstanceKind kind) {
  auto working_file =
      LockFile::open(working_dir / kWorkingDirectoryLockName, ForeignEntry::Replace);
  if (!working_file) return std::unexpected(working_file.error());
  auto working = take(std::move(*working_file), kind);
  if (!working) return std::unexpected(std::move(working.error()));
  InstanceLocks locks{std::move(*working), std::nullopt, std::nullopt};

  // Another user's file, a link or a FIFO in GDT_DIR is left as it is: that directory is
  // shared with the practice software, and maybe with other workstations.
  auto gdt_file = LockFile::open(gdt_dir / kGdtDirectoryLockName, ForeignEntry::Refuse);
  if (!gdt_file) {
    const ErrorKind kind_of_error = gdt_file.error().kind();
    if (kind_of_error != ErrorKind::NotFound && kind_of_error != ErrorKind::NotADirectory) {
      locks.gdt_directory_problem = gdt_file.error();
    }
    return locks;
  }
  auto gdt = take(std::move(*gdt_file), kind);
  if (gdt) {
    locks.gdt_directory = std::move(*gdt);
  } else if (auto* error = std::get_if<IoError>(&gdt.error())) {
    // A file system without locks (some network shares): each file's own lock still keeps
    // a second instance off the file in hand.
    locks.gdt_directory_problem = std::move(*error);
  } else {
    return std::unexpected(std::move(gdt.error()));
  }
  return locks;
}

}  // namespace viduvorori
