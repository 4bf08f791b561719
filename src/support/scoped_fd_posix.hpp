#pragma once
// The owner of a POSIX file descriptor (-1 owns nothing).

#include <unistd.h>

#include <cerrno>

#include "support/scoped_generic.hpp"

namespace viduvorori {

struct ScopedFdTraits {
  static int invalid() noexcept { return -1; }
  // Linux releases the descriptor even when close() is interrupted: EINTR is no failure
  // (and closing again could close a descriptor another thread has opened meanwhile).
  static bool close(int fd) noexcept { return ::close(fd) == 0 || errno == EINTR; }
};

using ScopedFd = ScopedGeneric<int, ScopedFdTraits>;

}  // namespace viduvorori
