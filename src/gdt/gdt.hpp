#pragma once
// GDT files: ISO 8859-15 text in which every line is one field (three digits of declared
// line length, four digits of field identifier, the content). The lines form sentences
// (8000 .. 8001) holding fields and objects (8002 .. 8003, each optionally introduced by an
// attribute line 81xx/82xx). From the master-data sentence 6301 the patient is taken and
// handed to the sample order.
//
// Texts in these records are UTF-8; identifiers stay text (0102 is not 102).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gdt/claimed_file.hpp"
#include "gdt/outcome.hpp"
#include "gdt/patient_data.hpp"
#include "support/content_digest.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

// Why a GDT file could not be read. The enumerators are in the order the errors are
// described to the user; only `IoError` carries a value.
class GdtError {
 public:
  enum class Kind {
    InvalidGdtFile,        // a line without the form: 3 digits, 4 digits, content
    InvalidGdtLineLength,  // a line whose declared length does not match its content
    IoError,               // the file cannot be opened or read
    IncompleteFile,        // the lines ended inside a sentence or an object
    InvalidGdtStructure,   // a field the parser's state does not allow
    IncorrectSentenceEnd,  // an 8001 line naming another sentence type
    UnexpectedState,       // the parser's own bookkeeping is inconsistent
  };

  // Any kind but `IoError`, which needs its cause: use `io`.
  explicit GdtError(Kind kind) : kind_(kind) {}
  static GdtError io(IoError error);

  Kind kind() const { return kind_; }
  // The system's error for `Kind::IoError`, else null.
  const IoError* io_error() const { return io_error_ ? &*io_error_ : nullptr; }

  friend bool operator==(const GdtError&, const GdtError&) = default;

 private:
  Kind kind_;
  std::optional<IoError> io_error_;
};

// `InvalidGdtStructure`, or `IoError(Os { code: 2, kind: NotFound, message: ".." })`.
void append_debug(std::string& out, const GdtError& error);

// One field: the identifier as its four digits and the content as it stands (trailing
// blanks included).
struct Field {
  std::string identifier;
  std::string content;
  friend bool operator==(const Field&, const Field&) = default;
};

// `Field { identifier: "3000", content: "x" }`
void append_debug(std::string& out, const Field& field);

// One parsed line: its field and the line length it declared (0 to 999).
struct FieldLine {
  Field field;
  std::uint64_t length = 0;
  friend bool operator==(const FieldLine&, const FieldLine&) = default;
};

// `FieldLine { length: 13, field: Field { .. } }`
void append_debug(std::string& out, const FieldLine& line);

struct Element;

// An object of a sentence: 8002 <object_id> .. 8003 <object_id>, optionally introduced by
// an attribute line (`identifier` 81xx/82xx and its content as `attribute`).
struct Object {
  std::optional<std::string> identifier;
  std::optional<std::string> attribute;
  std::string object_id;
  std::vector<Element> content;
  friend bool operator==(const Object&, const Object&) = default;
};

// An item of a sentence's or an object's content. Nearly every item is a field, so an object
// is kept on the heap: a sentence of many fields then needs half the memory.
class Element {
 public:
  // Implicit: an element is just its field or object.
  Element(const Field& field) : value_(field) {}
  Element(Field&& field) : value_(std::move(field)) {}
  Element(Object object);
  Element(const Element& other);
  Element& operator=(const Element& other);
  Element(Element&&) noexcept = default;
  Element& operator=(Element&&) noexcept = default;
  ~Element();

  // The field or object this element carries, or null.
  const Field* field() const { return std::get_if<Field>(&value_); }
  const Object* object() const;

  friend bool operator==(const Element& a, const Element& b);

 private:
  std::variant<Field, std::unique_ptr<Object>> value_;
};

// A sentence: 8000 <sentence_type> .. 8001 <sentence_type>.
struct Sentence {
  std::string sentence_type;
  std::vector<Element> content;
  friend bool operator==(const Sentence&, const Sentence&) = default;
};

