#include "support/path_text.hpp"

namespace viduvorori {

// Paths are bytes here, and the program's texts UTF-8: nothing to convert.

std::filesystem::path path_from_text(const std::string& text) {
  return std::filesystem::path(text);
}

std::string path_bytes(const std::filesystem::path& path) { return path.native(); }

}  // namespace viduvorori
