#include "orders/order_journal.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "orders/file_ops.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

using nlohmann::json;

// A GDT file is never larger; the program does not read larger ones.
constexpr std::uintmax_t kLargestContent = 16 * 1024 * 1024;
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

std::string checksum_of(std::string_view text) {
  const auto digest = digest_of(text);
  if (!digest) return std::string(kChecksumDigits, '-');  // never checks out
  return digest->hex().substr(0, kChecksumDigits);
}

// A file is named by its absolute path, so that a relative GDT_DIR and a working directory
// that another start spells differently still name the same file.
std::string file_key(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  return hex_of(path_bytes(error ? file : absolute.lexically_normal()));
}

std::optional<std::filesystem::path> file_of_key(std::string_view key) {
  const auto bytes = bytes_of_hex(key);
  if (!bytes) return std::nullopt;
  return path_from_text(*bytes);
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

std::optional<ContentDigest> current_content(const std::filesystem::path& path) {
  std::error_code error;
  // Reading a pipe or a device would wait for ever; a GDT file is a regular file.
  if (!std::filesystem::is_regular_file(path, error) || error) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  bytes.resize(kLargestContent + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const auto digest = digest_of(bytes);
  if (!digest) return std::nullopt;
  return *digest;
}

// The journal folded: the latest state of each entry, by file, content and position.
struct OrderJournal::State {
  struct Key {
    std::string file;
    ContentDigest content;
    std::size_t position = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  std::map<Key, JournalEntry> entries;
  std::set<std::pair<std::string, ContentDigest>> undeletable;
  bool tail_cut = false;  // the last line has no line feed: a crash cut it
  // The file as it was when this state was taken; nullopt when there was none.
  std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> stamp;

  // Reads the journal at `path`; damaged records are skipped, with a warn record when `warn`.
  static State read(const std::filesystem::path& path, bool warn);

  bool has_file(const std::string& file) const {
    for (const auto& [key, entry] : entries) {
      if (key.file == file) return true;
    }
    for (const auto& [known, content] : undeletable) {
      if (known == file) return true;
    }
    return false;
  }

  static Key key_of(const OrderOrigin& origin) {
    return {file_key(origin.file), origin.content, origin.position};
  }

  void end(const std::string& file, const std::optional<ContentDigest>& content) {
    std::erase_if(entries, [&](const auto& item) {
      return item.first.file == file && (!content || item.first.content == *content);
    });
    std::erase_if(undeletable, [&](const auto& item) {
      return item.first == file && (!content || item.second == *content);
    });
  }

  // Applies one record; false when it is not one this program writes.
  bool apply(const json& record) {
    const std::string* op = string_member(record, "op");
    const std::string* file = string_member(record, "file");
    if (op == nullptr || file == nullptr || !file_of_key(*file)) return false;
    std::optional<ContentDigest> content;
    if (const std::string* text = string_member(record, "content")) {
      content = ContentDigest::from_hex(*text);
      if (!content) return false;
    }
    if (*op == "end") {
      end(*file, content);
      return true;
    }
    if (!content) return false;
    if (*op == "undeletable") {
      undeletable.emplace(*file, *content);
      return true;
    }
    if (*op != "entry") return false;
    const auto position = record.find("position");
    const std::string* patient = string_member(record, "patient");
    const std::string* step_text = string_member(record, "step");
    const std::string* sample_id = string_member(record, "sample_id");
    const std::string* sample_number = string_member(record, "sample_number");
    if (position == record.end() || !position->is_number_unsigned() || patient == nullptr ||
        step_text == nullptr || sample_id == nullptr || sample_number == nullptr) {
      return false;
    }
    const auto step = step_of_name(*step_text);
    if (!step) return false;
    JournalEntry entry{OrderOrigin{*file_of_key(*file), *content, position->get<std::size_t>()},
                       *patient, *step, *sample_id, *sample_number};
    entries.insert_or_assign(Key{*file, *content, entry.origin.position}, std::move(entry));
    return true;
  }
};

namespace {

json entry_record(const JournalEntry& entry) {
  return json{{"op", "entry"},
              {"file", file_key(entry.origin.file)},
              {"content", entry.origin.content.hex()},
              {"position", entry.origin.position},
              {"patient", entry.patient_number},
              {"step", step_name(entry.step)},
              {"sample_id", entry.sample_id},
              {"sample_number", entry.sample_number}};
}

std::string line_of(const json& record) {
  // Texts that are not UTF-8 (a patient number from a broken file) are written replaced,
  // never refused.
  const std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace);
  return checksum_of(text) + " " + text + "\n";
}

}  // namespace

namespace {

// A journal that grew past this is rewritten without its finished entries.
constexpr std::uintmax_t kLargestJournal = 64 * 1024;

std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> stamp_of(
    const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  return std::pair{size, time};
}

}  // namespace

OrderJournal::State OrderJournal::State::read(const std::filesystem::path& path, bool warn) {
  State state;
  state.stamp = stamp_of(path);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    if (std::filesystem::exists(path, error) && warn) {
      log_warn("Order journal {} is not a file: not read", dbg(path_text(path)));
    }
    return state;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return state;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  state.tail_cut = !text.empty() && text.back() != '\n';
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    ++number;
    if (line.empty()) continue;
    bool good = line.size() > kChecksumDigits + 1 && line[kChecksumDigits] == ' ';
    if (good) {
      const std::string_view body = line.substr(kChecksumDigits + 1);
      good = checksum_of(body) == line.substr(0, kChecksumDigits);
      if (good) {
        const json record = json::parse(body, nullptr, false);
        good = !record.is_discarded() && record.is_object() && state.apply(record);
      }
    }
    if (!good && warn) {
      log_warn("Order journal {}: line {} is damaged and skipped", dbg(path_text(path)), number);
    }
  }
  return state;
}

namespace {

std::string text_of(const OrderJournal::State& state) {
  std::string text;
  for (const auto& [key, entry] : state.entries) text += line_of(entry_record(entry));
  for (const auto& [file, content] : state.undeletable) {
    text += line_of(json{{"op", "undeletable"}, {"file", file}, {"content", content.hex()}});
  }
  return text;
}

}  // namespace

OrderJournal::OrderJournal(std::filesystem::path path) : path_(std::move(path)) {}
OrderJournal::OrderJournal(OrderJournal&&) noexcept = default;
OrderJournal& OrderJournal::operator=(OrderJournal&&) noexcept = default;
OrderJournal::~OrderJournal() = default;

const OrderJournal::State& OrderJournal::state() {
  if (!state_ || !state_->stamp || stamp_of(path_) != state_->stamp) {
    state_ = std::make_unique<State>(State::read(path_, !warned_));
    warned_ = true;
  }
  return *state_;
}

bool OrderJournal::rewrite(const State& state) {
  const std::string path = path_bytes(path_);
  // The lock is the file's: it goes with the file that gets the name, and is let go meanwhile
  // (Windows replaces no file that is open without need).
  lock_.reset();
  auto written = write_file(path, text_of(state));
  if (auto relocked = FileLock::try_lock(path); relocked) lock_ = std::move(*relocked);
  if (!written) {
    log_warn("Order journal {} cannot be rewritten: {}", dbg(path_text(path_)),
             dbg(written.error().error));
    return false;
  }
  return true;
}

std::expected<void, IoError> OrderJournal::append(const std::string& line) {
  // A line a crash cut off must not swallow the next record.
  const bool tail_cut = state().tail_cut;
  State next = *state_;
  const auto applied = next.apply(json::parse(line.substr(kChecksumDigits + 1), nullptr, false));
  if (auto appended = append_durably(path_bytes(path_), tail_cut ? "\n" + line : line); !appended) {
    return appended;
  }
  next.tail_cut = false;
  next.stamp = stamp_of(path_);
  if (applied && lock_ && next.stamp && next.stamp->first > kLargestJournal && rewrite(next)) {
    next.stamp = stamp_of(path_);
  }
  // Should the record not read back (it always does), the next look reads the file again.
  if (!applied) next.stamp.reset();
  *state_ = std::move(next);
  return {};
}

void OrderJournal::compact(const ContentNow& content_now) {
  const std::string path = path_bytes(path_);
  auto lock = FileLock::try_lock(path);
  if (!lock) {
    log_warn("Order journal {} cannot be used: {}", dbg(path_text(path_)), dbg(lock.error()));
    return;
  }
  State next = state();
  if (!*lock) {
    log_info("Order journal {} is in use by another running instance: left as it is",
             dbg(path_text(path_)));
    return;
  }
  std::map<std::string, std::optional<ContentDigest>> contents;
  const auto content_of = [&](const std::string& file, const std::filesystem::path& path) {
    auto known = contents.find(file);
    if (known == contents.end()) known = contents.emplace(file, content_now(path)).first;
    return known->second;
  };
  std::erase_if(next.entries, [&](const auto& item) {
    const JournalEntry& entry = item.second;
    const auto now = content_of(item.first.file, entry.origin.file);
    if (now == entry.origin.content) return false;
    const char* why = now ? "changed" : "gone";
    if (entry.step == OrderStep::Uncertain) {
      log_info(
          "Order for patient {} ends: its GDT file {} is {}; the lab may have issued a sample "
          "for it",
          entry.patient_number, dbg(path_text(entry.origin.file)), why);
    } else {
      log_info("Order of sample {} for patient {} ends: its GDT file {} is {}", entry.sample_number,
               entry.patient_number, dbg(path_text(entry.origin.file)), why);
    }
    return true;
  });
  std::erase_if(next.undeletable, [&](const auto& item) {
    const auto file = file_of_key(item.first);
    return !file || content_of(item.first, *file) != item.second;
  });

  lock_ = std::move(*lock);
  if (rewrite(next)) {
    next.tail_cut = false;
    next.stamp = stamp_of(path_);
    *state_ = std::move(next);
  }
}

std::vector<JournalEntry> OrderJournal::entries_of(const std::filesystem::path& file,
                                                   const ContentDigest& content) {
  const std::string key = file_key(file);
  std::vector<JournalEntry> found;
  for (const auto& [at, entry] : state().entries) {
    if (at.file == key && at.content == content) found.push_back(entry);
  }
  return found;
}

std::expected<void, IoError> OrderJournal::record(const JournalEntry& entry) {
  return append(line_of(entry_record(entry)));
}

std::expected<void, IoError> OrderJournal::end(const std::filesystem::path& file,
                                               const std::optional<ContentDigest>& content) {
  const std::string key = file_key(file);
  // Most files never had an entry: nothing to write for them.
  if (!state().has_file(key)) return {};
  json record{{"op", "end"}, {"file", key}};
  if (content) record["content"] = content->hex();
  return append(line_of(record));
}

bool OrderJournal::note_undeletable(const std::filesystem::path& file,
                                    const ContentDigest& content) {
  const std::string key = file_key(file);
  if (state().undeletable.contains({key, content})) return true;
  const json record{{"op", "undeletable"}, {"file", key}, {"content", content.hex()}};
  if (auto noted = append(line_of(record)); !noted) {
    log_warn("Order journal {} cannot be written: {}", dbg(path_text(path_)), dbg(noted.error()));
  }
  return false;
}

}  // namespace viduvorori
