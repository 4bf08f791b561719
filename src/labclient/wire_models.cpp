// The lab service's JSON models: the request written, the sample and the error entities read,
// and the UUID text.

#include "labclient/wire_models.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace viduvorori {

std::string_view sex_text(PatientSex sex) {
  switch (sex) {
    case PatientSex::Unknown:
      return "UNKNOWN";
    case PatientSex::Diverse:
      return "DIVERSE";
    case PatientSex::Female:
      return "FEMALE";
    case PatientSex::Male:
      return "MALE";
  }
  return "UNKNOWN";
}
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_hex32(std::string_view digits) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    int high = hex_value(digits[2 * i]);
    int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return Uuid(bytes);
}

std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) digits += text[i];
  }
  return parse_hex32(digits);
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A JSON reader's message for a text that starts with a byte-order mark, which the reader
// would otherwise skip silently.
// The parser takes a NUL byte for the end of the text, so "123" and a NUL byte would pass as
// 123; JSON never holds one, not even inside a string.
// The longest text field a reply may hold, in characters.
constexpr std::size_t kMaxTextCharacters = 255;

// The characters (code points) of UTF-8 text the JSON reader has checked.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  }));
}

std::optional<JsonError> nul_error(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return JsonError{"parse error at byte " + std::to_string(at + 1) +
                   ": a NUL byte, which no JSON text holds"};
}

JsonError bom_error() {
  return JsonError{"expected value at line 1 column 1: byte-order mark before the JSON value"};
}

enum class Field { FullSampleNumber, PracticeNumber, SampleId, SampleNumber, Skip };
constexpr std::array<std::string_view, 4> kFieldNames = {"fullSampleNumber", "practiceNumber",
                                                         "sampleId", "sampleNumber"};

