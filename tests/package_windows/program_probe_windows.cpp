// Test helper: looks at the installed program the way Windows does, under Wine.
//   program_probe version FILE
//       the version resource of FILE, as Explorer reads it: one NAME=value line per value
//   program_probe shortcut FILE.lnk
//       the shortcut's target, arguments and working directory, as the shell reads them
//   program_probe start windowless|redirected|console DIRECTORY PROGRAM [ARGUMENTS...]
//       starts PROGRAM in DIRECTORY without standard handles (as a shortcut does), with its
//       standard error redirected to a file, or from a console window of its own; closes a
//       message box titled "W7Z Korvani" that it shows, and writes status=, box= (the box's
//       text, or nothing), stderr= (redirected) and console= (the console's text).
// Texts are written as UTF-8, with line feeds as \n and backslashes as \\.
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Two passes: the first call returns the byte count, the second fills the buffer. Empty input
// returns early because the call fails on a zero length.
std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// Writes NAME=value. A backslash is doubled, a line feed becomes \n and a carriage return is
// dropped, so "a\b\r\nc" is printed as a\\b\nc.
void put(const char* name, const std::string& value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '\n')
      escaped += "\\n";
    else if (c != '\r')
      escaped += c;
  }
  std::printf("%s=%s\n", name, escaped.c_str());
}

int version(const wchar_t* file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
  // A file without a version resource ends with exit code 1.
  if (size == 0) return 1;
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(file, 0, size, data.data())) return 1;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) {
    const auto dotted = [](DWORD high, DWORD low) {
      return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
             std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
    };
    put("FILEVERSION", dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
    put("PRODUCTVERSION", dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
  }
  for (const wchar_t* name :
       {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"OriginalFilename",
        L"ProductName", L"ProductVersion", L"Comments"}) {
    wchar_t* value = nullptr;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    // Only this one string table is looked up, and names it lacks are left out of the output.
    if (VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &length)) {
      put(utf8(name).c_str(), utf8(value));
    }
  }
  return 0;
}

int shortcut(const wchar_t* file) {
  // Any COM step that fails ends with exit code 1.
  if (FAILED(CoInitialize(nullptr))) return 1;
  IShellLinkW* link = nullptr;
  IPersistFile* persist = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))) ||
      FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) ||
      FAILED(persist->Load(file, STGM_READ))) {
    return 1;
  }
  wchar_t text[MAX_PATH * 2];
  // SLGP_RAWPATH gives the target as stored, without expanding environment variables.
  if (SUCCEEDED(link->GetPath(text, MAX_PATH * 2, nullptr, SLGP_RAWPATH)))
    put("target", utf8(text));
  if (SUCCEEDED(link->GetArguments(text, MAX_PATH * 2))) put("arguments", utf8(text));
  if (SUCCEEDED(link->GetWorkingDirectory(text, MAX_PATH * 2))) put("directory", utf8(text));
  persist->Release();
  link->Release();
  return 0;
}

// The process whose box is sought, and the box found, or null.
struct BoxSearch {
  DWORD process_id;
  HWND box;
};

// Returning FALSE stops the enumeration at the first visible window of that process whose title
// equals the box title.
BOOL CALLBACK find_box(HWND window, LPARAM search_pointer) {
  auto* search = reinterpret_cast<BoxSearch*>(search_pointer);
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  wchar_t title[64] = L"";
  GetWindowTextW(window, title, 64);
  if (process_id == search->process_id && IsWindowVisible(window) &&
      std::wstring(title) == L"W7Z Korvani") {
    search->box = window;
    return FALSE;
  }
  return TRUE;
}

