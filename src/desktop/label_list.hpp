#pragma once
// The labels this program stored lately, kept for the tray's "Etikett erneut drucken": a small
// file in the working directory (created for its owner alone), one checksummed line a label,
// rewritten whole through a temporary file, so that the list survives a restart. Portable.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/tray_status.hpp"

namespace viduvorori {

// A label stored in PDF_DIR, as its menu entry names it. Never the patient's given name or
// birthday.
struct StoredLabel {
  std::string sample_id;      // the label is `<sample_id>.pdf` in PDF_DIR
  std::string sample_number;  // the full sample number
  std::string patient_number;
  std::string family_name;
  std::chrono::sys_seconds stored;  // when the program stored it

  friend bool operator==(const StoredLabel&, const StoredLabel&) = default;
};

// How many labels the list keeps.
inline constexpr std::size_t kLabelsListed = 10;

// The label's menu entry, "10:42 · 4711 Müller-Weiß · <sample number>", with the local time
// of storing.
std::string label_entry_text(const StoredLabel& label, ClockTime stored_at);

// The list. Used by the main task alone; every failure to read or write it costs a warn
// record and nothing else (the labels stay in PDF_DIR either way).
class LabelList {
 public:
  // The list kept in `file`, of labels in `pdf_dir`; nothing is read yet.
  LabelList(std::filesystem::path file, std::filesystem::path pdf_dir);

  // The labels whose PDF is still in PDF_DIR, newest first, at most kLabelsListed. The file is
  // read at the first call (a line that does not check out is skipped with a warn record);
  // a label whose PDF is gone (removed by the retention, say) drops out of the file too.
  std::vector<StoredLabel> current();

  // Puts a label just stored at the top and writes the list. A label listed already keeps
  // its place and time (an order taken up again stores the same label).
  void add(StoredLabel label);

  // The PDF of the listed label `sample_id`, while it is still in PDF_DIR.
  std::optional<std::filesystem::path> pdf_of(std::string_view sample_id);

  std::filesystem::path pdf_path(const StoredLabel& label) const;

 private:
  void read_once();
  // Drops the labels whose PDF is gone; true when one was dropped.
  bool drop_gone();
  void write();

  std::filesystem::path file_;
  std::filesystem::path pdf_dir_;
  bool read_ = false;
  std::vector<StoredLabel> labels_;  // newest first
};

}  // namespace viduvorori
