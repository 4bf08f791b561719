#include <fmt/format.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <memory>

#include "support/file_place.hpp"
#include "support/path_text.hpp"

namespace viduvorori {

std::expected<std::filesystem::path, IoError> resolved_directory(
    const std::filesystem::path& directory) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::unexpected(IoError::last_os_error());
  return std::filesystem::path(resolved.get());
}

std::filesystem::path folded_name(const std::filesystem::path& name) { return name; }

std::expected<std::string, IoError> volume_of(const std::filesystem::path& directory) {
  struct statfs status {};
  if (::statfs(directory.c_str(), &status) != 0) return std::unexpected(IoError::last_os_error());
  // The type tells an empty mount point from the share mounted on it; the id tells two file
  // systems of one type apart where the system gives one.
  return fmt::format("{:x}:{:x}:{:x}", static_cast<unsigned long>(status.f_type),
                     static_cast<unsigned>(status.f_fsid.__val[0]),
                     static_cast<unsigned>(status.f_fsid.__val[1]));
}

}  // namespace viduvorori
