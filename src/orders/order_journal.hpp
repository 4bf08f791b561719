#pragma once
// The order journal: what the lab service issued for each patient of a GDT file, and how far
// the order got, kept on the disk so that no run of the program ever orders it a second time.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/content_digest.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

class FileLock;

// How far an order got. Each step is on the disk before the next one starts.
enum class OrderStep {
  Uncertain,     // the request was sent and no reply decoded: the lab may have issued a sample
  SampleIssued,  // the lab issued the sample: its label is yet to be stored
  LabelStored,   // the label is in the PDF directory: it is yet to be printed
  Printed,       // the print program ended (or was left running): nothing is left to do
};

// `SampleIssued`, ...
void append_debug(std::string& out, OrderStep step);

// One patient's order in one GDT file's content.
struct OrderOrigin {
  std::filesystem::path file;  // the GDT file
  ContentDigest content;       // of the bytes that were read
  std::size_t position = 0;    // the patient's place among the file's orders, from 0

  friend bool operator==(const OrderOrigin&, const OrderOrigin&) = default;
};

struct JournalEntry {
  OrderOrigin origin;
  std::string patient_number;
  OrderStep step = OrderStep::Uncertain;
  std::string sample_id;      // the sample's id as text, once issued
  std::string sample_number;  // the full sample number, once issued

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// The content of the file at a path as it is now; nullopt when it is gone or is no regular
// file any more.
using ContentNow = std::function<std::optional<ContentDigest>(const std::filesystem::path&)>;

// The digest of the regular file at `path` as it is now (at most 16 MiB are read).
std::optional<ContentDigest> current_content(const std::filesystem::path& path);

// The journal file: one record a line, each with a checksum of its own, appended and flushed
// to the disk before the order takes its next step. A record that does not check out (cut
// off by a crash, overwritten) is skipped with a warn record, and the rest is read. Several
// running instances may append to the same journal; only one at a time rewrites it.
// Used by the main task alone.
class OrderJournal {
 public:
  // The journal at `path` (created for its owner alone at the first record); nothing is read
  // or written yet.
  explicit OrderJournal(std::filesystem::path path);
  OrderJournal(OrderJournal&&) noexcept;
  OrderJournal& operator=(OrderJournal&&) noexcept;
  ~OrderJournal();

  // At start: the entries whose GDT file is gone, or whose content changed, end (an info
  // record names each one's sample number, so the staff can find it at the lab), and the file
  // is rewritten with what is left, through a temporary file and a rename. Left alone while
  // another running instance uses the journal.
  void compact(const ContentNow& content_now = current_content);

  // The entries of the file with that content, as the journal on the disk has them now.
  std::vector<JournalEntry> entries_of(const std::filesystem::path& file,
                                       const ContentDigest& content);

  // Adds or updates the entry of its origin, on the disk before it returns.
  std::expected<void, IoError> record(const JournalEntry& entry);

  // Ends the entries of the file: of the given content, or of any (nullopt).
  std::expected<void, IoError> end(const std::filesystem::path& file,
                                   const std::optional<ContentDigest>& content);

  // Notes that the file with that content is done but could not be deleted, and whether it
  // had been noted before: its staff hear of it once.
  bool note_undeletable(const std::filesystem::path& file, const ContentDigest& content);

  struct State;  // the journal folded (order_journal.cpp)

 private:
  // The journal as the disk has it now: read again only when the file changed since this
  // instance last read or wrote it.
  const State& state();
  std::expected<void, IoError> append(const std::string& line);
  bool rewrite(const State& state);

  std::filesystem::path path_;
  std::unique_ptr<FileLock> lock_;  // held while this instance may rewrite the journal
  std::unique_ptr<State> state_;    // as last read or written
  bool warned_ = false;             // damaged records are warned of at the first reading
};

}  // namespace viduvorori
