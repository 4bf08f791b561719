#pragma once
// The field lines of a file's raw bytes, one at a time: the reading shared by the list of
// lines and the structure built as the lines come.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "gdt/gdt.hpp"

namespace viduvorori {

// Whether a line of a wrong length is told in the log (the reading of a file) or not (a mere
// look at the bytes, which must not change what the file's handling logs).
enum class LineRecords { Logged, Silent };

class FieldLineReader {
 public:
  explicit FieldLineReader(std::string_view bytes, LineRecords records = LineRecords::Logged)
      : rest_(bytes), records_(records) {}

  // No more lines than this can follow: room to reserve for them.
  std::size_t most_lines() const;

  // Calls `each` with the identifier of every line that is long enough to have one, the
  // lines cut as `next` cuts them, without reading the lines themselves.
  template <class Each>
  static void for_each_identifier(std::string_view bytes, const Each& each) {
    constexpr std::size_t kIdentifierAt = 3;
    constexpr std::size_t kIdentifierSize = 4;
    while (!bytes.empty()) {
      const std::string_view line = cut_line(bytes);
      if (line.size() >= kIdentifierAt + kIdentifierSize) {
        each(line.substr(kIdentifierAt, kIdentifierSize));
      }
    }
  }

  // The next line, or its error; nullopt after the last line.
  std::optional<std::expected<FieldLine, GdtError>> next();

 private:
  // Takes the first line off `rest` (not empty). Lines end at LF (a CR directly before it is
  // dropped, a lone CR is content); a last line without LF counts.
  static std::string_view cut_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return line;
  }

  std::string_view rest_;
  LineRecords records_;
};

// `parse_gdt_bytes`, with the records of bad line lengths as `records` says.
std::expected<std::vector<Sentence>, GdtError> parse_gdt_bytes(std::string_view bytes,
                                                               LineRecords records);

}  // namespace viduvorori
