// The life of one GDT file: delay, claim, reading (structured, else flat), patient, deletion.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "gdt/gdt.hpp"
#include "support/debug_form.hpp"
#include "support/log.hpp"
#include "support/path_text.hpp"

namespace viduvorori {

namespace {

// No practice writes a GDT file of this size; reading a bigger one could exhaust the memory.
constexpr std::uint64_t kMaxGdtFileSize = 16 * 1024 * 1024;

void wait_delay(std::uint64_t seconds) {
  // A delay beyond what the clock can count waits as long as it can.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::this_thread::sleep_for(
      std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest))));
  log_debug("sleeping ended");
}

// Which reading the file got, and how its orders ended.
struct Reading {
  bool read = false;
  Outcome order = Outcome::Finished;
  std::size_t orders = 0;                // how many patients were handed on
  std::optional<ContentDigest> content;  // of the bytes read, when they were
};

// What `parse` makes of the file's bytes, or the error that kept them from being read.
template <class Parse>
auto parse_read(const std::expected<std::string, IoError>& bytes, Parse parse)
    -> decltype(parse(*bytes)) {
  if (!bytes) return std::unexpected(GdtError::io(bytes.error()));
  return parse(*bytes);
}

// The structured reading, else the flat one, both on the same bytes: what is deleted later is
// exactly what was read.
Reading read_and_handle(const std::expected<std::string, IoError>& bytes,
                        const std::filesystem::path& path,
                        const std::optional<FileIdentity>& identity,
                        const CompleteFileOrder& complete_order,
                        const ReportUnreadable& unreadable) {
  // The same bytes give the same patients in the same order: a patient's place identifies
  // its order when the file is handled again.
  std::optional<ContentDigest> content;
  if (bytes) {
    if (auto digest = digest_of(*bytes)) {
      content = *digest;
    } else {
      log_warn("No digest of {}: no sample is requested for its orders: {}", dbg(path_text(path)),
               dbg(digest.error()));
    }
  }
  std::size_t orders = 0;
  const CompleteOrder in_place = [&](PatientData patient) {
    return complete_order(std::move(patient), OrderPlace{path, content, orders++, identity});
  };
  auto sentences = parse_read(bytes, parse_gdt_bytes);
  if (sentences) {
    const Outcome order = handle_sentences(*sentences, in_place);
    return {true, order, orders, content};
  }
  log_warn("Could not load GDT file: {} -> Trying low level", dbg(sentences.error()));

  auto lines = parse_read(bytes, read_field_lines_from_bytes);
  if (lines) {
    const Outcome order = handle_field_lines(*lines, in_place);
    return {true, order, orders, content};
  }
  log_error("Failed to load GDT file: {}", dbg(lines.error()));
  const IoError* io = lines.error().io_error();
  if (unreadable && !(io && io->kind() == ErrorKind::NotFound)) unreadable(lines.error());
  return {};
}

// What the deletion after the reading came to.
struct Deletion {
  bool done = false;  // the handling is done with the file: it is gone, or another has its name
  std::optional<FileIdentity> left;  // what the path names now, as the deletion saw it
};

Deletion remove_handled(ClaimedFile& file, const std::filesystem::path& path) {
  auto removed = file.remove_if_unchanged();
  if (!removed) {
    log_warn("Failed to remove GDT file: {}", dbg(removed.error()));
    // It failed after finding the claimed file unchanged at the path.
    return {false, file.identity()};
  }
  if (removed->outcome == RemoveOutcome::Gone) {
    // A file that is gone already was not removed by us either.
    log_warn(
        "Failed to remove GDT file: {}",
        dbg(IoError::from_error_code(std::make_error_code(std::errc::no_such_file_or_directory))));
  } else if (removed->outcome == RemoveOutcome::Replaced) {
    log_warn(
        "GDT file {} was replaced while it was handled: the new file is kept for its own "
        "handling",
        dbg(path_text(path)));
  }
  return {true, removed->found};
}

using Claim = std::expected<std::unique_ptr<ClaimedFile>, ClaimError>;

// Whether a file that could not be opened is gone from its directory: another instance or an
// earlier handling took it. A name that is still there (a symbolic link whose target is gone),
// or a directory that is gone itself, is a fault as before.
bool gone_from_directory(const std::filesystem::path& path, const ClaimError& error) {
  if (error.kind != ClaimError::Kind::Io || !error.io || error.io->kind() != ErrorKind::NotFound) {
    return false;
  }
  std::error_code ignored;
  if (std::filesystem::symlink_status(path, ignored).type() !=
      std::filesystem::file_type::not_found) {
    return false;
  }
  return std::filesystem::is_directory(path.parent_path(), ignored);
}

