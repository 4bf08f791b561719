// Test helper: `arg_recorder OUT_FILE [ARG...]` writes its whole argument list (its own name
// and OUT_FILE included), each argument followed by a NUL byte, to OUT_FILE. Exits with 0,
// or with 1 when OUT_FILE cannot be written.

#include <fstream>

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  for (int i = 0; i < argc; ++i) {
    out << argv[i];
    out.put('\0');
  }
  out.close();
  return out ? 0 : 1;
}
