#include <sys/prctl.h>
#include <sys/resource.h>

#include "support/core_dumps.hpp"

namespace viduvorori {

void forbid_core_dumps() noexcept {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  // A core_pattern that pipes to a handler ignores the limit; this does not.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace viduvorori
