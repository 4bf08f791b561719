#pragma once
// The order journal: what the lab service issued for each patient of a GDT file, and how far
// the order got, kept on the disk so that no run of the program ever orders it a second time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gdt/claimed_file.hpp"
#include "support/content_digest.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// How far an order got. Each step is on the disk before the next one starts.
enum class OrderStep {
  Uncertain,     // the request is being sent, or was sent and no reply decoded: the lab may
                 // have issued a sample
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

// Which file an order was read from, as far as a done order's entry needs it: the file's
// number and modification time. Identical bytes in another file, or in this one written
// again, are another order.
struct DoneFile {
  std::uint64_t number = 0;
  std::int64_t modified = 0;

  static DoneFile of(const FileIdentity& identity) { return {identity.number, identity.modified}; }
  friend bool operator==(const DoneFile&, const DoneFile&) = default;
};

struct JournalEntry {
  OrderOrigin origin;
  std::string patient_number;
  OrderStep step = OrderStep::Uncertain;
  std::string sample_id;      // the sample's id in its canonical text, once issued
  std::string sample_number;  // the full sample number, once issued
  // The file the order was read from; a Printed entry holds only while the path names it.
  std::optional<DoneFile> done_file{};

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// What a file's content is now: nullopt when nothing (or no regular file) is at the path; an
// error when that cannot be told (no access, no digest).
using ContentNow = std::function<std::expected<std::optional<ContentDigest>, IoError>(
    const std::filesystem::path&)>;

// The digest of the regular file at `path` as it is now (at most 16 MiB are read).
std::expected<std::optional<ContentDigest>, IoError> current_content(
    const std::filesystem::path& path);

// The identity of the file system of a directory that can be listed (see volume_of in
// support/file_place.hpp); an error when it cannot be listed.
using DirectoryNow =
    std::function<std::expected<std::string, IoError>(const std::filesystem::path&)>;

// `volume_of` for a directory whose entries can be read.
std::expected<std::string, IoError> listed_volume(const std::filesystem::path& directory);

// What the journal sees of the GDT files and their directories; the disk's, but in tests.
struct FileSight {
  ContentNow content = current_content;
  DirectoryNow directory = listed_volume;
};

// The journal file: one record a line, each with a checksum of its own, appended and flushed
// to the disk before the order takes its next step. It is read once, at its first use, and
// kept folded in memory from then on: one running instance alone uses a working directory.
// A record whose checksum is proved wrong (cut off by a crash, overwritten) is skipped with a
// warn record; one that cannot be checked (no digest) or is not understood (a newer version's)
// is ignored and kept as it stands in every rewrite. A journal that cannot be read (no access,
// a directory, link or pipe in its place) is unusable: nothing is written or rewritten, and
// it is read again at the next use. Used by the main task alone.
class OrderJournal {
 public:
  // The journal at `path` (created for its owner alone at the first record); nothing is read
  // or written yet.
  explicit OrderJournal(std::filesystem::path path, FileSight sight = {});
  OrderJournal(OrderJournal&&) noexcept;
  OrderJournal& operator=(OrderJournal&&) noexcept;
  ~OrderJournal();

  // At start: the entries whose GDT file is gone, or whose content changed, end (an info
  // record names each one's sample number, so the staff can find it at the lab), and the file
  // is rewritten with what is left, through a temporary file and a rename. Only what was seen
  // ends: when a directory of an entry cannot be listed, or lies on another file system than
  // the entry was written on, nothing ends and nothing is rewritten (one warn record says why).
  void compact();

  // The entries of the file with that content, as the journal has them; an error when the
  // journal cannot be read. A Printed entry is left out when `file_now` (the file the path
  // names now) is another file than the one it was done with.
  std::expected<std::vector<JournalEntry>, IoError> entries_of(
      const std::filesystem::path& file, const ContentDigest& content,
      const std::optional<DoneFile>& file_now = std::nullopt);

  // Adds or updates the entry of its origin, on the disk before it returns. Fails when the
  // journal cannot be read or written, or no checksum can be made.
  std::expected<void, IoError> record(const JournalEntry& entry);

  // Drops the entry of the origin again (a request that issued no sample, for certain).
  std::expected<void, IoError> drop(const OrderOrigin& origin);

  // Ends the entries of the file: of the given content (the handling is done with it), or of
  // any (nullopt: the file was seen gone). An info record names each order that ends unfinished,
  // and for a file seen gone each order.
  std::expected<void, IoError> end(const std::filesystem::path& file,
                                   const std::optional<ContentDigest>& content);

  // Notes that the file with that content is done but could not be deleted, and whether it
  // had been noted before for the same file: its staff hear of it once. The note ends when the
  // file is seen gone.
  bool note_undeletable(const std::filesystem::path& file, const ContentDigest& content,
                        const std::optional<DoneFile>& file_now = std::nullopt);

  // The journal's path, for the records that name it.
  const std::filesystem::path& path() const { return path_; }

  struct State;  // the journal folded (order_journal.cpp)

 private:
  // The journal folded: read from the disk at its first use, or again after it could not be.
  std::expected<State*, IoError> state();
  std::expected<void, IoError> append(const std::string& line);
  bool rewrite(State& state);

  std::filesystem::path path_;
  FileSight sight_;
  std::unique_ptr<State> state_;  // as last read or written
};

}  // namespace viduvorori
