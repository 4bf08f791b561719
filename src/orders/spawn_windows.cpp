#include <windows.h>

#include <utility>

#include "orders/spawn.hpp"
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

// A duplicate of one of this process's standard handles that the child can inherit, closed
// with the object; null when this process has no such handle (a program without console).
class InheritableHandle {
 public:
  explicit InheritableHandle(DWORD which) {
    const HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return;
    if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &handle_, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      handle_ = nullptr;
    }
  }
  ~InheritableHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  InheritableHandle(const InheritableHandle&) = delete;
  InheritableHandle& operator=(const InheritableHandle&) = delete;

  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace

std::expected<ChildProcess, IoError> ChildProcess::start(const std::vector<std::string>& words) {
  if (words.empty()) {
    return std::unexpected(IoError::with_message(ErrorKind::InvalidInput, "no program given"));
  }
  std::wstring command_line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The system takes NUL-terminated texts: a word with a NUL would arrive cut short.
    if (words[i].find('\0') != std::string::npos) {
      return std::unexpected(
          IoError::with_message(ErrorKind::InvalidInput, "nul byte found in provided data"));
    }
    const std::wstring word = to_wide(words[i]);
    if (i == 0) {
      // The program's name is read up to the closing quote, with no escapes: it cannot hold
      // a quote itself. Quoted always, so a name with blanks is never taken as a shorter one.
      if (word.find(L'"') != std::wstring::npos) {
        return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
      }
      command_line += L'"';
      command_line += word;
      command_line += L'"';
    } else {
      command_line += L' ';
      append_quoted(command_line, word);
    }
  }

  InheritableHandle input(STD_INPUT_HANDLE);
  InheritableHandle output(STD_OUTPUT_HANDLE);
  InheritableHandle error(STD_ERROR_HANDLE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = error.get();

  // No application name: the system finds a program given without a directory by its usual
  // rules (this program's directory, the working directory, the system directories, PATH)
  // and adds ".exe" to a name without an extension. Environment and working directory are
  // inherited.
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process)) {
    return std::unexpected(IoError::last_os_error());
  }
  CloseHandle(process.hThread);
  return ChildProcess(reinterpret_cast<std::intptr_t>(process.hProcess));
}

void ChildProcess::release() noexcept {
  if (handle_ == kNoChild) return;
  const HANDLE process = reinterpret_cast<HANDLE>(handle_);
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
  handle_ = kNoChild;
}

std::expected<void, IoError> ChildProcess::wait() {
  if (handle_ == kNoChild) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  const HANDLE process = reinterpret_cast<HANDLE>(std::exchange(handle_, kNoChild));
  const DWORD result = WaitForSingleObject(process, INFINITE);
  const DWORD wait_error = GetLastError();
  CloseHandle(process);
  if (result == WAIT_FAILED) return std::unexpected(IoError::from_os(static_cast<int>(wait_error)));
  return {};
}

}  // namespace viduvorori
