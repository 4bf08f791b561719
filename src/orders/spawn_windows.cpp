#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orders/spawn.hpp"
#include "support/scoped_handle_windows.hpp"
#include "support/wide_text_windows.hpp"

namespace viduvorori {
namespace {

// Appends `word` as one argument by the rules the C runtime's argument parser (and
// CommandLineToArgvW) reads back: in double quotes when it holds a blank, a tab, a line
// break or a quote, or is empty; inside the quotes, backslashes are literal unless they
// come before a quote, so those (and the ones before the closing quote) are doubled.
void append_quoted(std::wstring& line, const std::wstring& word) {
  const bool plain = !word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos;
  if (plain) {
    line += word;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// True for a program name ending in ".bat" or ".cmd", in any case, after the dots and
// blanks the system drops from the end of a file name.
bool names_batch_script(std::wstring name) {
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
  if (name.size() < 4) return false;
  std::wstring extension = name.substr(name.size() - 4);
  for (wchar_t& c : extension) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return extension == L".bat" || extension == L".cmd";
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// C:\x, C:/x or \\server\share: not relative to the working directory or drive.
bool is_absolute(std::wstring_view path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 3 && path[1] == L':' && separator(path[2])) return true;
  return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

std::wstring directory_of(std::wstring path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The system directory (where cmd.exe is), empty when it cannot be found.
std::wstring system_directory() {
  wchar_t buffer[MAX_PATH];
  const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(buffer, length);
}

// The file the system starts for `program`: with ".exe" added when its last component has
// no extension; a name with a directory or drive as it is, any other looked for where the
// system looks for a program, but for the working directory (where anybody who can write
// there would plant a program of that name): this program's directory, the system
// directories, the absolute directories of PATH.
std::optional<std::wstring> find_program_file(const std::wstring& program) {
  std::wstring name = program;
  const auto last = name.find_last_of(L"\\/:");
  const std::wstring_view file = last == std::wstring::npos
                                     ? std::wstring_view(name)
                                     : std::wstring_view(name).substr(last + 1);
  if (file.find(L'.') == std::wstring_view::npos) name += L".exe";
  if (last != std::wstring::npos) {
    if (is_file(name)) return name;
    return std::nullopt;
  }
  std::vector<std::wstring> directories;
  std::wstring own(MAX_PATH, L'\0');
  const DWORD own_length = GetModuleFileNameW(nullptr, own.data(), MAX_PATH);
  if (own_length > 0 && own_length < MAX_PATH) {
    own.resize(own_length);
    directories.push_back(directory_of(own));
  }
  directories.push_back(system_directory());
  wchar_t windows[MAX_PATH];
  const UINT windows_length = GetWindowsDirectoryW(windows, MAX_PATH);
  if (windows_length > 0 && windows_length < MAX_PATH) {
    directories.emplace_back(windows, windows_length);
  }
  const DWORD path_length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (path_length > 0) {
    std::wstring path(path_length, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), path_length));
    for (std::size_t from = 0; from <= path.size();) {
      auto end = path.find(L';', from);
      if (end == std::wstring::npos) end = path.size();
      std::wstring entry = path.substr(from, end - from);
      if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
        entry = entry.substr(1, entry.size() - 2);
      }
      // A relative entry (".", "bin") would name the working directory again.
      if (is_absolute(entry)) directories.push_back(std::move(entry));
      from = end + 1;
    }
  }
  for (const auto& directory : directories) {
    if (directory.empty()) continue;
    std::wstring candidate = directory;
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    candidate += name;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Appends `word` as one argument of a batch script, for cmd.exe to read back: in double
// quotes unless it is made only of letters, digits and characters cmd gives no meaning;
// a quote doubled; backslashes doubled only before a quote; and every "%" followed by a
// reference to an empty part of a variable, so that nothing between two "%" is expanded.
// (Line breaks would end the command: the caller refuses them.)
void append_script_argument(std::wstring& line, const std::wstring& word) {
  static constexpr std::wstring_view kPlain = L"#$*+-./:?@\\_";
  bool quote = word.empty() || word.back() == L'\\';
  for (const wchar_t c : word) {
    const bool alphanumeric =
        (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    const bool plain = alphanumeric || kPlain.find(c) != std::wstring_view::npos;
    const bool control = c >= 0x80 && c < 0xA0;
    if ((c < 0x80 && !plain) || control) quote = true;
  }
  if (quote) line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
    } else {
      if (c == L'"') {
        line.append(backslashes, L'\\');
        line += L'"';
      } else if (c == L'%') {
        line += L"%%cd:~,";
      }
      backslashes = 0;
    }
    line += c;
  }
  if (quote) {
    line.append(backslashes, L'\\');
    line += L'"';
  }
}

// The program and command line that run the batch script `script` with `words[1..]`:
// scripts are run by cmd.exe, which reads its command line by rules of its own.
std::expected<std::pair<std::wstring, std::wstring>, IoError> script_command(
    const std::wstring& script, const std::vector<std::wstring>& words) {
  const std::wstring system = system_directory();
  if (system.empty()) return std::unexpected(IoError::last_os_error());
  // cmd reads a "/" in a program's name as the start of a switch: the script goes with "\".
  std::wstring name = script;
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\\';
  }
  std::wstring line = L"cmd.exe /e:ON /v:OFF /d /c \"\"";
  line += name;
  line += L'"';
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].find_first_of(L"\r\n") != std::wstring::npos) {
      return std::unexpected(
          IoError::with_message(ErrorKind::InvalidInput, "batch file arguments are invalid"));
    }
    line += L' ';
    append_script_argument(line, words[i]);
  }
  line += L'"';
  return std::pair{system + L"\\cmd.exe", std::move(line)};
}

