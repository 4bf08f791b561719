// Telling a GDT file that its writer has not finished from one that is complete, and waiting
// for the rest of it.

#include <charconv>
#include <string_view>
#include <thread>

#include "gdt/field_line_reader.hpp"
#include "gdt/gdt.hpp"

namespace viduvorori {
namespace {

// Whether a sentence length field (8100) declares more bytes than the file holds from the
// start of its sentence on. Looks at the raw lines, which may end in the middle.
bool sentence_longer_than_file(std::string_view bytes) {
  std::optional<std::size_t> sentence_start;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 7) {
      const std::string_view identifier = line.substr(3, 4);
      if (identifier == "8000") sentence_start = start;
      if (identifier == "8100" && sentence_start) {
        std::string_view digits = line.substr(7);
        while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
        std::uint64_t declared = 0;
        const auto [rest, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), declared);
        if (error == std::errc() && rest == digits.data() + digits.size() && !digits.empty() &&
            declared > bytes.size() - *sentence_start) {
          return true;
        }
      }
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool looks_unfinished(std::string_view bytes) {
  if (sentence_longer_than_file(bytes)) return true;
  // Only a look: the reading that follows logs what is wrong with the file, once.
  const auto sentences = parse_gdt_bytes(bytes, LineRecords::Silent);
  return !sentences && sentences.error().kind() == GdtError::Kind::IncompleteFile;
}

std::optional<FileIdentity> wait_until_unchanged(const WatchFile& watch, const UnchangedWait& times,
                                                 std::optional<FileIdentity> seen) {
  const auto start = watch.now();
  if (!seen) seen = watch.identify();
  auto since = start;
  while (seen) {
    const auto now = watch.now();
    if (now - since >= times.quiet || now - start >= times.bound) break;
    watch.sleep(times.poll);
    auto again = watch.identify();
    if (again != seen) since = watch.now();
    seen = std::move(again);
  }
  return seen;
}

WatchFile watch_file_on_disk(const std::filesystem::path& path) {
  return WatchFile{[path] { return identify_file(path); },
                   [] { return std::chrono::steady_clock::now(); },
                   [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }};
}

}  // namespace viduvorori
