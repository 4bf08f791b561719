/*
 * Returns the Linux thread id from gettid, widened to 64 bits.
 */
#include <unistd.h>

#include "support/thread_id.hpp"

namespace viduvorori {

std::uint64_t os_thread_id() { return static_cast<std::uint64_t>(gettid()); }

}  // namespace viduvorori