// A duplicate of one of this process's standard handles that the child can inherit; owns
// nothing when this process has no such handle (a program without console).
ScopedKernelHandle inheritable_handle(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return ScopedKernelHandle();
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &duplicate, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return ScopedKernelHandle();
  }
  return ScopedKernelHandle(duplicate);
}

// This process's environment block without the lab service's token, under its own name
// (compared without regard to case, as Windows does) or any other: the print program has no
// business with it.
std::wstring environment_for_child(std::string_view secret) {
  const std::wstring wide_secret = secret.empty() ? std::wstring() : to_wide(std::string(secret));
  std::wstring block;
  wchar_t* const strings = GetEnvironmentStringsW();
  if (strings == nullptr) return block;
  constexpr std::wstring_view kToken = L"AUTH_TOKEN=";
  const auto is_token = [&](std::wstring_view text) {
    return text.size() >= kToken.size() &&
           CompareStringOrdinal(text.data(), static_cast<int>(kToken.size()), kToken.data(),
                                static_cast<int>(kToken.size()), TRUE) == CSTR_EQUAL;
  };
  // The token as the environment (or the .env file, through it) gave it, too.
  std::wstring environment_token;
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    if (is_token(entry)) environment_token = std::wstring_view(entry).substr(kToken.size());
  }
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const bool token = is_token(text);
    // Variables whose name starts with '=' (the drives' directories) have a second '='.
    const auto equals = text.find(L'=', 1);
    const std::wstring_view value =
        equals == std::wstring_view::npos ? std::wstring_view() : text.substr(equals + 1);
    const bool holds_secret =
        !value.empty() && (value == wide_secret || value == environment_token);
    if (token || holds_secret) continue;
    block.append(text);
    block += L'\0';
  }
  FreeEnvironmentStringsW(strings);
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The attribute list that limits what the child inherits to the given handles.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (handles_.empty() || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    ok_ = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~InheritedHandles() {
    if (initialised_) DeleteProcThreadAttributeList(list());
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  // Null when there is nothing to inherit (or the list could not be made).
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return ok_ ? reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()) : nullptr;
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
  bool ok_ = false;
};

// The owner of the process handle that a ChildProcess held.
ScopedKernelHandle process_handle(std::intptr_t handle) {
  return ScopedKernelHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace

std::expected<std::string, IoError> find_program(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  }
  const auto found = find_program_file(to_wide(name));
  if (!found) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  return from_wide(*found);
}