// `Object { identifier: Some("8145"), attribute: Some("Obj_0045"), object_id: "Obj_0045",
// content: [..] }`
void append_debug(std::string& out, const Object& object);
// `Field(Field { .. })` or `Object(Object { .. })`
void append_debug(std::string& out, const Element& element);
// `Sentence { sentence_type: "6301", content: [..] }`
void append_debug(std::string& out, const Sentence& sentence);

// --- Reading lines -----------------------------------------------------------------------

// Decodes ISO 8859-15 (Latin-9) bytes to UTF-8, one character per byte. No byte-order mark
// is recognised.
std::string decode_latin9(std::string_view bytes);

// Parses one decoded line (UTF-8, without its terminator). The declared length must equal
// the content's character count plus 9, whatever terminator the line had. A mismatch is
// logged (target viduvorori::gdt) and gives `InvalidGdtLineLength`; a line without the form
// gives `InvalidGdtFile` and logs nothing.
std::expected<FieldLine, GdtError> parse_line(std::string_view line);

// The field lines of a file's raw bytes, in order: lines end at LF (a CR directly before it
// is dropped, a lone CR is content); a last line without LF counts, an empty line is a line
// (and fails). The first bad line ends the reading with its error.
std::expected<std::vector<FieldLine>, GdtError> read_field_lines_from_bytes(std::string_view bytes);

// `read_field_lines_from_bytes` on the file's contents; `IoError` when it cannot be opened
// or read. An empty file gives no lines.
std::expected<std::vector<FieldLine>, GdtError> read_field_lines(const std::filesystem::path& path);

// --- Structure ---------------------------------------------------------------------------

// Gives the lines their sentence and object structure (the lines are consumed: their texts
// are moved into the result). Fails with the first structural fault; no partial result.
std::expected<std::vector<Sentence>, GdtError> build_sentences(std::vector<FieldLine> lines);

// `read_field_lines` then `build_sentences`: every line is read and checked before any
// structure is built, so a bad line wins over an earlier structural fault.
std::expected<std::vector<Sentence>, GdtError> parse_gdt_file(const std::filesystem::path& path);

// The same from a file's raw bytes.
std::expected<std::vector<Sentence>, GdtError> parse_gdt_bytes(std::string_view bytes);

// --- Patient master data -----------------------------------------------------------------

// The first object among the container's direct content that matches: its attribute
// identifier equals `identifier`, or, when it has no attribute, its `object_id` equals
// `object_id`.
std::optional<Object> find_object(const Sentence& sentence, std::string_view identifier,
                                  std::string_view object_id);
std::optional<Object> find_object(const Object& object, std::string_view identifier,
                                  std::string_view object_id);

// The content of the first field among the object's direct content with `identifier`.
std::optional<std::string> find_field(const Object& object, std::string_view identifier);

// The content of the first line of the whole list with `identifier`.
std::optional<std::string> find_line_field(const std::vector<FieldLine>& lines,
                                           std::string_view identifier);

// A birthday written %Y%m%d: exactly eight ASCII digits forming a real date, else nullopt.
std::optional<std::chrono::year_month_day> parse_birthday(std::string_view text);

// Takes the patient out of every master-data sentence (6301, patient object 8145/Obj_0045,
// person object 8147/Obj_0047) and hands each to `complete_order`, in file order, one after
// the other. Logs what it finds and skips. Returns the outcome of the first order that did not
// finish (later sentences are not looked at), else `Finished`.
Outcome handle_sentences(const std::vector<Sentence>& sentences,
                         const CompleteOrder& complete_order);

// The flat reading: the first occurrence of each patient field anywhere in the file gives
// at most one order. Returns the order's outcome (`Finished` when there was none).
Outcome handle_field_lines(const std::vector<FieldLine>& lines,
                           const CompleteOrder& complete_order);

// --- Unfinished files --------------------------------------------------------------------

// Whether the bytes look like the start of a file its writer has not finished: the structured
// reading ends with IncompleteFile, or a sentence length field (8100) declares more bytes than
// the file holds from that sentence's first line on. A complete file can look like this too
// (a sentence without its "8001" line): only watching the file tells them apart. Logs
// nothing, so that what a file's handling logs does not depend on whether it looked.
bool looks_unfinished(std::string_view bytes);

