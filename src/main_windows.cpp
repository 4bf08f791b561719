// The process entry on Windows: the system hands over the arguments in UTF-16; the program
// takes them as UTF-8 (lossless, see wide_text_windows.hpp) and runs the portable entry. The
// windowed program's standard streams are connected first (windowed_streams_windows.hpp), so
// that a failed start is seen.

#include <string>
#include <vector>

#include "app/main_task.hpp"
#include "app/windowed_streams_windows.hpp"
#include "support/core_dumps.hpp"
#include "support/wide_text_windows.hpp"

int wmain(int argc, wchar_t** argv) {
  viduvorori::forbid_core_dumps();
  auto streams = viduvorori::WindowedStreams::connect();
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(viduvorori::from_wide(argv[i]));
  std::vector<const char*> pointers;
  for (const auto& argument : arguments) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  const auto end = viduvorori::run_program_end(argc, pointers.data());
  streams.report_exit(end.status, end.notice);
  return end.status;
}
