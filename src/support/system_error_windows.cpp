/*
 * Supplies the Windows halves of IoError. One switch turns codes from GetLastError and Winsock
 * into ErrorKinds. Messages come from FormatMessageW, are converted from wide text and lose their
 * trailing line break. from_error_code turns the C runtime's errno values into the Windows code
 * for the same condition before from_os, so both paths yield the same kind, code and text.
 */
#include <windows.h>

#include <cerrno>
#include <string>

#include "support/system_error.hpp"
#include "support/wide_text_windows.hpp"

namespace viduvorori {
namespace {

// Missing from mingw-w64's winerror.h.
constexpr DWORD kErrorDirectoryNotSupported = 336;
constexpr DWORD kErrorDriverCancelTimeout = 1283;
constexpr DWORD kErrorDiskQuotaExceeded = 1295;
constexpr DWORD kErrorResourceCallTimedOut = 5910;

}  // namespace

// Compares as DWORD, the type GetLastError returns and last_os_error_code casts to int; unlisted
// codes give Uncategorized.
ErrorKind os_error_kind(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_ACCESS_DENIED:
      return ErrorKind::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorKind::AlreadyExists;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return ErrorKind::BrokenPipe;
    // Several Windows codes share one kind, so kind() alone cannot recover the code; os_code()
    // keeps it.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ErrorKind::NotFound;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ErrorKind::InvalidFilename;
    case ERROR_INVALID_PARAMETER:
      return ErrorKind::InvalidInput;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ErrorKind::OutOfMemory;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case kErrorDriverCancelTimeout:
    case ERROR_OPERATION_ABORTED:
    case ERROR_SERVICE_REQUEST_TIMEOUT:
    case ERROR_COUNTER_TIMEOUT:
    case ERROR_TIMEOUT:
    case kErrorResourceCallTimedOut:
    case ERROR_CTX_MODEM_RESPONSE_TIMEOUT:
    case ERROR_CTX_CLIENT_QUERY_TIMEOUT:
    case FRS_ERR_SYSVOL_POPULATE_TIMEOUT:
    case ERROR_DS_TIMELIMIT_EXCEEDED:
    case DNS_ERROR_RECORD_TIMED_OUT:
    case ERROR_IPSEC_IKE_TIMED_OUT:
    case ERROR_RUNLEVEL_SWITCH_TIMEOUT:
    case ERROR_RUNLEVEL_SWITCH_AGENT_TIMEOUT:
      return ErrorKind::TimedOut;
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ErrorKind::Unsupported;
    case ERROR_HOST_UNREACHABLE:
      return ErrorKind::HostUnreachable;
    case ERROR_NETWORK_UNREACHABLE:
      return ErrorKind::NetworkUnreachable;
    case ERROR_DIRECTORY:
      return ErrorKind::NotADirectory;
    case kErrorDirectoryNotSupported:
      return ErrorKind::IsADirectory;
    case ERROR_DIR_NOT_EMPTY:
      return ErrorKind::DirectoryNotEmpty;
    case ERROR_WRITE_PROTECT:
      return ErrorKind::ReadOnlyFilesystem;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrorKind::StorageFull;
    case ERROR_SEEK_ON_DEVICE:
      return ErrorKind::NotSeekable;
    case kErrorDiskQuotaExceeded:
      return ErrorKind::FilesystemQuotaExceeded;
    case ERROR_FILE_TOO_LARGE:
      return ErrorKind::FileTooLarge;
    case ERROR_BUSY:
      return ErrorKind::ResourceBusy;
    case ERROR_POSSIBLE_DEADLOCK:
      return ErrorKind::Deadlock;
    case ERROR_NOT_SAME_DEVICE:
      return ErrorKind::CrossesDevices;
    case ERROR_TOO_MANY_LINKS:
      return ErrorKind::TooManyLinks;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ErrorKind::FilesystemLoop;
    // Winsock codes share this switch with the system codes; WSAEACCES gives PermissionDenied, as
    // ERROR_ACCESS_DENIED does.
    case WSAEACCES:
      return ErrorKind::PermissionDenied;
    case WSAEADDRINUSE:
      return ErrorKind::AddrInUse;
    case WSAEADDRNOTAVAIL:
      return ErrorKind::AddrNotAvailable;
    case WSAECONNABORTED:
      return ErrorKind::ConnectionAborted;
    case WSAECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case WSAECONNRESET:
      return ErrorKind::ConnectionReset;
    case WSAEINVAL:
      return ErrorKind::InvalidInput;
    case WSAENOTCONN:
      return ErrorKind::NotConnected;
    case WSAEWOULDBLOCK:
      return ErrorKind::WouldBlock;
    case WSAETIMEDOUT:
      return ErrorKind::TimedOut;
    case WSAEHOSTUNREACH:
      return ErrorKind::HostUnreachable;
    case WSAENETDOWN:
      return ErrorKind::NetworkDown;
    case WSAENETUNREACH:
      return ErrorKind::NetworkUnreachable;
    case WSAEDQUOT:
      return ErrorKind::FilesystemQuotaExceeded;
    default:
      return ErrorKind::Uncategorized;
  }
}

