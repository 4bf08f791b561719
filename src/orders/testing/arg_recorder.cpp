// Test helper: `arg_recorder OUT_FILE [ARG...]` writes its whole argument list (its own name
// and OUT_FILE included), each argument followed by a NUL byte, to OUT_FILE. Exits with 0,
// or with 1 when OUT_FILE cannot be written. With ARG_RECORDER_SLEEP_MS set in its environment it
// then sleeps that long before it exits (a print program that takes its time).

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  for (int i = 0; i < argc; ++i) {
    out << argv[i];
    out.put('\0');
  }
  out.close();
  if (const char* sleep = std::getenv("ARG_RECORDER_SLEEP_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(sleep)));
  }
  return out ? 0 : 1;
}
