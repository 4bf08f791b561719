#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "support/system_error.hpp"
#include "watch/dir_listing.hpp"

namespace viduvorori {

// Whether the path names a GDT file: the extension of its final component (after the last
// dot; none for a name whose only dot leads it, none for "..") is "gdt" in any case of
// ASCII letters. Both "/" and "\" separate components. Looks only at the text.
bool is_gdt_file(const std::filesystem::path& path);

// Hands every GDT file directly in `directory` to `handle`, one after the other, in the
// order the file system lists them, until `handle` says to stop. The first entry that cannot
// be read ends the scan.
std::expected<void, IoError> scan_existing_files(
    const std::filesystem::path& directory,
    const std::function<ScanStep(const std::filesystem::path&)>& handle);

}  // namespace viduvorori
