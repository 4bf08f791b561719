#pragma once
// One instance per working directory and per GDT directory: the locks a start takes before
// it opens the log, and holds for its life.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "support/instance_lock.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// The lock file in the working directory; it makes the log, the journal and the label list
// one process's.
inline constexpr const char* kWorkingDirectoryLockName = "korvani.lock";
// The lock file in GDT_DIR, which every instance on that directory sees however it spells
// the directory's name. It does not end in ".gdt", so it is never taken for an order.
inline constexpr const char* kGdtDirectoryLockName = ".korvani.lock";

// The locks a start holds, the working directory's first.
struct InstanceLocks {
  HeldInstanceLock working_directory;
  // Missing when GDT_DIR is missing (the start ends at the watcher) or its lock file cannot
  // be used: then `gdt_directory_problem` says why.
  std::optional<HeldInstanceLock> gdt_directory;
  std::optional<IoError> gdt_directory_problem;
};

// Another instance monitors the directory: this start ends with status 0, and `message`
// tells the user so.
struct HandledElsewhere {
  std::string message;
};

// Why a start does not go on: another instance handles the directory, or the working
// directory's lock cannot be taken (then the start ends with an error: the journal and the
// log have one writer only).
using InstanceLockEnd = std::variant<HandledElsewhere, IoError>;

// Takes the working directory's lock, then GDT_DIR's, for an instance of `kind`. Waits while
// a one-shot run holds either (looking again every ~150 ms); ends the start when the holder
// monitors.
std::expected<InstanceLocks, InstanceLockEnd> take_instance_locks(
    const std::filesystem::path& working_dir, const std::filesystem::path& gdt_dir,
    InstanceKind kind);

// The text that ends a start because the instance `process_id` monitors.
std::string handled_elsewhere_text(std::uint64_t process_id);

}  // namespace viduvorori
