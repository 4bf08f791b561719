#pragma once
// The owners of Windows handles. The API has two values for "no handle": CreateFileW and
// its kin fail with INVALID_HANDLE_VALUE, while events, threads, processes and duplicated
// handles are null when there is none. Each gets its own owner, so that neither value is
// ever closed or taken for a handle.

#include <windows.h>

#include <type_traits>

#include "support/scoped_generic.hpp"

namespace viduvorori {

// For handles of files, directories and devices (CreateFileW, ReOpenFile).
struct ScopedFileHandleTraits {
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool close(HANDLE handle) noexcept { return ::CloseHandle(handle) != 0; }
};
using ScopedFileHandle = ScopedGeneric<HANDLE, ScopedFileHandleTraits>;
static_assert(std::is_same_v<HANDLE, void*>, "write_all.hpp names ScopedFileHandle by void*");

// For the handles that are null when there is none (CreateEventW, DuplicateHandle,
// process and thread handles).
struct ScopedKernelHandleTraits {
  static HANDLE invalid() noexcept { return nullptr; }
  static bool close(HANDLE handle) noexcept { return ::CloseHandle(handle) != 0; }
};
using ScopedKernelHandle = ScopedGeneric<HANDLE, ScopedKernelHandleTraits>;

}  // namespace viduvorori
