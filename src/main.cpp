// The process entry: the arguments are UTF-8 here as they come.

#include "app/main_task.hpp"

int main(int argc, char** argv) { return viduvorori::run_program(argc, argv); }
