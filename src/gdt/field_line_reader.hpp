#pragma once
// The field lines of a file's raw bytes, one at a time: the reading shared by the list of
// lines and the structure built as the lines come.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "gdt/gdt.hpp"

namespace viduvorori {

class FieldLineReader {
 public:
  explicit FieldLineReader(std::string_view bytes) : rest_(bytes) {}

  // No more lines than this can follow: room to reserve for them.
  std::size_t most_lines() const;

  // Calls `each` with the identifier of every line that is long enough to have one, as
  // lines are cut by `next`, without reading the lines themselves.
  template <class Each>
  static void for_each_identifier(std::string_view bytes, const Each& each) {
    constexpr std::size_t kIdentifierAt = 3;
    constexpr std::size_t kIdentifierSize = 4;
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view line = bytes.substr(0, end);
      if (line.size() >= kIdentifierAt + kIdentifierSize) {
        each(line.substr(kIdentifierAt, kIdentifierSize));
      }
      if (end == std::string_view::npos) break;
      bytes.remove_prefix(end + 1);
    }
  }

  // The next line, or its error; nullopt after the last line. Lines end at LF (a CR
  // directly before it is dropped, a lone CR is content); a last line without LF counts.
  std::optional<std::expected<FieldLine, GdtError>> next();

 private:
  std::string_view rest_;
};

}  // namespace viduvorori
