/*
 * Deletes PDF files older than a keep period from PDF_DIR. run_pdf_retention turns the period into
 * a cut-off before now, opens the directory through PdfDirectory and gives up when others could
 * replace it. It passes each entry whose name ends in .pdf to check_pdf_file, which deletes the
 * entry only when it was modified before the cut-off and is a regular file. A problem with one
 * entry is logged and the loop goes on with the next.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "orders/orders.hpp"
#include "orders/pdf_directory.hpp"
#include "orders/utc_time.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/path_text.hpp"

namespace viduvorori {
namespace {

// 2^32-1 seconds, about 136 years.
constexpr std::int64_t kMaxKeepSeconds = 4'294'967'295;

}  // namespace

UtcInstant utc_now() {
  return UtcInstant::from(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void run_pdf_retention(const std::filesystem::path& pdf_dir, std::int64_t keep_seconds,
                       UtcInstant now) {
  // The configuration keeps the period within 0..2^32-1 s.
  const UtcInstant cutoff =
      now.before(std::chrono::seconds(std::clamp<std::int64_t>(keep_seconds, 0, kMaxKeepSeconds)));
  log_debug("Deleting PDF files before {}", dbg(cutoff));

  std::error_code error;
  // A missing PDF_DIR, or a path that is not a directory, ends the run after only the debug line.
  if (!std::filesystem::is_directory(pdf_dir, error)) return;

  auto directory = PdfDirectory::open(pdf_dir);
  if (!directory) {
    log_error("Could not read PDF_DIR: {}", dbg(directory.error()));
    return;
  }
  if ((*directory)->others_can_replace()) {
    // Whoever can replace PDF_DIR by a link to another folder would have that folder's PDF
    // files deleted.
    log_warn("PDF_DIR {} is in a folder that other users can change: no PDF files are deleted",
             dbg(pdf_dir));
    return;
  }
  DirectoryNames listed = (*directory)->names();
  for (const std::filesystem::path& name : listed.names) {
    const std::filesystem::path path = pdf_dir / name;
    const std::optional<std::string> text = path_text(path);
    if (!text) {
      std::string written;
      append_debug(written, path);
      log_warn("Cannot get name for {}", written);
      continue;
    }
    // The suffix test is case-sensitive: report.PDF and report.pdf.bak are left alone, while a
    // file named just .pdf matches.
    if (text->ends_with(".pdf")) check_pdf_file(**directory, name, *text, cutoff);
  }
  // A failed step leaves the listing at its end: nothing after the bad entry can be read.
  if (listed.error) log_warn("Error reading directory entry: {}", dbg(*listed.error));
}

void check_pdf_file(PdfDirectory& directory, const std::filesystem::path& name,
                    const std::string& path_text, UtcInstant cutoff) {
  log_debug("PDF file: {}", path_text);
  const auto modified = directory.modification_time(name);
  if (!modified) {
    log_warn("Cannot get metadata for {}: {}", path_text, dbg(modified.error()));
    return;
  }
  log_debug("Modification time: {}", dbg(*modified));
  // Strictly before: a file modified exactly at the cut-off is kept.
  if (!(*modified < cutoff)) return;
  const auto type = directory.type(name);
  if (!type) {
    log_warn("Cannot get metadata for {}: {}", path_text, dbg(type.error()));
    return;
  }
  // A directory is reported as an is_a_directory failure without any attempt to remove it.
  if (*type == EntryType::Directory) {
    log_warn("Could not delete {}: {}", path_text,
             dbg(IoError::from_error_code(std::make_error_code(std::errc::is_a_directory))));
    return;
  }
  if (*type != EntryType::Regular) {
    // A link is left alone: its target may be anybody's file, anywhere.
    log_warn("Not deleting {}: it is not a regular file", path_text);
    return;
  }
  if (auto removed = directory.remove(name); !removed) {
    log_warn("Could not delete {}: {}", path_text, dbg(removed.error()));
    return;
  }
  log_info("Deleted file: {}", path_text);
}

}  // namespace viduvorori