// The longest static text of the box: its message.
BOOL CALLBACK find_text(HWND window, LPARAM text_pointer) {
  auto* text = reinterpret_cast<std::wstring*>(text_pointer);
  wchar_t class_name[32] = L"";
  GetClassNameW(window, class_name, 32);
  if (_wcsicmp(class_name, L"Static") == 0) {
    // One extra character for the terminator; the string is then cut to the count GetWindowTextW
    // actually copied.
    std::wstring value(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    value.resize(static_cast<std::size_t>(
        GetWindowTextW(window, value.data(), static_cast<int>(value.size()))));
    if (value.size() > text->size()) *text = value;
  }
  return TRUE;
}

std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Reads this process's console row by row up to the cursor row, trims trailing spaces and joins
// the rows with line feeds. No console gives an empty string.
std::string read_console() {
  const HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) return {};
  std::wstring text;
  std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    ReadConsoleOutputCharacterW(console, line.data(), info.dwSize.X, COORD{0, y}, &read);
    std::wstring row = line.substr(0, read);
    row.erase(row.find_last_not_of(L' ') + 1);
    text += row + L"\n";
  }
  CloseHandle(console);
  return utf8(text);
}

// Quotes every argument, including the program. With STARTF_USESTDHANDLES and null handles, the
// child gets no standard handles, except standard error in redirected mode. Exit code 3 means the
// console or the process could not be made.
int start(const std::wstring& mode, const wchar_t* directory, int argc, wchar_t** argv) {
  std::wstring command_line;
  for (int i = 0; i < argc; ++i) command_line += (i ? L" " : L"") + quoted(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // none unless redirected
  DWORD flags = 0;
  BOOL inherit = FALSE;
  HANDLE error_file = INVALID_HANDLE_VALUE;
  wchar_t error_name[MAX_PATH] = L"";
  // The console mode gives the probe a console of its own, which the child shares because it is
  // not started detached.
  if (mode == L"console") {
    FreeConsole();
    if (!AllocConsole()) return 3;
  } else {
    flags = DETACHED_PROCESS;
  }
  if (mode == L"redirected") {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // A 0 for the unique number makes the call create an empty file with a fresh name.
    GetTempFileNameW(temp, L"prb", 0, error_name);
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    // Inheritable, and inherit is TRUE, so the child can write to the handle.
    inheritable.bInheritHandle = TRUE;
    error_file = CreateFileW(error_name, GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                             CREATE_ALWAYS, 0, nullptr);
    startup.hStdError = error_file;
    inherit = TRUE;
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherit, flags, nullptr,
                      directory, &startup, &process)) {
    std::printf("start failed: %lu\n", GetLastError());
    return 3;
  }
  std::wstring box_text;
  bool box_seen = false;
  // A guard against a program that never ends, not a measure of anything.
  for (int waited = 0; WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT; ++waited) {
    if (waited > 2400) {
      TerminateProcess(process.hProcess, 99);
      break;
    }
    BoxSearch search{process.dwProcessId, nullptr};
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
    // The box is handled once: its text is read, then OK is clicked. Later sightings are ignored.
    if (search.box != nullptr && !box_seen) {
      box_seen = true;
      EnumChildWindows(search.box, find_text, reinterpret_cast<LPARAM>(&box_text));
      PostMessageW(search.box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
  }
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  std::printf("status=%lu\n", status);
  put("box", box_seen ? utf8(box_text) : "");
  // The probe's own write handle is closed before the file is read back; the file is then deleted.
  if (error_file != INVALID_HANDLE_VALUE) {
    CloseHandle(error_file);
    std::string text;
    const HANDLE reader =
        CreateFileW(error_name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(reader, buffer, sizeof buffer, &read, nullptr) && read > 0) {
      text.append(buffer, read);
    }
    CloseHandle(reader);
    DeleteFileW(error_name);
    put("stderr", text);
  }
  if (mode == L"console") {
    // Read after the child has ended, from the console the probe allocated.
    const std::string text = read_console();
    put("console", text);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Dispatches on the verb and the argument count. Anything else prints the usage and returns 2.
  const std::wstring verb = argc > 1 ? argv[1] : L"";
  if (verb == L"version" && argc == 3) return version(argv[2]);
  if (verb == L"shortcut" && argc == 3) return shortcut(argv[2]);
  // argv + 4 onward is the program and its arguments.
  if (verb == L"start" && argc >= 5) return start(argv[2], argv[3], argc - 4, argv + 4);
  std::fputs(
      "usage: program_probe version FILE | shortcut FILE.lnk | "
      "start windowless|redirected|console DIRECTORY PROGRAM [ARGUMENTS...]\n",
      stderr);
  return 2;
}