// Reads SampleInfo as the parser walks the text, without building a tree: the wanted members are
// taken at the first level, everything else is passed over however deep it goes.
class SampleInfoReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(json::number_integer_t value) {
    return integer(static_cast<long double>(value), std::to_string(value));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return integer(static_cast<long double>(value), std::to_string(value));
  }
  bool number_float(json::number_float_t, const json::string_t& text) {
    return scalar("floating point `" + text + "`");
  }
  bool string(json::string_t& value) {
    auto field = take_field();
    if (!field) return false;
    switch (*field) {
      case Field::FullSampleNumber:
        // It goes onto labels, into the log and the menu: a longer one is no sample number.
        if (const std::size_t length = characters(value); length > kMaxTextCharacters) {
          return fail("invalid length " + std::to_string(length) + ", expected at most " +
                      std::to_string(kMaxTextCharacters) + " characters in fullSampleNumber");
        }
        info_.full_sample_number = value;
        return true;
      case Field::SampleId: {
        auto uuid = Uuid::parse(value);
        if (!uuid) {
          return fail("invalid value: string \"" + value + "\", expected a UUID in sampleId");
        }
        info_.sample_id = *uuid;
        return true;
      }
      case Field::Skip:
        return true;
      default:
        return fail("invalid type: string \"" + value + "\", expected i32 in " +
                    std::string(kFieldNames[static_cast<int>(*field)]));
    }
  }
  bool binary(json::binary_t&) { return fail("invalid type: binary"); }

  bool start_object(std::size_t) { return start_compound(true); }
  bool end_object() { return end_compound(); }
  bool start_array(std::size_t) { return start_compound(false); }
  bool end_array() { return end_compound(); }

  bool key(json::string_t& name) {
    if (depth_ != 1) return true;
    current_ = Field::Skip;
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (name == kFieldNames[i]) {
        if (seen_[i]) return fail("duplicate field `" + name + "`");
        seen_[i] = true;
        current_ = static_cast<Field>(i);
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    message_ = error.what();
    return false;
  }

  const SampleInfo& info() const { return info_; }
  const std::string& message() const { return message_; }

 private:
  bool fail(std::string message) {
    message_ = std::move(message);
    return false;
  }

  // The field the value at hand belongs to: nullopt after an error; Skip inside a skipped
  // value or for an unknown key.
  std::optional<Field> take_field() {
    if (depth_ == 0) {
      fail("invalid type: expected struct SampleInfo (an object or an array)");
      return std::nullopt;
    }
    if (depth_ > 1) return Field::Skip;
    if (is_object_) return current_;
    if (array_count_ >= 4) {
      fail("invalid length: more than 4 elements, expected struct SampleInfo with 4 elements");
      return std::nullopt;
    }
    seen_[array_count_] = true;
    return static_cast<Field>(array_count_++);
  }

  bool scalar(const std::string& what) {
    auto field = take_field();
    if (!field) return false;
    if (*field == Field::Skip) return true;
    return fail("invalid type: " + what + ", expected " + expected(*field));
  }

  bool integer(long double value, const std::string& text) {
    auto field = take_field();
    if (!field) return false;
    if (*field == Field::Skip) return true;
    if (*field == Field::PracticeNumber || *field == Field::SampleNumber) {
      if (value < std::numeric_limits<std::int32_t>::min() ||
          value > std::numeric_limits<std::int32_t>::max()) {
        return fail("invalid value: integer `" + text + "`, expected i32 in " +
                    std::string(kFieldNames[static_cast<int>(*field)]));
      }
      auto number = static_cast<std::int32_t>(value);
      (*field == Field::PracticeNumber ? info_.practice_number : info_.sample_number) = number;
      return true;
    }
    return fail("invalid type: integer `" + text + "`, expected " + expected(*field));
  }

  static std::string expected(Field field) {
    std::string name(kFieldNames[static_cast<int>(field)]);
    switch (field) {
      case Field::FullSampleNumber:
        return "a string in " + name;
      case Field::SampleId:
        return "a UUID string in " + name;
      default:
        return "i32 in " + name;
    }
  }

  bool start_compound(bool object) {
    if (depth_ == 0) {
      is_object_ = object;
      depth_ = 1;
      return true;
    }
    auto field = take_field();
    if (!field) return false;
    if (*field != Field::Skip) {
      return fail(std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected " +
                  expected(*field));
    }
    ++depth_;
    return true;
  }

  bool end_compound() {
    if (--depth_ != 0) return true;
    if (!is_object_ && array_count_ != 4) {
      return fail("invalid length " + std::to_string(array_count_) +
                  ", expected struct SampleInfo with 4 elements");
    }
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (!seen_[i]) return fail("missing field `" + std::string(kFieldNames[i]) + "`");
    }
    return true;
  }

  SampleInfo info_;
  std::string message_;
  std::size_t depth_ = 0;  // 1 inside the outermost object or array
  bool is_object_ = true;
  std::array<bool, 4> seen_{};
  std::size_t array_count_ = 0;
  Field current_ = Field::Skip;
};

