/*
 * Finds the nearest .env file above the working directory, checks that it is UTF-8, splits it into
 * lines and parses each one with LineParser. Each name is set in the process environment unless
 * that environment already holds it with a UTF-8 value. Each line is decoded to code points first,
 * so error positions count characters, not bytes. $NAME and ${NAME} are resolved through an
 * EnvLookup that load_env_file builds over the environment and a map of earlier lines. Loading
 * stops at the first malformed line, and the lines before it stay applied.
 */
#include "config/env_file.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "support/debug_form.hpp"
#include "support/environment.hpp"
#include "support/utf8.hpp"

namespace viduvorori {
namespace {

// The lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
// otherwise four. Its payload bits are masked, and each continuation byte adds six more bits. For
// example, C3 A4 gives (0x03 << 6) | 0x24 = 0xE4. The inner loop also stops at the end of the
// text, so a sequence cut short there reads no further.
std::u32string decode(std::string_view text) {
  // The file has been checked to be UTF-8.
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1   ? lead
                    : length == 2 ? (lead & 0x1F)
                    : length == 3 ? (lead & 0x0F)
                                  : (lead & 0x07);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(code);
    i += length;
  }
  return out;
}

// Used to skip blanks around names and '='. Besides the listed code points, U+2000 to U+200A count
// through the default branch. U+FEFF is not white space, so a byte-order mark inside a line makes
// that line malformed.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Reads one line of the .env grammar.
class LineParser {
 public:
  // Holds views of the decoded line and of the lookup without owning them, so both must outlive
  // parse(). pos_ counts code points and is the value reported on failure.
  LineParser(std::u32string_view line, const EnvLookup& lookup) : line_(line), lookup_(lookup) {}

  // Returns nullopt for a blank or comment line, a name and value pair, or the value pos_ had
  // where the grammar failed. For example, "A x=1" reads A, skips the blank, finds 'x' instead of
  // '=', and fails at 2.
  std::expected<std::optional<std::pair<std::string, std::string>>, std::size_t> parse() {
    skip_white_space();
    if (at_end() || peek() == U'#') return std::nullopt;
    auto name = read_name();
    if (!name) return std::unexpected(pos_);
    skip_white_space();
    // "export" is a keyword only when something other than '=' follows it, so "export=1" sets a
    // variable named export.
    if (*name == "export" && !at_end() && peek() != U'=') {
      name = read_name();
      if (!name) return std::unexpected(pos_);
      skip_white_space();
    }
    if (at_end() || peek() != U'=') return std::unexpected(pos_);
    ++pos_;
    skip_white_space();
    std::string value;
    // A '#' right after the blanks that follow '=' starts a comment and leaves the value empty. A
    // '#' later in an unquoted run is kept, so "A=a#b" gives "a#b".
    if (!at_end() && peek() != U'#') {
      if (!read_value(value)) return std::unexpected(pos_);
    }
    return std::pair{std::move(*name), std::move(value)};
  }

 private:
  bool at_end() const { return pos_ >= line_.size(); }
  char32_t peek() const { return line_[pos_]; }
  void skip_white_space() {
    while (!at_end() && is_white_space(peek())) ++pos_;
  }

  std::optional<std::string> read_name() {
    if (at_end() || !(is_ascii_letter(peek()) || peek() == U'_')) return std::nullopt;
    std::string name;
    while (!at_end() && (is_ascii_letter(peek()) || is_ascii_digit(peek()) || peek() == U'_' ||
                         peek() == U'.')) {
      name += static_cast<char>(peek());
      ++pos_;
    }
    return name;
  }

  // A backslash and what follows it; pos_ is at the backslash.
  bool read_escape(std::string& out) {
    // Stepping past the backslash first makes a failure point at the character after it. In
    // "GDT_DIR=C:\GDT" that is the G at 11. A backslash at the end of the line fails at the line's
    // length.
    ++pos_;
    if (at_end()) return false;
    const char32_t c = peek();
    switch (c) {
      case U'\\':
      case U'\'':
      case U'"':
      case U'$':
      case U' ':
        append_utf8(out, c);
        break;
      case U'n':
        out += '\n';
        break;
      default:
        return false;
    }
    ++pos_;
    return true;
  }

