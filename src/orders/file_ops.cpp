/*
 * Builds the name a file is first written under before it takes its final name: a random part made
 * of letters and digits, and a hidden path beside the target that keeps the target's extension.
 */
#include "orders/file_ops.hpp"

#include <random>

#include "support/path_text.hpp"

namespace viduvorori {

std::string temporary_path(const std::string& path_text, std::string_view unique) {
  const std::filesystem::path path = path_from_text(path_text);
  const std::filesystem::path name = path.filename();
  std::filesystem::path temporary = path.parent_path() / ".";
  temporary += name.stem();
  temporary += ".";
  temporary += path_from_text(std::string(unique));
  temporary += ".part";
  temporary += name.extension();
  return path_bytes(temporary);
}

std::string unpredictable_name_part() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device source;
  // sizeof kDigits counts the terminating null, so the highest index is sizeof - 2, which gives 36
  // choices.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kDigits - 2);
  std::string part(kTemporaryNameLength, '0');
  for (char& digit : part) digit = kDigits[pick(source)];
  return part;
}

}  // namespace viduvorori
