#pragma once
// Starting a program with an exact argument list and waiting for it (spawn_<os>.cpp).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "support/system_error.hpp"

namespace viduvorori {

// A started child process. Move-only; destroying one that was not waited for waits for it,
// so no child is left behind unreaped.
class ChildProcess {
 public:
  // Starts `words[0]` with `words` as its argument list (the first word included, as the
  // program's own name), each word passed as one argument unchanged; never through a shell.
  // A first word without a directory is searched for in PATH. The child inherits the
  // environment, the working directory and the standard streams. A failure to start (the
  // program not found, not executable, ...) is reported here, not as an exit status.
  // `words` must not be empty; a word holding a NUL byte gives InvalidInput.
  static std::expected<ChildProcess, IoError> start(const std::vector<std::string>& words);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Blocks until the child has ended (retrying when a signal interrupts the wait). Its exit
  // status is not reported. Call at most once.
  std::expected<void, IoError> wait();

 private:
  explicit ChildProcess(std::intptr_t handle) : handle_(handle) {}
  void release() noexcept;

  // The process id on POSIX systems; kNoChild when there is nothing (left) to wait for.
  static constexpr std::intptr_t kNoChild = -1;
  std::intptr_t handle_ = kNoChild;
};

}  // namespace viduvorori
