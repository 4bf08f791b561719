#include "app/windowed_streams_windows.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>

#include "support/program_title.hpp"
#include "support/wide_text_windows.hpp"

namespace viduvorori {
namespace {

// A handle the program can write to: a file, a pipe, a console or a device such as NUL.
bool is_handed_over(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Points the C runtime's `stream` (descriptor `fd`: 1 or 2) and the process's standard handle
// `which` at `handle`, which the stream then owns. A windowed program's stdout and stderr
// start without a descriptor (-2), and Wine's msvcrt refuses to freopen them: the stream is
// given its descriptor directly (msvcrt's FILE is a public structure).
bool point_stream_at(std::FILE* stream, int fd, DWORD which, ScopedFileHandle handle) {
  if (!handle) return false;
  const int new_fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_WRONLY | _O_BINARY);
  if (new_fd < 0) return false;
  (void)handle.release();  // new_fd owns it now
  std::fflush(stream);
  const bool pointed = _dup2(new_fd, fd) == 0;
  _close(new_fd);
  if (!pointed) return false;
  stream->_file = fd;
  std::setvbuf(stream, nullptr, _IONBF, 0);
  SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  return true;
}

// The console window this process is attached to, for writing.
ScopedFileHandle open_console() {
  return ScopedFileHandle(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
}

// A second handle of `file`, owning nothing when it cannot be made.
ScopedFileHandle duplicate(const ScopedFileHandle& file) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), file.get(), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return ScopedFileHandle();
  }
  return ScopedFileHandle(copy);
}

// A temporary file that goes away with its last handle.
ScopedFileHandle create_keeping_file() {
  wchar_t directory[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
  if (length == 0 || length > MAX_PATH) return ScopedFileHandle();
  if (GetTempFileNameW(directory, L"vdv", 0, name) == 0) return ScopedFileHandle();
  ScopedFileHandle file(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file) DeleteFileW(name);
  return file;
}

std::string read_from_start(HANDLE file) {
  std::string text;
  if (!SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    text.append(buffer, read);
  }
  return text;
}

// 1: an error of the main task; 2: a rejected command line; 101: a fatal error at start.
bool is_failed_start(int status) { return status == 1 || status == 2 || status == 101; }

}  // namespace

WindowedStreams WindowedStreams::connect() {
  const bool output_handed_over = is_handed_over(STD_OUTPUT_HANDLE);
  const bool error_handed_over = is_handed_over(STD_ERROR_HANDLE);
  if (output_handed_over && error_handed_over) return WindowedStreams(ScopedFileHandle());

  // Started from a console window: write into it what has no place of its own. (A process
  // that has a console already, as Wine gives one to a child started from a console, is
  // refused as access denied.)
  if (AttachConsole(ATTACH_PARENT_PROCESS) || GetLastError() == ERROR_ACCESS_DENIED) {
    if (!output_handed_over) point_stream_at(stdout, 1, STD_OUTPUT_HANDLE, open_console());
    if (!error_handed_over) point_stream_at(stderr, 2, STD_ERROR_HANDLE, open_console());
    return WindowedStreams(ScopedFileHandle());
  }
  if (error_handed_over) return WindowedStreams(ScopedFileHandle());

  // Standard error goes nowhere: keep it for the message box.
  ScopedFileHandle kept = create_keeping_file();
  if (!kept) return WindowedStreams(ScopedFileHandle());
  if (!point_stream_at(stderr, 2, STD_ERROR_HANDLE, duplicate(kept))) {
    return WindowedStreams(ScopedFileHandle());
  }
  return WindowedStreams(std::move(kept));
}

void WindowedStreams::report_exit(int status, bool notice) {
  const bool failed = is_failed_start(status);
  if (!kept_ || !(failed || notice)) return;
  std::fflush(stderr);
  std::string text = read_from_start(kept_.get());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(kProgramTitle).c_str(),
              MB_OK | (failed ? MB_ICONERROR : MB_ICONINFORMATION) | MB_SETFOREGROUND);
}

}  // namespace viduvorori
