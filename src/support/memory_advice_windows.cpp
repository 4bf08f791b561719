// Memory advice on Windows: large pages there need a privilege the program is not given, and
// memory cannot be switched to them once allocated, so a block keeps its small pages.

#include "support/memory_advice.hpp"

namespace viduvorori {

void advise_filled_at_once(void* /*data*/, std::size_t /*size*/) {}

}  // namespace viduvorori
