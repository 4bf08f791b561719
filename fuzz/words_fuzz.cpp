// Fuzz target: the print command's word splitter. Any bytes in; it must end without a
// crash, and the words it gives, quoted back, must split to the same words.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orders/orders.hpp"

namespace {

// Each word in single quotes; a single quote inside as '\''.
std::string quote_words(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    line += '\'';
    for (const char c : word) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto words = viduvorori::split_words(line);
  if (!words) return 0;
  std::size_t total = 0;
  for (const auto& word : *words) total += word.size();
  // Splitting only drops characters, except for the backslash kept at the very end.
  if (total > size) std::abort();
  const auto again = viduvorori::split_words(quote_words(*words));
  if (!again || *again != *words) std::abort();
  return 0;
}
