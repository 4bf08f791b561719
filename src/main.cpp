// The process entry: runs the main task and turns its end into the exit status.

#include <cstdio>
#include <string>
#include <variant>

#include "app/main_task.hpp"

int main(int argc, char** argv) {
  using namespace viduvorori;
  const auto result = run_main_task(argc, argv);
  if (result) return 0;
  const MainTaskEnd& end = result.error();
  if (const auto* error = std::get_if<TaskError>(&end)) {
    std::fprintf(stderr, "Error: %s\n", error->debug_form.c_str());
    return 1;
  }
  if (const auto* fatal = std::get_if<FatalError>(&end)) {
    std::fprintf(stderr, "%s\n", fatal->message.c_str());
    return 101;
  }
  return std::get<CommandLineExit>(end).status;
}
