#pragma once
// Paths as text: the program's texts are UTF-8.

#include <filesystem>
#include <optional>
#include <string>

namespace viduvorori {

// The path as UTF-8 text, or nullopt when it is not valid Unicode.
std::optional<std::string> path_text(const std::filesystem::path& path);

// A path from UTF-8 text.
std::filesystem::path path_from_text(const std::string& text);

// The path quoted as in the debug form (backslashes doubled; bytes that are not valid
// UTF-8 written as \xHH).
void append_debug(std::string& out, const std::filesystem::path& path);

}  // namespace viduvorori
