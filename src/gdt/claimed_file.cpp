#include "gdt/claimed_file.hpp"

#include <algorithm>

#include "support/memory_advice.hpp"

namespace viduvorori {

std::expected<std::string, IoError> read_bounded(std::uint64_t expected_size, std::uint64_t limit,
                                                 const ReadAt& read_at) {
  const auto too_large = [] {
    return std::unexpected(IoError::from_kind(ErrorKind::FileTooLarge));
  };
  if (expected_size > limit) return too_large();
  // Sized by what the claim saw, one byte more to see the end without a second read.
  // The reads fill it, so it is not cleared first; a large file fills it in large pages.
  const auto grow_to = [](std::string& text, std::size_t size) {
    const std::size_t kept = text.size();
    text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    advise_filled_at_once(text.data() + kept, text.size() - kept);
  };
  std::string bytes;
  grow_to(bytes, static_cast<std::size_t>(expected_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > limit) return too_large();
      grow_to(bytes,
              static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, bytes.size() * 2)));
    }
    auto got = read_at(bytes.data() + filled, bytes.size() - filled, filled);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  if (filled > limit) return too_large();
  bytes.resize(filled);
  return bytes;
}

}  // namespace viduvorori
