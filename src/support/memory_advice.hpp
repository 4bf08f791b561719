#pragma once
// What the program tells the system about a large block of its memory before it fills the
// block (memory_advice_<os>.cpp).

#include <cstddef>

namespace viduvorori {

// The `size` bytes at `data`, freshly allocated and not yet written, are about to be filled
// from start to end at once (a whole file read into them, a list sized for all its items).
// Where the system can back such a block with large pages it is asked to: filling it then
// costs a page fault per large page rather than one per small page. Only the large pages
// wholly inside the block are concerned; a smaller block is left as it is. Advice only: it
// never fails and never changes the block's content.
void advise_filled_at_once(void* data, std::size_t size);

}  // namespace viduvorori
