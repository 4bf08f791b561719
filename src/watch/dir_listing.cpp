/*
 * Walks a directory's entries that are not directories, and compares successive listings.
 * list_files pairs each name with its identity. ListingDiff maps each name to its last identity
 * and to whether it was reported, and each take replaces that map whole, so names missing from a
 * listing are forgotten.
 */
#include "watch/dir_listing.hpp"

#include <system_error>

namespace viduvorori {

std::expected<void, IoError> for_each_file(
    const std::filesystem::path& directory,
    const std::function<ScanStep(const std::filesystem::path&)>& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(directory, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(ec)) {
    const std::filesystem::path path = directory / entries->path().filename();
    std::error_code type_ec;
    // An entry whose type cannot be read counts as a file.
    if (std::filesystem::is_directory(path, type_ec)) continue;
    if (visit(path) == ScanStep::Stop) return {};
  }
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

std::expected<std::vector<ListedFile>, IoError> list_files(const std::filesystem::path& directory) {
  std::vector<ListedFile> files;
  auto walked = for_each_file(directory, [&](const std::filesystem::path& path) {
    files.push_back(ListedFile{path.filename(), identify_file(path)});
    return ScanStep::Next;
  });
  if (!walked) return std::unexpected(walked.error());
  return files;
}

ListingDiff::ListingDiff(const std::vector<ListedFile>& now) {
  for (const auto& file : now) seen_[file.name] = Seen{file.identity, true};
}

void ListingDiff::note_reported(const std::filesystem::path& name) { seen_[name].reported = true; }

void ListingDiff::note_gone(const std::filesystem::path& name) { seen_.erase(name); }

std::vector<std::filesystem::path> ListingDiff::take(const std::vector<ListedFile>& listing) {
  std::vector<std::filesystem::path> fresh;
  std::map<std::filesystem::path, Seen> seen;
  for (const auto& file : listing) {
    const auto before = seen_.find(file.name);
    Seen now{file.identity, false};
    // Once reported, a name stays reported while it holds the same file or either identity is
    // unknown; another file under it starts over.
    if (before != seen_.end() && before->second.reported) {
      const auto& was = before->second.identity;
      // Reported by the notification before a listing saw it: its identity is learnt now.
      now.reported = !was || !file.identity || was->same_file(*file.identity);
    } else if (before != seen_.end() && file.identity && before->second.identity == file.identity) {
      now.reported = true;
      fresh.push_back(file.name);
    }
    seen[file.name] = now;
  }
  // What no listing holds any more is forgotten: a file that takes its name later is new.
  seen_ = std::move(seen);
  return fresh;
}

}  // namespace viduvorori
