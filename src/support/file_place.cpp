/*
 * Builds a file's single place from its resolved directory and its folded name, falling back to a
 * lexical absolute path, and strips the Windows long-path prefixes from text.
 */
#include "support/file_place.hpp"

namespace viduvorori {

std::filesystem::path file_place(const std::filesystem::path& file) {
  const std::filesystem::path directory =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  if (auto resolved = resolved_directory(directory)) {
    return *resolved / folded_name(file.filename());
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  // If even absolute fails, the path comes back unchanged.
  return error ? file : absolute.lexically_normal();
}

std::string plain_windows_path(std::string_view long_form) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kLong = "\\\\?\\";
  // The UNC prefix is tested first because it also begins with the shorter long prefix.
  if (long_form.starts_with(kUnc)) return "\\\\" + std::string(long_form.substr(kUnc.size()));
  if (long_form.starts_with(kLong)) return std::string(long_form.substr(kLong.size()));
  return std::string(long_form);
}

}  // namespace viduvorori
