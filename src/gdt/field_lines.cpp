// Field lines: the ISO 8859-15 decoding, the line form and its length check, reading a
// file into lines.

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "gdt/field_line_reader.hpp"
#include "gdt/gdt.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/memory_advice.hpp"
#include "support/utf8.hpp"

namespace viduvorori {

namespace {

constexpr char32_t latin9_code_point(unsigned byte) {
  // Latin-9 is Latin-1 with eight places given new characters.
  switch (byte) {
    case 0xA4:
      return U'\u20AC';  // euro sign
    case 0xA6:
      return U'\u0160';
    case 0xA8:
      return U'\u0161';
    case 0xB4:
      return U'\u017D';
    case 0xB8:
      return U'\u017E';
    case 0xBC:
      return U'\u0152';
    case 0xBD:
      return U'\u0153';
    case 0xBE:
      return U'\u0178';
    default:
      return static_cast<char32_t>(byte);
  }
}

constexpr std::array<Utf8Bytes, 256> kLatin9 = [] {
  std::array<Utf8Bytes, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) table[byte] = encode_utf8(latin9_code_point(byte));
  return table;
}();

void append_latin9(std::string& out, std::string_view bytes) {
  // Runs of ASCII, most of a file, are copied as they are.
  const auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  auto at = bytes.begin();
  while (at != bytes.end()) {
    const auto run_end = std::find_if_not(at, bytes.end(), is_ascii);
    out.append(at, run_end);
    if (run_end == bytes.end()) break;
    out += kLatin9[static_cast<unsigned char>(*run_end)].view();
    at = run_end + 1;
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

constexpr std::size_t kDigits = 7;
// Three length digits, four identifier digits and CR LF.
constexpr std::uint64_t kLineOverhead = 9;
constexpr std::size_t kReadBlock = 8192;

// The line form and its length check on a line of `content_length` characters after its
// seven digits. The content and, for the record of a bad length, the whole line are only
// made when needed, as UTF-8.
template <class Content, class WholeLine>
std::expected<FieldLine, GdtError> parse_checked_line(std::string_view line,
                                                      std::uint64_t content_length,
                                                      const Content& content,
                                                      const WholeLine& whole_line,
                                                      LineRecords records = LineRecords::Logged) {
  if (line.size() < kDigits || !std::all_of(line.begin(), line.begin() + kDigits, is_ascii_digit)) {
    return std::unexpected(GdtError(GdtError::Kind::InvalidGdtFile));
  }
  const std::uint64_t length = static_cast<std::uint64_t>(line[0] - '0') * 100 +
                               static_cast<std::uint64_t>(line[1] - '0') * 10 +
                               static_cast<std::uint64_t>(line[2] - '0');
  std::string identifier(line.substr(3, 4));
  if (length != content_length + kLineOverhead) {
    if (records == LineRecords::Silent) {
      return std::unexpected(GdtError(GdtError::Kind::InvalidGdtLineLength));
    }
    const std::string text = whole_line();
    const std::string_view decoded_content = std::string_view(text).substr(kDigits);
    log(Level::Warn, kGdtTarget, "invalid line length: {}", text);
    log(Level::Info, kGdtTarget, "length: {}", length);
    log(Level::Info, kGdtTarget, "identifier: {}", identifier);
    log(Level::Info, kGdtTarget, "content: >{}<", decoded_content);
    log(Level::Info, kGdtTarget, "content length: {}", content_length);
    return std::unexpected(GdtError(GdtError::Kind::InvalidGdtLineLength));
  }
  return FieldLine{Field{std::move(identifier), content()}, length};
}

}  // namespace

GdtError GdtError::io(IoError error) {
  GdtError result(Kind::IoError);
  result.io_error_ = std::move(error);
  return result;
}

void append_debug(std::string& out, const GdtError& error) {
  switch (error.kind()) {
    case GdtError::Kind::InvalidGdtFile:
      out += "InvalidGdtFile";
      return;
    case GdtError::Kind::InvalidGdtLineLength:
      out += "InvalidGdtLineLength";
      return;
    case GdtError::Kind::IoError:
      if (const IoError* io = error.io_error()) {
        append_debug_variant(out, "IoError", *io);
      } else {
        out += "IoError";
      }
      return;
    case GdtError::Kind::IncompleteFile:
      out += "IncompleteFile";
      return;
    case GdtError::Kind::InvalidGdtStructure:
      out += "InvalidGdtStructure";
      return;
    case GdtError::Kind::IncorrectSentenceEnd:
      out += "IncorrectSentenceEnd";
      return;
    case GdtError::Kind::UnexpectedState:
      out += "UnexpectedState";
      return;
  }
}

void append_debug(std::string& out, const Field& field) {
  DebugRecord(out, "Field")
      .field("identifier", field.identifier)
      .field("content", field.content)
      .finish();
}

void append_debug(std::string& out, const FieldLine& line) {
  DebugRecord(out, "FieldLine").field("length", line.length).field("field", line.field).finish();
}

std::string decode_latin9(std::string_view bytes) {
  // Nearly every text is all ASCII and is taken as it is; any other is sized exactly first,
  // so that no text of a large file holds more memory than its characters.
  unsigned char high = 0;
  for (const char c : bytes) high |= static_cast<unsigned char>(c);
  if (high < 0x80) return std::string(bytes);
  std::size_t size = 0;
  for (const char c : bytes) size += kLatin9[static_cast<unsigned char>(c)].size;
  std::string out;
  out.reserve(size);
  append_latin9(out, bytes);
  return out;
}

std::expected<FieldLine, GdtError> parse_line(std::string_view line) {
  // A line feed ends a line, so it can never be part of one.
  if (line.size() >= kDigits && line.find('\n', kDigits) != std::string_view::npos) {
    return std::unexpected(GdtError(GdtError::Kind::InvalidGdtFile));
  }
  return parse_checked_line(
      line, count_characters(line.substr(std::min(line.size(), kDigits))),
      [&] { return std::string(line.substr(kDigits)); }, [&] { return std::string(line); });
}

std::size_t FieldLineReader::most_lines() const {
  // A field line takes at least 8 bytes (7 digits and its line feed), so a file of bare line
  // feeds, which fails at its first line, does not get room for millions of lines.
  constexpr std::size_t kShortestLine = 8;
  const auto breaks = static_cast<std::size_t>(std::count(rest_.begin(), rest_.end(), '\n'));
  return std::min(breaks, rest_.size() / kShortestLine) + 1;
}

std::optional<std::expected<FieldLine, GdtError>> FieldLineReader::next() {
  if (rest_.empty()) return std::nullopt;
  const std::string_view raw = cut_line(rest_);
  // Each byte is one character, so the length is checked on the bytes and only the content
  // is decoded.
  return parse_checked_line(
      raw, raw.size() - std::min(raw.size(), kDigits),
      [&] { return decode_latin9(raw.substr(kDigits)); }, [&] { return decode_latin9(raw); },
      records_);
}

std::expected<std::vector<FieldLine>, GdtError> read_field_lines_from_bytes(
    std::string_view bytes) {
  FieldLineReader reader(bytes);
  std::vector<FieldLine> lines;
  // Sized once: growing would move every line read so far, again and again.
  lines.reserve(reader.most_lines());
  advise_filled_at_once(lines.data(), lines.capacity() * sizeof(FieldLine));
  while (auto line = reader.next()) {
    if (!*line) return std::unexpected(std::move(line->error()));
    lines.push_back(std::move(**line));
  }
  return lines;
}

std::expected<std::vector<FieldLine>, GdtError> read_field_lines(
    const std::filesystem::path& path) {
  // The standard streams set errno from the failing system call; it is the only account
  // of the cause they keep.
  const auto io_error = [] {
    const int code = errno;
    return std::unexpected(GdtError::io(
        code != 0 ? IoError::from_error_code(std::error_code(code, std::generic_category()))
                  : IoError::from_kind(ErrorKind::Other)));
  };
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return io_error();
  std::string bytes;
  std::array<char, kReadBlock> block;
  while (true) {
    errno = 0;
    file.read(block.data(), block.size());
    bytes.append(block.data(), static_cast<std::size_t>(file.gcount()));
    if (file.bad()) return io_error();
    if (file.eof()) break;
  }
  return read_field_lines_from_bytes(bytes);
}

}  // namespace viduvorori
