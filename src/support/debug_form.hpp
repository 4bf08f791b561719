#pragma once
// The debug form: how the program writes values into its log and its error output.
// Texts in double quotes with escapes, optionals as None / Some(..), lists in square
// brackets, records as `Name { member: value, .. }`, enumerators by name.

#include <fmt/format.h>

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace viduvorori {

// Appends `text` (UTF-8) in double quotes. A backslash and a double quote are escaped
// with a backslash; line feed, carriage return, tab and NUL as \n, \r, \t, \0; other
// characters that are not printable as \u{hex}. Bytes that are not valid UTF-8 are
// written as \xHH.
void append_debug(std::string& out, std::string_view text);
inline void append_debug(std::string& out, const std::string& text) {
  append_debug(out, std::string_view(text));
}
inline void append_debug(std::string& out, const char* text) {
  append_debug(out, std::string_view(text));
}
// A path as its text (path_text.cpp). Declared here for the templates below: lookup of
// their calls searches std::filesystem, not this namespace.
void append_debug(std::string& out, const std::filesystem::path& path);

template <std::same_as<bool> B>
void append_debug(std::string& out, B value) {
  out += value ? "true" : "false";
}

template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) void append_debug(std::string& out,
                                                                             I value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

template <class T>
void append_debug(std::string& out, const std::optional<T>& value);
template <class T>
void append_debug(std::string& out, const std::vector<T>& values);

template <class T>
void append_debug(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug(out, *value);
  out += ')';
}

template <class T>
void append_debug(std::string& out, const std::vector<T>& values) {
  out += '[';
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ", ";
    first = false;
    append_debug(out, value);
  }
  out += ']';
}

// Whether the code point is written as itself in a quoted text (not a control or format
// character, not a separator other than the blank, not unassigned or private use).
bool is_printable(char32_t code_point);

// Writes a record: `DebugRecord(out, "Name").field("a", 1).field("b", x).finish()` gives
// `Name { a: 1, b: .. }`.
class DebugRecord {
 public:
  DebugRecord(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " {";
  }
  template <class T>
  DebugRecord& field(std::string_view name, const T& value) {
    begin_field(name);
    append_debug(out_, value);
    return *this;
  }
  // A member whose value is already in its written form.
  DebugRecord& raw_field(std::string_view name, std::string_view written) {
    begin_field(name);
    out_ += written;
    return *this;
  }
  void finish() { out_ += empty_ ? "}" : " }"; }

 private:
  void begin_field(std::string_view name) {
    out_ += empty_ ? " " : ", ";
    empty_ = false;
    out_ += name;
    out_ += ": ";
  }
  std::string& out_;
  bool empty_ = true;
};

// Writes an enumerator that carries a value: `Name(value)`.
template <class T>
void append_debug_variant(std::string& out, std::string_view name, const T& value) {
  out += name;
  out += '(';
  append_debug(out, value);
  out += ')';
}

template <class T>
std::string debug_form(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

// A value to be written in debug form by fmt, built only when the text is formatted:
// `log_info("x {}", dbg(value))`.
template <class T>
struct DebugArg {
  const T& value;
};
template <class T>
DebugArg<T> dbg(const T& value) {
  return DebugArg<T>{value};
}

}  // namespace viduvorori

template <class T>
struct fmt::formatter<viduvorori::DebugArg<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const viduvorori::DebugArg<T>& arg, fmt::format_context& ctx) const {
    std::string text;
    // The using-declaration lets texts, optionals and lists of the standard library find
    // their overloads; the program's own types are found through their namespace.
    using viduvorori::append_debug;
    append_debug(text, arg.value);
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
