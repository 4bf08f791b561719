#include "support/path_text.hpp"
#include "support/wide_text_windows.hpp"

namespace viduvorori {

// The library's own UTF-8 conversions of a path throw on text that is not Unicode; these
// never do.

std::filesystem::path path_from_text(const std::string& text) {
  return std::filesystem::path(to_wide(text));
}

std::string path_bytes(const std::filesystem::path& path) { return from_wide(path.native()); }

}  // namespace viduvorori