// A file looked at from time to time, by its identity (nullopt once it is gone).
struct WatchFile {
  std::function<std::optional<FileIdentity>()> identify;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// `watch` on the file at `path`, with the real clock.
WatchFile watch_file_on_disk(const std::filesystem::path& path);

// How a file at a path is watched: watch_file_on_disk, or a test's own clock and writer.
using WatchFileAt = std::function<WatchFile(const std::filesystem::path&)>;

struct UnchangedWait {
  std::chrono::milliseconds quiet{2000};   // unchanged this long: the writer is done
  std::chrono::milliseconds bound{30000};  // the longest wait
  std::chrono::milliseconds poll{100};
};

// Looks at the file every `poll` until it has stayed the same for `quiet`, or `bound` has
// passed, or it is gone. Returns what it saw last. `seen` is what the caller saw of the file
// just now (its claim, say): the wait starts from it instead of looking at once.
std::optional<FileIdentity> wait_until_unchanged(const WatchFile& watch,
                                                 const UnchangedWait& times = {},
                                                 std::optional<FileIdentity> seen = std::nullopt);

// --- One file ----------------------------------------------------------------------------

// Where a patient's order stands in its GDT file: the file, what was read of it (nullopt when
// its digest could not be taken), and the patient's place among the file's orders, from 0.
struct OrderPlace {
  const std::filesystem::path& file;
  const std::optional<ContentDigest>& content;
  std::size_t position;
  // The file that was read, as its claim saw it (nullopt where it was not claimed).
  std::optional<FileIdentity> identity = {};
};

// How the handling of one GDT file ended, and the file it left at the path. The file's identity
// is read once by the claim and handed on from there, so that what comes after the handling
// (the notices, the files kept until the next start) need not look at the file again.
struct HandledGdtFile {
  Outcome outcome = Outcome::Finished;
  // What the path names as the handling ends, as the handling last saw it: the claimed file
  // while it stays, another file the deletion found there instead; nullopt when nothing is
  // there any more (deleted, or gone), or when the handling never looked (another instance or
  // a writer had the file).
  std::optional<FileIdentity> left = {};
};

// Completes the order of one patient of a file; the file handling waits for it. Returns how the
// order ended: Finished, or what becomes of the file (Retry, Resume, Kept, Uncertain, Refused).
using CompleteFileOrder = std::function<Outcome(PatientData, const OrderPlace&)>;

// Told that the handling is done with the file whose content is given: it was deleted, or
// the path names another file by now. Its orders end there.
using FileDone = std::function<void(const std::optional<ContentDigest>&)>;

// Told, with the error, that a file at the path could not be read at all (it cannot be opened,
// is too large, or holds no GDT lines). Not told of a file that is gone: another instance
// handled it, or its writer withdrew it.
using ReportUnreadable = std::function<void(const GdtError&)>;

// Handles one GDT file to its end: waits `delay_seconds` (DELAY) when given, claims the file (see
// ClaimedFile; an entry that is not a regular file is left alone with an error record, and a
// file gone before its claim, taken by another instance or an earlier handling, costs only a
// debug record), reads it once (a file that looks unfinished, whatever its time says, is
// watched with `watch` (empty: watch_file_on_disk) and read again once it stayed unchanged
// for 2 s, at most 30 s later) with its structure
// (falling back to the flat list of lines), hands the patients to `complete_order` with their
// place in the file, and deletes the file if its path still names the file that was read.
// Everything is logged. An order that did not finish ends the handling at once and leaves the
// file in place, and its outcome is the handling's; a file whose orders are done but that cannot
// be deleted stays too (Undeletable). When `announced` is given (the identity a watcher event saw
// once the file's writer was done), a file that differs from it is skipped: it is a newer file.
// A file that cannot be read is also told to `unreadable`, and a file the handling is done with
// to `done`, when given.
HandledGdtFile handle_gdt_file(const std::filesystem::path& path,
                               const std::optional<FileIdentity>& announced,
                               std::optional<std::uint64_t> delay_seconds,
                               const CompleteFileOrder& complete_order,
                               const ReportUnreadable& unreadable = {}, const FileDone& done = {},
                               const WatchFileAt& watch = {});

}  // namespace viduvorori
