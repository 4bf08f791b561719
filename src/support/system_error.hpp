#pragma once
// The system I/O error: what the operating system said, kept with its code, its kind and
// its message, and written in the debug form `Os { code: 2, kind: NotFound, message: ".." }`.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace viduvorori {

// The category of an I/O error, by the standard names.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

std::string_view kind_name(ErrorKind kind);

class IoError {
 public:
  // An error the operating system reported with `code` (errno, or the Windows code).
  static IoError from_os(int code);
  // The calling thread's last operating-system error.
  static IoError last_os_error();
  // An error of the standard library's file system or threads, as the OS error it wraps.
  static IoError from_error_code(const std::error_code& code);
  // A bare category: `Kind(NotFound)`.
  static IoError from_kind(ErrorKind kind);
  // A fixed text: `Error { kind: .., message: ".." }`.
  static IoError with_message(ErrorKind kind, std::string message);
  // A wrapped error, given by its text: `Custom { kind: .., error: ".." }`.
  static IoError custom(ErrorKind kind, std::string error);

  ErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }

  friend void append_debug(std::string& out, const IoError& error);
  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  enum class Form { Os, Kind, Message, Custom };
  IoError(Form form, ErrorKind kind) : form_(form), kind_(kind) {}

  Form form_;
  ErrorKind kind_;
  std::optional<int> os_code_;
  std::string text_;  // the system's message, the fixed text, or the wrapped error
};

// Per-OS pieces (system_error_<os>.cpp).
ErrorKind os_error_kind(int code);
std::string os_error_message(int code);
int last_os_error_code();

}  // namespace viduvorori
