#pragma once

#include <cstdint>

namespace viduvorori {

// The operating system's identifier of the calling thread (as the log shows it).
std::uint64_t os_thread_id();

}  // namespace viduvorori
