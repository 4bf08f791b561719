#pragma once
// Writing all of a buffer to an open file (write_all_<os>.cpp). The system may take fewer
// bytes than asked for in one call, and on POSIX systems a signal may interrupt the call:
// this writes on until every byte is out or the system reports a failure.

#include <expected>
#include <string_view>

#include "support/scoped_generic.hpp"
#include "support/system_error.hpp"

namespace viduvorori {

struct ScopedFdTraits;          // scoped_fd_posix.hpp
struct ScopedFileHandleTraits;  // scoped_handle_windows.hpp

// Writes all of `bytes` to the descriptor (POSIX systems). A call interrupted by a signal
// is made again. The first failure is the error (bytes before it are written); a call that
// takes no byte at all is WriteZero.
std::expected<void, IoError> write_all(const ScopedGeneric<int, ScopedFdTraits>& fd,
                                       std::string_view bytes);

// Writes all of `bytes` to the file handle (Windows), at most 1 GiB in one call. The first
// failure is the error (bytes before it are written); a call that takes no byte at all is
// WriteZero.
std::expected<void, IoError> write_all(const ScopedGeneric<void*, ScopedFileHandleTraits>& file,
                                       std::string_view bytes);

}  // namespace viduvorori
