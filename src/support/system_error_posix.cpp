/*
 * Supplies the POSIX halves of IoError. A switch turns errno values into ErrorKinds, strerror_r
 * supplies the texts, and errno is the last error. Library error codes pass straight to from_os.
 */
#include <cerrno>
#include <cstring>

#include "support/system_error.hpp"

namespace viduvorori {

// Each listed errno gives one kind; any other number, known or not, falls to Uncategorized.
ErrorKind os_error_kind(int code) {
  switch (code) {
    case E2BIG:
      return ErrorKind::ArgumentListTooLong;
    case EADDRINUSE:
      return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return ErrorKind::AddrNotAvailable;
    case EBUSY:
      return ErrorKind::ResourceBusy;
    case ECONNABORTED:
      return ErrorKind::ConnectionAborted;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case ECONNRESET:
      return ErrorKind::ConnectionReset;
    case EDEADLK:
      return ErrorKind::Deadlock;
    case EDQUOT:
      return ErrorKind::FilesystemQuotaExceeded;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EFBIG:
      return ErrorKind::FileTooLarge;
    case EHOSTUNREACH:
      return ErrorKind::HostUnreachable;
    case EINTR:
      return ErrorKind::Interrupted;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case EISDIR:
      return ErrorKind::IsADirectory;
    case ELOOP:
      return ErrorKind::FilesystemLoop;
    case ENOENT:
      return ErrorKind::NotFound;
    case ENOMEM:
      return ErrorKind::OutOfMemory;
    case ENOSPC:
      return ErrorKind::StorageFull;
    case ENOSYS:
      return ErrorKind::Unsupported;
    case EMLINK:
      return ErrorKind::TooManyLinks;
    case ENAMETOOLONG:
      return ErrorKind::InvalidFilename;
    case ENETDOWN:
      return ErrorKind::NetworkDown;
    case ENETUNREACH:
      return ErrorKind::NetworkUnreachable;
    case ENOTCONN:
      return ErrorKind::NotConnected;
    case ENOTDIR:
      return ErrorKind::NotADirectory;
    case ENOTEMPTY:
      return ErrorKind::DirectoryNotEmpty;
    case EPIPE:
      return ErrorKind::BrokenPipe;
    case EROFS:
      return ErrorKind::ReadOnlyFilesystem;
    case ESPIPE:
      return ErrorKind::NotSeekable;
    case ESTALE:
      return ErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case ETXTBSY:
      return ErrorKind::ExecutableFileBusy;
    case EXDEV:
      return ErrorKind::CrossesDevices;
    // Both denial codes share one kind, so only os_code() tells them apart.
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EAGAIN:
      return ErrorKind::WouldBlock;
    default:
      return ErrorKind::Uncategorized;
  }
}

std::string os_error_message(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // Copied into the std::string here, while buffer, which text may point into, is still alive.
  return text;
}

// Read at once by last_os_error; any call made between the failure and this read can change errno.
int last_os_error_code() { return errno; }

// The category is not checked, so an error_code holding 2 becomes the same Os error as from_os(2).
IoError IoError::from_error_code(const std::error_code& code) {
  // On POSIX systems the library's codes are errno values in either category.
  return from_os(code.value());
}

}  // namespace viduvorori
