/*
 * Builds IoError values in four forms and writes them in the debug form. Each factory fixes the
 * form and the kind. from_os also fills in the code and the system's message through the per-OS
 * os_error_kind and os_error_message, and last_os_error reads the thread's code before handing it
 * to from_os. append_debug then picks the layout by form and spells the kind through kind_name.
 */
#include "support/system_error.hpp"

#include "support/debug_form.hpp"

namespace viduvorori {

// Gives each kind its enumerator's spelling, which the debug form prints unquoted.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::PermissionDenied:
      return "PermissionDenied";
    case ErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case ErrorKind::ConnectionReset:
      return "ConnectionReset";
    case ErrorKind::HostUnreachable:
      return "HostUnreachable";
    case ErrorKind::NetworkUnreachable:
      return "NetworkUnreachable";
    case ErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case ErrorKind::NotConnected:
      return "NotConnected";
    case ErrorKind::AddrInUse:
      return "AddrInUse";
    case ErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case ErrorKind::NetworkDown:
      return "NetworkDown";
    case ErrorKind::BrokenPipe:
      return "BrokenPipe";
    case ErrorKind::AlreadyExists:
      return "AlreadyExists";
    case ErrorKind::WouldBlock:
      return "WouldBlock";
    case ErrorKind::NotADirectory:
      return "NotADirectory";
    case ErrorKind::IsADirectory:
      return "IsADirectory";
    case ErrorKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case ErrorKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case ErrorKind::FilesystemLoop:
      return "FilesystemLoop";
    case ErrorKind::StaleNetworkFileHandle:
      return "StaleNetworkFileHandle";
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::InvalidData:
      return "InvalidData";
    case ErrorKind::TimedOut:
      return "TimedOut";
    case ErrorKind::WriteZero:
      return "WriteZero";
    case ErrorKind::StorageFull:
      return "StorageFull";
    case ErrorKind::NotSeekable:
      return "NotSeekable";
    case ErrorKind::FilesystemQuotaExceeded:
      return "FilesystemQuotaExceeded";
    case ErrorKind::FileTooLarge:
      return "FileTooLarge";
    case ErrorKind::ResourceBusy:
      return "ResourceBusy";
    case ErrorKind::ExecutableFileBusy:
      return "ExecutableFileBusy";
    case ErrorKind::Deadlock:
      return "Deadlock";
    case ErrorKind::CrossesDevices:
      return "CrossesDevices";
    case ErrorKind::TooManyLinks:
      return "TooManyLinks";
    case ErrorKind::InvalidFilename:
      return "InvalidFilename";
    case ErrorKind::ArgumentListTooLong:
      return "ArgumentListTooLong";
    case ErrorKind::Interrupted:
      return "Interrupted";
    case ErrorKind::Unsupported:
      return "Unsupported";
    case ErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case ErrorKind::OutOfMemory:
      return "OutOfMemory";
    case ErrorKind::Other:
      return "Other";
    case ErrorKind::Uncategorized:
      return "Uncategorized";
  }
  // Reached only for a value outside the enumerators, as from a cast; such a value then reads as
  // Uncategorized.
  return "Uncategorized";
}

// The only factory that sets os_code_, so os_code() is empty for the other three forms. Kind and
// message both come from the per-OS pieces: on POSIX, code 2 gives NotFound and the strerror text.
IoError IoError::from_os(int code) {
  IoError error(Form::Os, os_error_kind(code));
  error.os_code_ = code;
  error.text_ = os_error_message(code);
  return error;
}

// The code is read as from_os's argument, before anything in from_os can change the thread's last
// error.
IoError IoError::last_os_error() { return from_os(last_os_error_code()); }

// Leaves text_ empty and os_code_ unset, so the defaulted operator== finds two such errors equal
// exactly when their kinds are.
IoError IoError::from_kind(ErrorKind kind) { return IoError(Form::Kind, kind); }

IoError IoError::with_message(ErrorKind kind, std::string message) {
  IoError error(Form::Message, kind);
  error.text_ = std::move(message);
  return error;
}

// Stores its text in the same field as with_message; only form_ tells the two apart, in the debug
// form's label and field name and in operator==.
IoError IoError::custom(ErrorKind kind, std::string error_text) {
  IoError error(Form::Custom, kind);
  error.text_ = std::move(error_text);
  return error;
}

void append_debug(std::string& out, const IoError& error) {
  // The kind goes out through raw_field, unquoted, while texts go through field and appear quoted.
  const std::string_view kind = kind_name(error.kind_);
  switch (error.form_) {
    case IoError::Form::Os:
      // Only from_os makes the Os form and it always sets os_code_, so this dereference has a
      // value.
      DebugRecord(out, "Os")
          .field("code", *error.os_code_)
          .raw_field("kind", kind)
          .field("message", error.text_)
          .finish();
      return;
    case IoError::Form::Kind:
      out += "Kind(";
      out += kind;
      out += ')';
      return;
    case IoError::Form::Message:
      DebugRecord(out, "Error").raw_field("kind", kind).field("message", error.text_).finish();
      return;
    case IoError::Form::Custom:
      DebugRecord(out, "Custom").raw_field("kind", kind).field("error", error.text_).finish();
      return;
  }
}

}  // namespace viduvorori