std::string os_error_message(int code) {
  wchar_t buffer[2048];
  // IGNORE_INSERTS keeps placeholders as literal text, since no arguments are passed. Language 0
  // lets the system choose, and the size passed is the buffer's count of wide characters.
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, static_cast<DWORD>(code), 0, buffer,
                                      static_cast<DWORD>(std::size(buffer)), nullptr);
  // When FormatMessageW itself fails, the result still names the code and FormatMessageW's own
  // error, read right away before another call can replace it.
  if (length == 0) {
    const DWORD format_error = GetLastError();
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(format_error) + ")";
  }
  // length counts the characters written without the terminator, so the view ends exactly at the
  // text's end.
  std::string text = from_wide(std::wstring_view(buffer, length));
  // The system's texts end in CR LF.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// The DWORD goes through int to fit os_code(); os_error_kind and os_error_message cast it back.
int last_os_error_code() { return static_cast<int>(GetLastError()); }

IoError IoError::from_error_code(const std::error_code& code) {
  // The library's std::filesystem reports what the Windows API said in system_category
  // and what the C runtime said as errno values in generic_category: those become the
  // Windows code for the same condition, so one error reads the same whichever way it came.
  if (code.category() == std::system_category()) return from_os(code.value());
  // Only the errno values in the table are translated. Each becomes a Windows code that
  // os_error_kind maps to the same kind that errno gets on POSIX.
  if (code.category() == std::generic_category()) {
    struct Mapping {
      int errno_value;
      DWORD windows_code;
    };
    // Each errno value appears once, so the first match is the only one; EACCES and EPERM both
    // give ERROR_ACCESS_DENIED.
    static constexpr Mapping kMappings[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
        {ENOTDIR, ERROR_DIRECTORY},
        {EISDIR, kErrorDirectoryNotSupported},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {ENOSPC, ERROR_DISK_FULL},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EROFS, ERROR_WRITE_PROTECT},
        {EBUSY, ERROR_BUSY},
        {EXDEV, ERROR_NOT_SAME_DEVICE},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
        {EPIPE, ERROR_BROKEN_PIPE},
        {EFBIG, ERROR_FILE_TOO_LARGE},
        {EMLINK, ERROR_TOO_MANY_LINKS},
        {EDEADLK, ERROR_POSSIBLE_DEADLOCK},
    };
    for (const Mapping& mapping : kMappings) {
      if (mapping.errno_value == code.value()) {
        // ENOENT becomes ERROR_FILE_NOT_FOUND, so the error reads as Os with code 2 and kind
        // NotFound.
        return from_os(static_cast<int>(mapping.windows_code));
      }
    }
  }
  // Other categories, and errno values missing from the table, keep only the library's message:
  // the Error form, kind Uncategorized and no os_code().
  return with_message(ErrorKind::Uncategorized, code.message());
}

}  // namespace viduvorori
