/*
 * Returns the Windows thread id from GetCurrentThreadId, widened to 64 bits.
 */
#include <windows.h>

#include "support/thread_id.hpp"

namespace viduvorori {

std::uint64_t os_thread_id() { return GetCurrentThreadId(); }

}  // namespace viduvorori