// What ends a handling before anything is read; nullopt when the file is to be read (or its
// claim failed in a way the reading reports).
std::optional<Outcome> not_to_read(const std::filesystem::path& path, const Claim& claimed,
                                   const std::optional<FileIdentity>& announced,
                                   const ReportUnreadable& unreadable) {
  if (!claimed) {
    switch (claimed.error().kind) {
      case ClaimError::Kind::Locked:
        log_info("GDT file {} is being handled by another running instance: left to it",
                 dbg(path_text(path)));
        return Outcome::Busy;
      case ClaimError::Kind::Writing:
        log_debug("GDT file {} is being written: taken up once its writer is done",
                  dbg(path_text(path)));
        return Outcome::Writing;
      case ClaimError::Kind::NotRegular:
        log_error("GDT file {} is not a regular file (a pipe, a socket or a device): left alone",
                  dbg(path_text(path)));
        return Outcome::Finished;
      case ClaimError::Kind::Io:
        if (!gone_from_directory(path, claimed.error())) return std::nullopt;
        log_debug("GDT file {} is gone: another instance or an earlier handling took it",
                  dbg(path_text(path)));
        return Outcome::Finished;
    }
  }
  // A newer file under the same name has an event of its own; the same file written again
  // since its event is read as it is now (its writer is done: see the claim).
  if (claimed && announced && !(*claimed)->identity().same_file(*announced)) {
    log_debug("GDT file {} is not the file the event announced: its own event follows",
              dbg(path_text(path)));
    return Outcome::Skipped;
  }
  if (claimed && (*claimed)->identity().size > kMaxGdtFileSize) {
    log_error("GDT file {} has {} bytes, more than the {} a GDT file may have: not read",
              dbg(path_text(path)), (*claimed)->identity().size, kMaxGdtFileSize);
    if (unreadable) unreadable(GdtError::io(IoError::from_kind(ErrorKind::FileTooLarge)));
    return Outcome::Finished;
  }
  return std::nullopt;
}

// The identity the claim read, when it got that far.
std::optional<FileIdentity> identity_of(const Claim& claimed) {
  if (!claimed || !*claimed) return std::nullopt;
  return (*claimed)->identity();
}

std::expected<std::string, IoError> read_claimed(const Claim& claimed) {
  if (!claimed) return std::unexpected(*claimed.error().io);
  return (*claimed)->read_all(kMaxGdtFileSize);
}

}  // namespace

HandledGdtFile handle_gdt_file(const std::filesystem::path& path,
                               const std::optional<FileIdentity>& announced,
                               std::optional<std::uint64_t> delay_seconds,
                               const CompleteFileOrder& complete_order,
                               const ReportUnreadable& unreadable, const FileDone& done,
                               const WatchFileAt& watch) {
  log_info("Trying to read {}", dbg(path_text(path)));

  if (delay_seconds) wait_delay(*delay_seconds);

  auto claimed = ClaimedFile::claim(path);
  if (auto early = not_to_read(path, claimed, announced, unreadable)) {
    return {*early, identity_of(claimed)};
  }
  auto bytes = read_claimed(claimed);
  if (claimed && bytes && looks_unfinished(*bytes)) {
    // A writer that appends in several sessions (a batch script's `echo >> file`) shows
    // a file that ends too soon: the rest is read once it stopped growing. Only watching
    // tells: the file's time comes from the clock of whoever wrote it (a file server's, say).
    log_info("GDT file {} ends too soon: read again once it stays unchanged", dbg(path_text(path)));
    const FileIdentity first = (*claimed)->identity();
    claimed->reset();
    wait_until_unchanged(watch ? watch(path) : watch_file_on_disk(path), {}, first);
    claimed = ClaimedFile::claim(path);
    if (auto early = not_to_read(path, claimed, first, unreadable)) {
      return {*early, identity_of(claimed)};
    }
    bytes = read_claimed(claimed);
  }
  // What stays at the path unless the deletion finds otherwise: the claimed file. One that could
  // not be opened is looked at by its path, where it may well be still (no access to it, say).
  std::optional<FileIdentity> left = claimed ? identity_of(claimed) : identify_file(path);
  const Reading reading =
      read_and_handle(bytes, path, identity_of(claimed), complete_order, unreadable);
  // The order could not go on: the file stays for a later attempt.
  if (reading.read && reading.order != Outcome::Finished) return {reading.order, left};
  bool undeletable = false;
  if (reading.read) {
    Deletion deletion = remove_handled(**claimed, path);
    left = std::move(deletion.left);
    if (deletion.done) {
      if (done) done(reading.content);
    } else {
      // Its orders are done: handling it again must not order them again.
      undeletable = reading.orders > 0;
    }
  }
  log_info("end of handling");
  return {undeletable ? Outcome::Undeletable : Outcome::Finished, left};
}

}  // namespace viduvorori
