#pragma once
// The main task: start-up in its fixed order, the start-up scan, and the monitoring loop.

#include <expected>
#include <string>
#include <variant>

#include "app/one_instance.hpp"
#include "cli/args.hpp"
#include "support/fatal.hpp"

namespace viduvorori {

// The task ended with an error (exit status 1); `debug_form` is the error's debug form.
struct TaskError {
  std::string debug_form;
};

// --check found something that fails (status 1); its lines have been shown.
struct ChecksFailed {};

// Why the main task did not end normally: an error (status 1), a fatal error at start-up
// (status 101), the command line ended the run (help: 0, rejected: 2), the check failed
// (status 1), or another instance handles the GDT directory (status 0).
using MainTaskEnd =
    std::variant<TaskError, FatalError, CommandLineExit, ChecksFailed, HandledElsewhere>;

// Runs the whole program on the calling thread.
std::expected<void, MainTaskEnd> run_main_task(int argc, const char* const* argv);

// The process entry: runs the main task and turns its end into the exit status (0, 1 with
// "Error: " and the error on standard error, 101 with the fatal message, or the command
// line's own 0 or 2). `argv` is UTF-8.
int run_program(int argc, const char* const* argv);

// How the program ended: its exit status, and whether standard error tells the user why
// although the status is 0 (another instance handles the GDT directory).
struct ProgramEnd {
  int status;
  bool notice = false;
};

// run_program, with the notice beside the status (the windowed program shows it).
ProgramEnd run_program_end(int argc, const char* const* argv);

}  // namespace viduvorori
