#include "desktop/label_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "labclient/lab_client.hpp"
#include "orders/file_ops.hpp"
#include "support/content_digest.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

using json = nlohmann::json;

constexpr std::size_t kChecksumDigits = 16;

std::string checksum_of(std::string_view text) {
  const auto digest = digest_of(text);
  if (!digest) return std::string(kChecksumDigits, '-');  // never checks out
  return digest->hex().substr(0, kChecksumDigits);
}

std::string line_of(const StoredLabel& label) {
  const json record{{"sample_id", label.sample_id},
                    {"sample_number", label.sample_number},
                    {"patient", label.patient_number},
                    {"family_name", label.family_name},
                    {"stored", label.stored.time_since_epoch().count()}};
  // A name that is not UTF-8 is written replaced, never refused.
  const std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace);
  return checksum_of(text) + " " + text + "\n";
}

// A sample id names a file in PDF_DIR, and so is taken only as a UUID, in its canonical form:
// a forged line must not make a reprint open or print any other file.
std::optional<std::string> canonical_sample_id(std::string_view text) {
  const auto id = Uuid::parse(text);
  if (!id) return std::nullopt;
  return id->to_string();
}

// The list file's bytes; nullopt when there is none to read.
// The list's text; nullopt when there is none, or when what has its name is no file of ours to
// read (a link, a pipe, ...: never followed, never waited on), which costs a warn record.
std::optional<std::string> read_list_file(const std::filesystem::path& file) {
  // Ten labels take a few kilobytes; a larger file is not the program's.
  constexpr std::uint64_t kLargestList = 1024 * 1024;
  const auto path = path_text(file);
  if (!path) return std::nullopt;
  auto read = read_own_file(*path, kLargestList);
  if (!read) {
    log_warn("Label list {} cannot be read: {}", dbg(*path), dbg(read.error()));
    return std::nullopt;
  }
  return std::move(*read);
}

std::optional<StoredLabel> label_of(std::string_view line) {
  if (line.size() <= kChecksumDigits + 1 || line[kChecksumDigits] != ' ') return std::nullopt;
  const std::string_view body = line.substr(kChecksumDigits + 1);
  if (checksum_of(body) != line.substr(0, kChecksumDigits)) return std::nullopt;
  const json record = json::parse(body, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto stored = record.find("stored");
  const auto given_id = text("sample_id");
  const auto id = given_id ? canonical_sample_id(*given_id) : std::nullopt;
  const auto number = text("sample_number");
  const auto patient = text("patient");
  const auto name = text("family_name");
  if (!id || !number || !patient || !name || stored == record.end() ||
      !stored->is_number_integer()) {
    return std::nullopt;
  }
  return StoredLabel{*id, *number, *patient, *name,
                     std::chrono::sys_seconds(std::chrono::seconds(stored->get<std::int64_t>()))};
}

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::string label_entry_text(const StoredLabel& label, ClockTime stored_at) {
  return fmt::format("{:02}:{:02} \u00B7 {} {} \u00B7 {}", stored_at.hour, stored_at.minute,
                     label.patient_number, label.family_name, label.sample_number);
}

LabelList::LabelList(std::filesystem::path file, std::filesystem::path pdf_dir)
    : file_(std::move(file)), pdf_dir_(std::move(pdf_dir)) {}

std::filesystem::path LabelList::pdf_path(const StoredLabel& label) const {
  return pdf_dir_ / path_from_text(label.sample_id + ".pdf");
}

void LabelList::read_once() {
  if (read_) return;
  read_ = true;
  const auto read = read_list_file(file_);
  if (!read) return;
  const std::string& text = *read;
  std::size_t number = 0;
  bool damaged = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    // A last line without its line feed was cut off while it was written.
    const bool whole = end < text.size();
    at = end + 1;
    ++number;
    if (line.empty()) continue;
    auto label = whole ? label_of(line) : std::nullopt;
    if (!label) {
      log_warn("Label list {}: line {} is damaged and skipped", dbg(path_text(file_)), number);
      damaged = true;
      continue;
    }
    const bool listed = std::any_of(labels_.begin(), labels_.end(), [&](const auto& other) {
      return other.sample_id == label->sample_id;
    });
    if (!listed && labels_.size() < kLabelsListed) labels_.push_back(std::move(*label));
  }
  if (drop_gone() || damaged) write();
}

bool LabelList::drop_gone() {
  const auto gone = std::remove_if(labels_.begin(), labels_.end(), [&](const StoredLabel& label) {
    return !is_file(pdf_path(label));
  });
  if (gone == labels_.end()) return false;
  labels_.erase(gone, labels_.end());
  return true;
}

void LabelList::write() {
  std::string text;
  for (const auto& label : labels_) text += line_of(label);
  const auto target = path_text(file_);
  if (!target) return;
  if (auto written = write_file(*target, text); !written) {
    log_warn("Label list {} cannot be written: {}", dbg(*target), dbg(written.error().error));
  }
}

std::vector<StoredLabel> LabelList::current() {
  read_once();
  if (drop_gone()) write();
  return labels_;
}

void LabelList::add(StoredLabel label) {
  read_once();
  const bool listed = std::any_of(labels_.begin(), labels_.end(), [&](const auto& other) {
    return other.sample_id == label.sample_id;
  });
  bool changed = drop_gone();
  if (!listed) {
    labels_.insert(labels_.begin(), std::move(label));
    if (labels_.size() > kLabelsListed) labels_.resize(kLabelsListed);
    changed = true;
  }
  if (changed) write();
}

std::optional<std::filesystem::path> LabelList::pdf_of(std::string_view sample_id) {
  read_once();
  const auto found = std::find_if(labels_.begin(), labels_.end(),
                                  [&](const auto& label) { return label.sample_id == sample_id; });
  if (found == labels_.end()) return std::nullopt;
  auto path = pdf_path(*found);
  if (!is_file(path)) return std::nullopt;
  return path;
}

}  // namespace viduvorori
