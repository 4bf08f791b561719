#pragma once
// PDF_DIR as the retention deletes from it (pdf_directory_<os>.cpp): opened once, listed and
// changed through that one handle, so that swapping the directory or an entry for a link while
// the retention runs cannot redirect a deletion.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "orders/utc_time.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// What an entry is, seen without following a link.
enum class EntryType { Regular, Directory, Other };

// The names in a directory, and the error that ended the listing early, if one did.
struct DirectoryNames {
  std::vector<std::filesystem::path> names;
  std::optional<IoError> error;
};

class PdfDirectory {
 public:
  virtual ~PdfDirectory() = default;

  // Opens the directory `path`. Its parent is looked at through the same handle the directory
  // is opened from: `others_can_replace` says whether another user could put something else
  // under its name.
  static std::expected<std::unique_ptr<PdfDirectory>, IoError> open(
      const std::filesystem::path& path);

  // Whether users other than the owner may rename or replace the directory: its parent is
  // writable by its group or by others, without the sticky bit (always false where the system
  // grants such rights otherwise).
  virtual bool others_can_replace() const = 0;

  // The entry names (not "." and ".."), in the file system's order.
  virtual DirectoryNames names() = 0;

  // The modification time of the entry `name`, following a link.
  virtual std::expected<UtcInstant, IoError> modification_time(
      const std::filesystem::path& name) = 0;

  // What the entry `name` itself is.
  virtual std::expected<EntryType, IoError> type(const std::filesystem::path& name) = 0;

  // Removes the entry `name` (a file; never a directory).
  virtual std::expected<void, IoError> remove(const std::filesystem::path& name) = 0;
};

}  // namespace viduvorori
