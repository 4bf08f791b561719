// Test helper: writes GDT files the way a practice program on Windows does, one line per
// write with a pause after each, the file open (sharing only reading) until it is complete.
//   gdt_writer PAUSE_MS SOURCE TARGET [SOURCE TARGET ...]
// Copies each SOURCE to its TARGET in turn; an existing TARGET is written anew. Exits with 0,
// or with 1 when a file cannot be read or written (the Windows error on standard error).

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The open target file, closed with the object.
class Target {
 public:
  explicit Target(const wchar_t* path)
      : file_(::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Target() {
    if (opened()) ::CloseHandle(file_);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  bool opened() const { return file_ != INVALID_HANDLE_VALUE; }
  bool write(const char* bytes, std::size_t size) {
    DWORD written = 0;
    return ::WriteFile(file_, bytes, static_cast<DWORD>(size), &written, nullptr) &&
           written == size;
  }

 private:
  HANDLE file_;
};

bool write_in_lines(const wchar_t* source, const wchar_t* target, DWORD pause_ms) {
  std::ifstream in(source, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return false;
  Target file(target);
  if (!file.opened()) {
    std::fprintf(stderr, "opening: error %lu\n", ::GetLastError());
    return false;
  }
  for (std::size_t start = 0; start < content.size();) {
    const std::size_t end = std::min(content.find('\n', start), content.size() - 1) + 1;
    if (!file.write(content.data() + start, end - start)) {
      std::fprintf(stderr, "writing: error %lu\n", ::GetLastError());
      return false;
    }
    start = end;
    ::Sleep(pause_ms);
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4 || argc % 2 != 0) return 1;
  const DWORD pause_ms = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!write_in_lines(argv[i], argv[i + 1], pause_ms)) return 1;
  }
  return 0;
}
