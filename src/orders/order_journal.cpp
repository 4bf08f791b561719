#include "orders/order_journal.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "labclient/lab_client.hpp"
#include "orders/file_ops.hpp"
#include "support/debug_form.hpp"
#include "support/file_place.hpp"
#include "support/log.hpp"
#include "support/log_text.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

using nlohmann::json;

// A GDT file is never larger; the program does not read larger ones.
constexpr std::uintmax_t kLargestContent = 16 * 1024 * 1024;
// A journal is read up to this size; a larger one is not this program's.
constexpr std::uint64_t kLargestRead = 256 * 1024 * 1024;
// A journal that grew past this (and past twice its live records) is rewritten without its
// finished entries.
constexpr std::uintmax_t kLargestJournal = 64 * 1024;
// Sixteen hexadecimal digits of the record's SHA-256, a blank, the record, a line feed.
constexpr std::size_t kChecksumDigits = 16;

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string hex_of(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0f];
  }
  return out;
}

std::optional<std::string> bytes_of_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto high = kHexDigits.find(text[i]);
    const auto low = kHexDigits.find(text[i + 1]);
    if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::expected<std::string, IoError> checksum_of(std::string_view text) {
  auto digest = digest_of(text);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return digest->hex().substr(0, kChecksumDigits);
}

// A file is named by its place (support/file_place.hpp), so that every spelling of its
// directory names the same file. The key of a record read back is made again from the path it
// holds: a journal of an earlier version, which held absolute paths, names the same files.
std::string key_of_file(const std::filesystem::path& file) {
  return hex_of(path_bytes(file_place(file)));
}

std::optional<std::filesystem::path> file_of_hex(std::string_view text) {
  const auto bytes = bytes_of_hex(text);
  if (!bytes || bytes->empty()) return std::nullopt;
  return path_from_text(*bytes);
}

std::filesystem::path directory_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

constexpr std::pair<OrderStep, std::string_view> kStepNames[] = {
    {OrderStep::Uncertain, "uncertain"},
    {OrderStep::SampleIssued, "issued"},
    {OrderStep::LabelStored, "stored"},
    {OrderStep::Printed, "printed"},
};

std::string_view step_name(OrderStep step) {
  for (const auto& [value, name] : kStepNames) {
    if (value == step) return name;
  }
  return "uncertain";
}

