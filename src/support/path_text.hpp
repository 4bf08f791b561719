#pragma once
// Paths as text: the program's texts are UTF-8.

#include <filesystem>
#include <optional>
#include <string>

namespace viduvorori {

// The path as UTF-8 text, or nullopt when it is not valid Unicode.
std::optional<std::string> path_text(const std::filesystem::path& path);

// A path from UTF-8 text (path_text_<os>.cpp).
std::filesystem::path path_from_text(const std::string& text);

// The path's name as bytes, UTF-8 whenever it is Unicode (path_text_<os>.cpp): the bytes
// themselves on POSIX systems; on Windows the UTF-16 name converted without loss (see
// wide_text_windows.hpp), so a name that is no Unicode text never throws.
std::string path_bytes(const std::filesystem::path& path);

// The path quoted as in the debug form (backslashes doubled; bytes that are not valid
// UTF-8 written as \xHH).
void append_debug(std::string& out, const std::filesystem::path& path);

}  // namespace viduvorori
