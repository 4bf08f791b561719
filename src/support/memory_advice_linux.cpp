// Memory advice on Linux: transparent huge pages for a block about to be filled.

#include <sys/mman.h>

#include <cstdint>

#include "support/memory_advice.hpp"

namespace viduvorori {

void advise_filled_at_once(void* data, std::size_t size) {
  // The huge page of the x86-64 and arm64 page tables with small pages of 4 KiB.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} * 1024 * 1024;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (begin + size) & ~(kHugePage - 1);
  if (end <= first) return;
  // A system without transparent huge pages, or with them switched off, refuses or ignores
  // the advice; the block then keeps its small pages, which is no fault.
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace viduvorori
