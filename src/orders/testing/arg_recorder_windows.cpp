// Test helper, the Windows twin of arg_recorder.cpp: `arg_recorder OUT_FILE [ARG...]`
// writes its whole argument list (its own name and OUT_FILE included) as UTF-8, each
// argument followed by a NUL byte, to OUT_FILE. Exits with 0, or with 1 when OUT_FILE
// cannot be written. Takes the arguments as UTF-16 (wmain), so any text arrives unchanged.

#include <fstream>
#include <string>

#include "support/wide_text_windows.hpp"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 1;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  for (int i = 0; i < argc; ++i) {
    out << viduvorori::from_wide(argv[i]);
    out.put('\0');
  }
  out.close();
  return out ? 0 : 1;
}