std::expected<ChildProcess, IoError> ChildProcess::start(const std::vector<std::string>& words,
                                                         std::string_view secret) {
  if (words.empty()) {
    return std::unexpected(IoError::with_message(ErrorKind::InvalidInput, "no program given"));
  }
  std::vector<std::wstring> wide_words;
  for (const auto& word : words) {
    // The system takes NUL-terminated texts: a word with a NUL would arrive cut short.
    if (word.find('\0') != std::string::npos) {
      return std::unexpected(
          IoError::with_message(ErrorKind::InvalidInput, "nul byte found in provided data"));
    }
    wide_words.push_back(to_wide(word));
  }
  const std::wstring& program = wide_words.front();
  // The program's name is read up to the closing quote, with no escapes: it cannot hold a
  // quote itself.
  if (program.find(L'"') != std::wstring::npos) {
    return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
  }

  // The program is found by the system's rules here rather than by CreateProcessW, so that
  // --check finds exactly what an order would start.
  std::optional<std::wstring> application = find_program_file(program);
  if (!application) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  std::wstring command_line;
  if (names_batch_script(program)) {
    // The system would hand a script to cmd.exe with the arguments quoted for a program,
    // which cmd reads differently ("&" would start another command): run cmd.exe ourselves,
    // with the arguments quoted for it. A missing script is a failure to start, as a
    // missing program is, not a message of cmd's.
    auto command = script_command(*application, wide_words);
    if (!command) return std::unexpected(command.error());
    application = std::move(command->first);
    command_line = std::move(command->second);
  } else {
    // Quoted always, so that a name with blanks is never taken as a shorter one.
    command_line = L'"' + program + L'"';
    for (std::size_t i = 1; i < wide_words.size(); ++i) {
      command_line += L' ';
      append_quoted(command_line, wide_words[i]);
    }
  }

  const ScopedKernelHandle input = inheritable_handle(STD_INPUT_HANDLE);
  const ScopedKernelHandle output = inheritable_handle(STD_OUTPUT_HANDLE);
  const ScopedKernelHandle error = inheritable_handle(STD_ERROR_HANDLE);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = error.get();
  // The standard streams are all the child inherits: not the lab connection, not the
  // watcher's or the tray's handles.
  std::vector<HANDLE> streams;
  for (HANDLE handle : {input.get(), output.get(), error.get()}) {
    if (handle != nullptr) streams.push_back(handle);
  }
  InheritedHandles inherited(std::move(streams));
  startup.lpAttributeList = inherited.list();

  // Environment (without the token) and working directory are inherited. Without a console
  // of our own (the usual case: this is a windowed program), a console program such as
  // cmd.exe would open a console window for every label: it gets a console without a window.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (startup.lpAttributeList != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;
  std::wstring environment = environment_for_child(secret);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application ? application->c_str() : nullptr, command_line.data(), nullptr,
                      nullptr, startup.lpAttributeList != nullptr, flags, environment.data(),
                      nullptr, &startup.StartupInfo, &process)) {
    return std::unexpected(IoError::last_os_error());
  }
  const ScopedKernelHandle thread(process.hThread);  // the child's first thread: not used here
  return ChildProcess(reinterpret_cast<std::intptr_t>(process.hProcess));
}

void ChildProcess::release() noexcept {
  if (handle_ == kNoChild) return;
  const ScopedKernelHandle process = process_handle(std::exchange(handle_, kNoChild));
  WaitForSingleObject(process.get(), INFINITE);
}

std::expected<ExitStatus, IoError> ChildProcess::wait() {
  if (handle_ == kNoChild) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  const ScopedKernelHandle process = process_handle(std::exchange(handle_, kNoChild));
  const DWORD result = WaitForSingleObject(process.get(), INFINITE);
  DWORD error = GetLastError();
  DWORD code = 0;
  const bool have_code = result != WAIT_FAILED && GetExitCodeProcess(process.get(), &code);
  if (!have_code && result != WAIT_FAILED) error = GetLastError();
  if (!have_code) return std::unexpected(IoError::from_os(static_cast<int>(error)));
  // Exit codes are unsigned here; NTSTATUS values (0xC0000005, ...) read as negative ints.
  return ExitStatus{static_cast<int>(code), std::nullopt};
}

std::expected<std::optional<ExitStatus>, IoError> ChildProcess::wait_for(
    std::chrono::milliseconds timeout) {
  if (handle_ == kNoChild) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  const HANDLE process = reinterpret_cast<HANDLE>(handle_);
  // INFINITE is the largest DWORD: a longer wait waits just short of it.
  const DWORD ms =
      static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INFINITE - 1));
  const DWORD result = WaitForSingleObject(process, ms);
  if (result == WAIT_TIMEOUT) return std::nullopt;
  return wait();
}

void ChildProcess::leave_running() noexcept {
  if (handle_ == kNoChild) return;
  // Closing the handle lets the child go.
  process_handle(std::exchange(handle_, kNoChild)).reset();
}

}  // namespace viduvorori
