#include <windows.h>

#include "support/core_dumps.hpp"

namespace viduvorori {

void forbid_core_dumps() noexcept {
  // Windows Error Reporting shows no dialog and, unless a practice's administrator asked for
  // local dumps, keeps no copy of the memory.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

}  // namespace viduvorori