// Builds an error body's value as the parser walks the text: nesting at most 127 levels,
// numbers finite; a key given twice keeps its first place and takes its last value. Each object
// finds its keys through an index of its own: the ordered object would look every key up one
// by one, and a body of many keys would take time growing with their square.
class EntityBuilder {
 public:
  using json = nlohmann::ordered_json;
  static constexpr std::size_t kMaxDepth = 127;

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(json::number_integer_t value) { return add(value); }
  bool number_unsigned(json::number_unsigned_t value) { return add(value); }
  bool number_float(json::number_float_t value, const json::string_t&) {
    return std::isfinite(value) && add(value);
  }
  bool string(json::string_t& value) { return add(value); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    Level& level = levels_.back();
    Members& members = level.value->get_ref<json::object_t&>();
    auto [found, added] = level.keys.try_emplace(name, members.size());
    if (added) members.emplace_back(name, nullptr);
    member_ = &members[found->second].second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  json take() { return std::move(root_); }

 private:
  // The ordered object's members, in their order, without its lookup.
  using Members = std::vector<std::pair<const std::string, json>>;

  struct Level {
    json* value;                                        // an object or an array
    std::unordered_map<std::string, std::size_t> keys;  // an object's member index by key
  };

  // Puts the value where it belongs: the root, the array's end or the last key's member.
  json* place(json value) {
    if (levels_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *levels_.back().value;
    if (parent.is_array()) {
      auto& elements = parent.get_ref<json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool add(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json value) {
    if (levels_.size() >= kMaxDepth) return false;
    // The new level's value stays where it is: its parent grows only after it is closed.
    json* placed = place(std::move(value));
    levels_.push_back(Level{placed, {}});
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  json root_;
  std::vector<Level> levels_;
  json* member_ = nullptr;
};

// The body as one JSON value, or nullopt when it is not one (or nests too deep).
std::optional<nlohmann::ordered_json> read_entity_value(std::string_view text) {
  if (text.starts_with(kBom) || nul_error(text)) return std::nullopt;
  EntityBuilder builder;
  if (!nlohmann::ordered_json::sax_parse(
          text, &builder, nlohmann::ordered_json::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  return builder.take();
}

UnknownValue unknown_value(const nlohmann::ordered_json& value) {
  return UnknownValue{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

void append_unknown(std::string& out, const UnknownValue& value) {
  out += "UnknownValue(";
  out += value.json;
  out += ')';
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_hex32(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (!text.starts_with("urn:uuid:")) return std::nullopt;
      return parse_hyphenated(text.substr(9));
    default:
      return std::nullopt;
  }
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes_[i] >> 4];
    text += kDigits[bytes_[i] & 0xF];
  }
  return text;
}

void append_debug(std::string& out, const Uuid& uuid) { out += uuid.to_string(); }

std::string to_json(const SampleNumberRequest& request) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["patientBirthday"] = request.patient_birthday
                                ? nlohmann::ordered_json(*request.patient_birthday)
                                : nlohmann::ordered_json(nullptr);
  body["patientFamilyName"] = request.patient_family_name;
  body["patientGivenName"] = request.patient_given_name;
  body["patientNumber"] = request.patient_number;
  body["sex"] = std::string(sex_text(request.sex));
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_debug(std::string& out, const SampleInfo& info) {
  DebugRecord(out, "SampleInfo")
      .field("full_sample_number", info.full_sample_number)
      .field("practice_number", info.practice_number)
      .field("sample_id", info.sample_id)
      .field("sample_number", info.sample_number)
      .finish();
}

void append_debug(std::string& out, const JsonError& error) {
  DebugRecord(out, "JsonError").field("message", error.message).finish();
}

std::expected<SampleInfo, JsonError> decode_sample_info(std::string_view text) {
  if (text.starts_with(kBom)) return std::unexpected(bom_error());
  if (auto nul = nul_error(text)) return std::unexpected(std::move(*nul));
  SampleInfoReader reader;
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true,
                                 false)) {
    return std::unexpected(JsonError{reader.message()});
  }
  return reader.info();
}

void append_debug(std::string& out, const PostSampleNumberError& entity) {
  append_unknown(out, std::get<UnknownValue>(entity));
}

void append_debug(std::string& out, const GetSampleNumberPdfError& entity) {
  if (std::holds_alternative<Status404>(entity)) {
    out += "Status404";
  } else {
    append_unknown(out, std::get<UnknownValue>(entity));
  }
}

std::optional<PostSampleNumberError> decode_post_sample_number_error(std::string_view text) {
  auto value = read_entity_value(text);
  if (!value) return std::nullopt;
  return PostSampleNumberError(unknown_value(*value));
}

std::optional<GetSampleNumberPdfError> decode_get_sample_number_pdf_error(std::string_view text) {
  auto value = read_entity_value(text);
  if (!value) return std::nullopt;
  if (value->is_array() && value->empty()) return GetSampleNumberPdfError(Status404{});
  return GetSampleNumberPdfError(unknown_value(*value));
}

}  // namespace viduvorori
