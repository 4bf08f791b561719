#pragma once
// Keeping the program's memory, patient data and the lab service's token among it, out of
// crash dumps (core_dumps_<os>.cpp).

namespace viduvorori {

// Called once at the start of `main`, before any other thread runs. Linux: the core file
// size limit becomes 0 (soft and hard), and the process is marked not dumpable, which also
// keeps a piped core handler and other processes of the same user (ptrace, /proc/<pid>/mem,
// /proc/<pid>/environ) out; the process's own /proc/self stays readable to it, and a
// started program (the print program) is dumpable again. Windows: no error-reporting dialog
// or dump of the system's own for a crash. Nothing to report on failure: each step is
// best effort.
void forbid_core_dumps() noexcept;

}  // namespace viduvorori
