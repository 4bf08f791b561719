#pragma once

#include <filesystem>

namespace viduvorori {

// Whether the path names a GDT file: the extension of its final component (after the last
// dot; none for a name whose only dot leads it, none for "..") is "gdt" in any case of
// ASCII letters. Both "/" and "\" separate components. Looks only at the text.
bool is_gdt_file(const std::filesystem::path& path);

}  // namespace viduvorori
