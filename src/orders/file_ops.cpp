#include "orders/file_ops.hpp"

#include "support/path_text.hpp"

namespace viduvorori {

std::string temporary_path(const std::string& path_text) {
  const std::filesystem::path path = path_from_text(path_text);
  const std::filesystem::path name = path.filename();
  std::filesystem::path temporary = path.parent_path() / ".";
  temporary += name.stem();
  temporary += ".part";
  temporary += name.extension();
  return path_bytes(temporary);
}

}  // namespace viduvorori
