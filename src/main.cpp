// The process entry: the arguments are UTF-8 here as they come.

#include "app/main_task.hpp"
#include "support/core_dumps.hpp"

int main(int argc, char** argv) {
  viduvorori::forbid_core_dumps();
  return viduvorori::run_program(argc, argv);
}