  // "$NAME" or "${NAME}"; pos_ is at the dollar. After a bare name the character that ends
  // it is taken as it is (except the quote that closes a quoted part).
  bool read_substitution(std::string& out, bool quoted) {
    // A braced name takes any character up to '}'. Without a closing '}' the parse fails at the
    // line's end, so "A=${OPEN" fails at 8. A bare name takes only ASCII letters and digits, so
    // "$HOME_DIR" expands HOME and then reads "_DIR" as text.
    ++pos_;
    std::string name;
    if (!at_end() && peek() == U'{') {
      ++pos_;
      while (!at_end() && peek() != U'}') append_utf8(name, line_[pos_++]);
      if (at_end()) return false;
      ++pos_;
      return append_expansion(out, name);
    }
    while (!at_end() && (is_ascii_letter(peek()) || is_ascii_digit(peek()))) {
      name += static_cast<char>(line_[pos_++]);
    }
    if (!append_expansion(out, name)) return false;
    // The character that ends a bare name is copied raw rather than interpreted. After "$HOME "
    // the blank therefore stays in the value instead of ending it, giving "/home/x x". Inside
    // double quotes the closing quote is left for read_quoted to consume.
    if (!at_end() && !(quoted && peek() == U'"')) append_utf8(out, line_[pos_++]);
    return true;
  }

  // Each line may expand the one before twice, so a file of a few hundred bytes could grow a
  // value without bound. A value longer than every system keeps in a variable (Windows:
  // 32,767 characters with the closing NUL) makes the line malformed instead.
  bool append_expansion(std::string& out, const std::string& name) {
    // The check adds the expansion's bytes to everything already built for this value. For
    // example, "y" plus a 32765-byte expansion makes 32766 and fits, while "yz" plus the same
    // expansion fails. pos_ is then already past the name, which is where the error points.
    constexpr std::size_t kMaxExpandedBytes = 32766;
    // A name the lookup does not know expands to nothing, so "$MISSING/x" gives "/x".
    const std::string value = lookup_(name).value_or("");
    if (out.size() + value.size() > kMaxExpandedBytes) return false;
    out += value;
    return true;
  }

  // Joins unquoted, single-quoted and double-quoted runs until the line ends. Single quotes copy
  // everything literally up to the next quote, and an unclosed one fails at the line's end
  // ("A='open" at 7). Only a space or tab ends an unquoted value. After it only more blanks and
  // then '#' or the end may follow, so "PRINT_COMMAND=print %s" fails at the '%' at 20.
  bool read_value(std::string& out) {
    while (!at_end()) {
      const char32_t c = peek();
      if (c == U'\'') {
        ++pos_;
        while (!at_end() && peek() != U'\'') append_utf8(out, line_[pos_++]);
        if (at_end()) return false;
        ++pos_;
      } else if (c == U'"') {
        ++pos_;
        if (!read_quoted(out)) return false;
      } else if (c == U'\\') {
        if (!read_escape(out)) return false;
      } else if (c == U'$') {
        if (!read_substitution(out, false)) return false;
      } else if (c == U' ' || c == U'\t') {
        while (!at_end() && (peek() == U' ' || peek() == U'\t')) ++pos_;
        return at_end() || peek() == U'#';
      } else {
        append_utf8(out, c);
        ++pos_;
      }
    }
    return true;
  }

  // The inside of a double-quoted part; pos_ is after the opening quote.
  bool read_quoted(std::string& out) {
    // Blanks and '#' are kept literally here. The closing quote is consumed before returning.
    // Reaching the line's end first fails at that position, so "A=\"open" fails at 7.
    while (!at_end()) {
      const char32_t c = peek();
      if (c == U'"') {
        ++pos_;
        return true;
      }
      if (c == U'\\') {
        if (!read_escape(out)) return false;
      } else if (c == U'$') {
        if (!read_substitution(out, true)) return false;
      } else {
        append_utf8(out, c);
        ++pos_;
      }
    }
    return false;
  }