std::optional<OrderStep> step_of_name(std::string_view name) {
  for (const auto& [value, known] : kStepNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

const std::string* string_member(const json& record, const char* name) {
  const auto found = record.find(name);
  if (found == record.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Whether every member of the record is one of `known`: a member this version does not know
// may change what the record means.
bool only_members(const json& record, std::initializer_list<std::string_view> known) {
  for (const auto& [name, value] : record.items()) {
    if (std::find(known.begin(), known.end(), name) == known.end()) return false;
  }
  return true;
}

// The done file a record names, if it names one: nullopt, or nullopt inside when it has none.
std::optional<std::optional<DoneFile>> done_file_member(const json& record) {
  const auto number = record.find("file_number");
  const auto modified = record.find("file_modified");
  if (number == record.end() && modified == record.end()) return std::optional<DoneFile>();
  if (number == record.end() || modified == record.end() || !number->is_number_unsigned() ||
      !modified->is_number_integer()) {
    return std::nullopt;
  }
  return std::optional<DoneFile>(
      DoneFile{number->get<std::uint64_t>(), modified->get<std::int64_t>()});
}

void add_done_file(json& record, const std::optional<DoneFile>& done_file) {
  if (!done_file) return;
  record["file_number"] = done_file->number;
  record["file_modified"] = done_file->modified;
}

// The sample id a record holds, in its canonical text: empty only for an uncertain entry.
std::optional<std::string> canonical_sample_id(const std::string& text, OrderStep step) {
  if (step == OrderStep::Uncertain) {
    if (text.empty()) return text;
    return std::nullopt;
  }
  const auto id = Uuid::parse(text);
  if (!id) return std::nullopt;
  return id->to_string();
}

// Tells the staff of an order that ends before the program finished it, with its sample.
void log_order_ends(const JournalEntry& entry, const char* why) {
  if (entry.step == OrderStep::Uncertain) {
    log_info(
        "Order for patient {} ends: its GDT file {} is {}; the lab may have issued a sample "
        "for it",
        log_text(entry.patient_number), dbg(path_text(entry.origin.file)), why);
  } else {
    log_info("Order of sample {} for patient {} ends: its GDT file {} is {}",
             log_text(entry.sample_number), log_text(entry.patient_number),
             dbg(path_text(entry.origin.file)), why);
  }
}

}  // namespace

void append_debug(std::string& out, OrderStep step) {
  switch (step) {
    case OrderStep::Uncertain:
      out += "Uncertain";
      return;
    case OrderStep::SampleIssued:
      out += "SampleIssued";
      return;
    case OrderStep::LabelStored:
      out += "LabelStored";
      return;
    case OrderStep::Printed:
      out += "Printed";
      return;
  }
}

std::expected<std::optional<ContentDigest>, IoError> current_content(
    const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (error) return std::unexpected(IoError::from_error_code(error));
  // Reading a pipe or a device would wait for ever; a GDT file is a regular file.
  if (status.type() != std::filesystem::file_type::regular) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(IoError::last_os_error());
  std::string bytes;
  bytes.resize(kLargestContent + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::unexpected(IoError::from_kind(ErrorKind::Other));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  auto digest = digest_of(bytes);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return *digest;
}

std::expected<std::string, IoError> listed_volume(const std::filesystem::path& directory) {
  std::error_code error;
  const std::filesystem::directory_iterator listing(directory, error);
  if (error) return std::unexpected(IoError::from_error_code(error));
  return volume_of(directory);
}

// The journal folded: the latest state of each entry, by file, content and position.
struct OrderJournal::State {
  struct Key {
    std::string file;  // key_of_file
    ContentDigest content;
    std::size_t position = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Live {
    JournalEntry entry;
    std::string volume;  // of the file's directory when it was journaled; empty: not known
  };
  struct Undeletable {
    std::filesystem::path file;
    std::optional<DoneFile> done_file;
    std::string volume;
  };
  std::map<Key, Live> entries;
  std::map<std::pair<std::string, ContentDigest>, Undeletable> undeletable;
  // Records this version does not understand or cannot check, as they stand, line feed and all.
  std::vector<std::string> kept;
  bool tail_cut = false;       // the last line has no line feed: a crash cut it
  std::uintmax_t size = 0;     // of the file on the disk
  std::uintmax_t records = 0;  // lines on the disk
  std::uintmax_t folded = 0;   // the size when it was last rewritten
  // Keys of the paths the records hold, made once each.
  std::map<std::string, std::string, std::less<>> keys;

  std::string key_of(const std::string& stored) {
    auto found = keys.find(stored);
    if (found == keys.end()) {
      found = keys.emplace(stored, key_of_file(*file_of_hex(stored))).first;
    }
    return found->second;
  }

  bool has_file(const std::string& key) const {
    for (const auto& [at, live] : entries) {
      if (at.file == key) return true;
    }
    for (const auto& [at, note] : undeletable) {
      if (at.first == key) return true;
    }
    return false;
  }

  // Whether the state has a line on the disk for each of its records and no other.
  bool as_on_disk() const {
    return !tail_cut && records == entries.size() + undeletable.size() + kept.size();
  }

  // Applies one record; false when it is not one this version understands.
  bool apply(const json& record) {
    if (!record.is_object()) return false;
    const std::string* op = string_member(record, "op");
    const std::string* stored = string_member(record, "file");
    if (op == nullptr || stored == nullptr || !file_of_hex(*stored)) return false;
    std::optional<ContentDigest> content;
    if (const std::string* text = string_member(record, "content")) {
      content = ContentDigest::from_hex(*text);
      if (!content) return false;
    } else if (record.contains("content")) {
      return false;
    }
    const std::string* volume = string_member(record, "volume");
    if (volume == nullptr && record.contains("volume")) return false;
    const auto done_file = done_file_member(record);
    if (!done_file) return false;
    const std::string key = key_of(*stored);
    if (*op == "end") {
      if (!only_members(record, {"op", "file", "content"})) return false;
      end(key, content);
      return true;
    }
    if (!content) return false;
    if (*op == "undeletable") {
      if (!only_members(record,
                        {"op", "file", "content", "volume", "file_number", "file_modified"})) {
        return false;
      }
      undeletable.insert_or_assign({key, *content}, Undeletable{*file_of_hex(*stored), *done_file,
                                                                volume ? *volume : std::string()});
      return true;
    }
    const auto position = record.find("position");
    if (position == record.end() || !position->is_number_unsigned()) return false;
    const Key at{key, *content, position->get<std::size_t>()};
    if (*op == "drop") {
      if (!only_members(record, {"op", "file", "content", "position"})) return false;
      entries.erase(at);
      return true;
    }
    if (*op != "entry" ||
        !only_members(record, {"op", "file", "content", "position", "patient", "step", "sample_id",
                               "sample_number", "volume", "file_number", "file_modified"})) {
      return false;
    }
    const std::string* patient = string_member(record, "patient");
    const std::string* step_text = string_member(record, "step");
    const std::string* sample_id = string_member(record, "sample_id");
    const std::string* sample_number = string_member(record, "sample_number");
    if (patient == nullptr || step_text == nullptr || sample_id == nullptr ||
        sample_number == nullptr) {
      return false;
    }
    const auto step = step_of_name(*step_text);
    if (!step) return false;
    auto id = canonical_sample_id(*sample_id, *step);
    if (!id) return false;
    JournalEntry entry{OrderOrigin{*file_of_hex(*stored), *content, at.position},
                       *patient,
                       *step,
                       std::move(*id),
                       *sample_number,
                       *step == OrderStep::Printed ? *done_file : std::nullopt};
    entries.insert_or_assign(at, Live{std::move(entry), volume ? *volume : std::string()});
    return true;
  }

  void end(const std::string& key, const std::optional<ContentDigest>& content) {
    std::erase_if(entries, [&](const auto& item) {
      return item.first.file == key && (!content || item.first.content == *content);
    });
    std::erase_if(undeletable, [&](const auto& item) {
      return item.first.first == key && (!content || item.first.second == *content);
    });
  }
};

namespace {

json entry_record(const JournalEntry& entry, const std::string& volume) {
  json record{{"op", "entry"},
              {"file", hex_of(path_bytes(entry.origin.file))},
              {"content", entry.origin.content.hex()},
              {"position", entry.origin.position},
              {"patient", entry.patient_number},
              {"step", step_name(entry.step)},
              {"sample_id", entry.sample_id},
              {"sample_number", entry.sample_number}};
  if (!volume.empty()) record["volume"] = volume;
  if (entry.step == OrderStep::Printed) add_done_file(record, entry.done_file);
  return record;
}

json undeletable_record(const OrderJournal::State::Undeletable& note,
                        const ContentDigest& content) {
  json record{
      {"op", "undeletable"}, {"file", hex_of(path_bytes(note.file))}, {"content", content.hex()}};
  if (!note.volume.empty()) record["volume"] = note.volume;
  add_done_file(record, note.done_file);
  return record;
}

std::string text_of_record(const json& record) {
  // Texts that are not UTF-8 (a patient number from a broken file) are written replaced,
  // never refused.
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<std::string, IoError> line_of(const json& record) {
  const std::string text = text_of_record(record);
  auto checksum = checksum_of(text);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  return *checksum + " " + text + "\n";
}

std::expected<std::string, IoError> text_of(const OrderJournal::State& state) {
  std::string text;
  for (const auto& line : state.kept) text += line;
  for (const auto& [at, live] : state.entries) {
    auto line = line_of(entry_record(live.entry, live.volume));
    if (!line) return line;
    text += *line;
  }
  for (const auto& [at, note] : state.undeletable) {
    auto line = line_of(undeletable_record(note, at.second));
    if (!line) return line;
    text += *line;
  }
  return text;
}

// What one line of the journal is.
enum class LineIs { Understood, Kept, Damaged };

LineIs read_line(std::string_view line, OrderJournal::State& state) {
  if (line.size() <= kChecksumDigits + 1 || line[kChecksumDigits] != ' ' ||
      line.substr(0, kChecksumDigits).find_first_not_of(kHexDigits) != std::string_view::npos) {
    return LineIs::Damaged;
  }
  const std::string_view body = line.substr(kChecksumDigits + 1);
  const auto checksum = checksum_of(body);
  if (!checksum) return LineIs::Kept;  // it cannot be checked
  if (*checksum != line.substr(0, kChecksumDigits)) return LineIs::Damaged;
  const json record = json::parse(body, nullptr, false);
  return !record.is_discarded() && state.apply(record) ? LineIs::Understood : LineIs::Kept;
}

}  // namespace

OrderJournal::OrderJournal(std::filesystem::path path, FileSight sight)
    : path_(std::move(path)), sight_(std::move(sight)) {}
OrderJournal::OrderJournal(OrderJournal&&) noexcept = default;
OrderJournal& OrderJournal::operator=(OrderJournal&&) noexcept = default;
OrderJournal::~OrderJournal() = default;

std::expected<OrderJournal::State*, IoError> OrderJournal::state() {
  if (state_) return state_.get();
  auto read = read_own_file(path_bytes(path_), kLargestRead);
  if (!read) return std::unexpected(std::move(read.error()));
  auto state = std::make_unique<State>();
  const std::string& text = read->has_value() ? **read : std::string();
  state->size = text.size();
  state->folded = text.size();
  state->tail_cut = !text.empty() && text.back() != '\n';
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    ++number;
    if (line.empty()) continue;
    ++state->records;
    switch (read_line(line, *state)) {
      case LineIs::Understood:
        break;
      case LineIs::Kept:
        state->kept.emplace_back(std::string(line) + "\n");
        break;
      case LineIs::Damaged:
        log_warn("Order journal {}: line {} is damaged and skipped", dbg(path_text(path_)), number);
        break;
    }
  }
  state_ = std::move(state);
  return state_.get();
}

bool OrderJournal::rewrite(State& state) {
  auto text = text_of(state);
  if (!text) {
    log_warn("Order journal {} cannot be rewritten: {}", dbg(path_text(path_)), dbg(text.error()));
    return false;
  }
  if (auto written = write_file(path_bytes(path_), *text); !written) {
    log_warn("Order journal {} cannot be rewritten: {}", dbg(path_text(path_)),
             dbg(written.error().error));
    return false;
  }
  state.tail_cut = false;
  state.size = text->size();
  state.folded = text->size();
  state.records = state.entries.size() + state.undeletable.size() + state.kept.size();
  return true;
}

std::expected<void, IoError> OrderJournal::append(const std::string& line) {
  auto state = this->state();
  if (!state) return std::unexpected(std::move(state.error()));
  State& now = **state;
  // A line a crash cut off must not swallow the next record.
  const std::string bytes = now.tail_cut ? "\n" + line : line;
  if (auto appended = append_durably(path_bytes(path_), bytes); !appended) return appended;
  now.tail_cut = false;
  now.size += bytes.size();
  ++now.records;
  now.apply(json::parse(line.substr(kChecksumDigits + 1), nullptr, false));
  if (now.size > kLargestJournal && now.size > 2 * now.folded) rewrite(now);
  return {};
}

void OrderJournal::compact() {
  auto state = this->state();
  if (!state) {
    log_warn("Order journal {} cannot be read: {}", dbg(path_text(path_)), dbg(state.error()));
    return;
  }
  State& now = **state;
  // Only what was seen ends: a directory that cannot be listed, or an empty mount point where
  // the share was, shows no file, and says nothing of the files it holds.
  std::map<std::filesystem::path, std::set<std::string>> volumes;
  for (const auto& [at, live] : now.entries) {
    volumes[directory_of(live.entry.origin.file)].insert(live.volume);
  }
  for (const auto& [at, note] : now.undeletable) {
    volumes[directory_of(note.file)].insert(note.volume);
  }
  for (const auto& [directory, recorded] : volumes) {
    const auto seen = sight_.directory(directory);
    if (!seen) {
      log_warn(
          "Order journal {}: the GDT directory {} cannot be listed ({}): no order ends, and the "
          "journal stays as it is",
          dbg(path_text(path_)), dbg(path_text(directory)), dbg(seen.error()));
      return;
    }
    for (const std::string& volume : recorded) {
      if (!volume.empty() && volume != *seen) {
        log_warn(
            "Order journal {}: the GDT directory {} is not on the file system its orders were "
            "journaled on: no order ends, and the journal stays as it is",
            dbg(path_text(path_)), dbg(path_text(directory)));
        return;
      }
    }
  }

  std::map<std::string, std::expected<std::optional<ContentDigest>, IoError>> contents;
  const auto content_of = [&](const std::string& key, const std::filesystem::path& file) {
    auto known = contents.find(key);
    if (known == contents.end()) known = contents.emplace(key, sight_.content(file)).first;
    return known->second;
  };
  std::erase_if(now.entries, [&](const auto& item) {
    const JournalEntry& entry = item.second.entry;
    const auto content = content_of(item.first.file, entry.origin.file);
    // A file whose content cannot be told now is not seen gone.
    if (!content || *content == entry.origin.content) return false;
    log_order_ends(entry, content->has_value() ? "changed" : "gone");
    return true;
  });
  std::erase_if(now.undeletable, [&](const auto& item) {
    const auto content = content_of(item.first.first, item.second.file);
    return content && *content != item.first.second;
  });
  if (!now.as_on_disk()) rewrite(now);
}

std::expected<std::vector<JournalEntry>, IoError> OrderJournal::entries_of(
    const std::filesystem::path& file, const ContentDigest& content,
    const std::optional<DoneFile>& file_now) {
  auto state = this->state();
  if (!state) return std::unexpected(std::move(state.error()));
  const std::string key = key_of_file(file);
  std::vector<JournalEntry> found;
  for (const auto& [at, live] : (*state)->entries) {
    if (at.file != key || at.content != content) continue;
    const JournalEntry& entry = live.entry;
    // Identical bytes in another file, or written again, are another order.
    if (entry.step == OrderStep::Printed && entry.done_file && file_now &&
        *entry.done_file != *file_now) {
      continue;
    }
    found.push_back(entry);
  }
  return found;
}

std::expected<void, IoError> OrderJournal::record(const JournalEntry& entry) {
  JournalEntry placed = entry;
  placed.origin.file = file_place(entry.origin.file);
  const auto volume = sight_.directory(directory_of(placed.origin.file));
  auto line = line_of(entry_record(placed, volume ? *volume : std::string()));
  if (!line) return std::unexpected(std::move(line.error()));
  return append(*line);
}

std::expected<void, IoError> OrderJournal::drop(const OrderOrigin& origin) {
  auto line = line_of(json{{"op", "drop"},
                           {"file", hex_of(path_bytes(file_place(origin.file)))},
                           {"content", origin.content.hex()},
                           {"position", origin.position}});
  if (!line) return std::unexpected(std::move(line.error()));
  return append(*line);
}

std::expected<void, IoError> OrderJournal::end(const std::filesystem::path& file,
                                               const std::optional<ContentDigest>& content) {
  auto state = this->state();
  if (!state) return std::unexpected(std::move(state.error()));
  const std::filesystem::path place = file_place(file);
  const std::string key = hex_of(path_bytes(place));
  // Most files never had an entry: nothing to write for them.
  if (!(*state)->has_file(key)) return {};
  std::vector<JournalEntry> ending;
  for (const auto& [at, live] : (*state)->entries) {
    if (at.file == key && (!content || at.content == *content)) ending.push_back(live.entry);
  }
  json record{{"op", "end"}, {"file", key}};
  if (content) record["content"] = content->hex();
  auto line = line_of(record);
  if (!line) return std::unexpected(std::move(line.error()));
  if (auto appended = append(*line); !appended) return appended;
  for (const JournalEntry& entry : ending) {
    // A file the handling is done with had its orders run to their end.
    if (!content) log_order_ends(entry, "gone");
  }
  return {};
}

bool OrderJournal::note_undeletable(const std::filesystem::path& file, const ContentDigest& content,
                                    const std::optional<DoneFile>& file_now) {
  State::Undeletable note{file_place(file), file_now, {}};
  const std::string key = hex_of(path_bytes(note.file));
  auto state = this->state();
  if (state) {
    const auto known = (*state)->undeletable.find({key, content});
    if (known != (*state)->undeletable.end() &&
        (!known->second.done_file || !file_now || *known->second.done_file == *file_now)) {
      return true;
    }
  }
  if (const auto volume = sight_.directory(directory_of(note.file))) note.volume = *volume;
  auto line = line_of(undeletable_record(note, content));
  const auto noted = line ? append(*line) : std::unexpected(line.error());
  if (!noted) {
    log_warn("Order journal {} cannot be written: {}", dbg(path_text(path_)), dbg(noted.error()));
  }
  return false;
}

}  // namespace viduvorori
