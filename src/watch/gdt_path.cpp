/*
 * Decides from a path's text alone whether it names a GDT file, and narrows a directory scan to
 * such files. is_gdt_file trims trailing separators and "." components, takes the final component
 * and compares its last-dot extension with "gdt" regardless of case; scan_existing_files passes
 * each listed entry through that test.
 */
#include "watch/gdt_path.hpp"

#include <string>
#include <string_view>

#include "support/path_text.hpp"

namespace viduvorori {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool is_gdt_file(const std::filesystem::path& path) {
  // path_bytes, not u8string: a Windows name that is no valid UTF-16 must not throw.
  const std::string bytes = path_bytes(path);
  std::string_view text(bytes);
  // Trailing separators and "." components name the same file.
  while (true) {
    if (!text.empty() && is_separator(text.back())) {
      text.remove_suffix(1);
    } else if (text == "." ||
               (text.size() >= 2 && text.back() == '.' && is_separator(text[text.size() - 2]))) {
      text.remove_suffix(1);
    } else {
      break;
    }
  }
  std::size_t start = text.size();
  while (start > 0 && !is_separator(text[start - 1])) --start;
  const std::string_view name = text.substr(start);
  if (name.empty() || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  // dot 0 means the only dot leads the name, so ".gdt" has no extension, while "..gdt" has its
  // last dot at 1 and counts.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    // Setting bit 0x20 maps only 0x47 and 0x67 to 'g', and likewise for 'd' and 't', so only ASCII
    // case is folded.
    const char lower = static_cast<char>(extension[i] | 0x20);
    if (lower != "gdt"[i]) return false;
  }
  return true;
}

std::expected<void, IoError> scan_existing_files(
    const std::filesystem::path& directory,
    const std::function<ScanStep(const std::filesystem::path&)>& handle) {
  return for_each_file(directory, [&](const std::filesystem::path& path) {
    // Other entries answer Next so the scan goes on.
    return is_gdt_file(path) ? handle(path) : ScanStep::Next;
  });
}

}  // namespace viduvorori