  std::u32string_view line_;
  const EnvLookup& lookup_;
  std::size_t pos_ = 0;
};

}  // namespace

// Walks upward from the working directory. A status error saying the path or a parent is missing
// moves on to the parent, and any other error is returned. A ".env" that exists but is not a
// regular file, such as a directory, is passed over. After the root, whose path has no relative
// part, the search reports NotFound.
std::expected<std::filesystem::path, IoError> find_env_file() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  while (true) {
    const auto candidate = dir / ".env";
    const auto status = std::filesystem::status(candidate, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return std::unexpected(IoError::from_error_code(ec));
    }
    if (!ec && std::filesystem::is_regular_file(status)) return candidate;
    if (!dir.has_relative_path()) break;
    dir = dir.parent_path();
  }
  return std::unexpected(IoError::custom(ErrorKind::NotFound, "path not found"));
}

void append_debug(std::string& out, const EnvError& error) {
  // Prints either Io(...) with the IoError's own debug form, or LineParse("line", position) with
  // both parts in debug form.
  if (const auto* io = std::get_if<IoError>(&error.cause)) {
    append_debug_variant(out, "Io", *io);
    return;
  }
  const auto& parse = std::get<EnvLineParse>(error.cause);
  out += "LineParse(";
  append_debug(out, parse.line);
  out += ", ";
  append_debug(out, parse.position);
  out += ')';
}

std::expected<std::optional<std::pair<std::string, std::string>>, std::size_t> parse_env_line(
    std::string_view line, const EnvLookup& lookup) {
  // The decoded string lives until the end of this function, and the parser that views it is used
  // only within the return expression.
  const std::u32string decoded = decode(line);
  return LineParser(decoded, lookup).parse();
}

std::expected<void, EnvError> load_env_file() {
  const auto path = find_env_file();
  if (!path) return std::unexpected(EnvError{path.error()});
  // Opened in binary mode, so CR bytes stay in the text and are removed per line at 274.
  std::ifstream file(*path, std::ios::binary);
  if (!file) return std::unexpected(EnvError{IoError::last_os_error()});
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::unexpected(EnvError{IoError::last_os_error()});
  // Windows Notepad saves "UTF-8 with BOM"; the mark says nothing the file does not already.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // Only a mark at the very start is dropped. One at the start of a later line reaches the parser
  // and makes that line malformed.
  if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  // decode() relies on this check, since it reads lead bytes without validating them.
  if (!is_valid_utf8(text)) {
    return std::unexpected(EnvError{
        IoError::with_message(ErrorKind::InvalidData, "stream did not contain valid UTF-8")});
  }

  std::map<std::string, std::string> file_values;
  // Asks the environment first and then the lines already read. file_values is captured by
  // reference, so each later line sees what the lines before it added.
  const EnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (auto value = get_env_var(name)) return value;
    if (auto it = file_values.find(name); it != file_values.end()) return it->second;
    return std::nullopt;
  };
  // Splits on '\n'. A last line without a newline is still parsed. After a final newline, start
  // equals the size and the loop ends without an empty extra line.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;

    auto parsed = parse_env_line(line, lookup);
    if (!parsed) return std::unexpected(EnvError{EnvLineParse{std::string(line), parsed.error()}});
    if (!*parsed) continue;
    auto& [name, value] = **parsed;
    // A variable already in the environment is kept unless its value is not valid UTF-8. emplace
    // leaves the first value of a repeated name in place. Because the first line also set the
    // environment, a later line with the same name changes nothing.
    const auto existing = get_env_var(name);
    if (!existing || !is_valid_utf8(*existing)) set_env_var(name, value);
    file_values.emplace(name, value);
  }
  return {};
}

}  // namespace viduvorori
