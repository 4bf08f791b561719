#pragma once
// Starting a program with an exact argument list and waiting for it (spawn_<os>.cpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/system_error.hpp"

namespace viduvorori {

// How a started program ended: with an exit code, or (POSIX systems) by a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit status 3", "signal 9".
std::string exit_status_text(const ExitStatus& status);

// Where the system finds the program `name` (the first word of a command) that
// ChildProcess::start would start, as UTF-8 text: a name with a directory as it is, any other
// searched for as the system searches for a program to start (PATH on POSIX systems; this
// program's directory, the system directories and PATH's absolute directories on Windows,
// never the working directory, with ".exe" added to a name without an extension). Fails with the
// error the start would fail with: NotFound, or PermissionDenied for a file that cannot be run.
std::expected<std::string, IoError> find_program(const std::string& name);

// A started child process. Move-only; destroying one that was not waited for waits for it,
// so no child is left behind unreaped.
class ChildProcess {
 public:
  // Starts `words[0]` with `words` as its argument list (the first word included, as the
  // program's own name), each word passed as one argument unchanged; never through a shell.
  // The program is found by find_program. The child inherits the
  // environment (but for AUTH_TOKEN and every variable whose value is `secret` or AUTH_TOKEN's
  // value: the lab service's token, however it came into this process), the working
  // directory and the
  // standard streams, and no other descriptor or handle of this process. A failure to start (the
  // program not found, not executable, ...) is reported here, not as an exit status.
  // `words` must not be empty; a word holding a NUL byte gives InvalidInput.
  static std::expected<ChildProcess, IoError> start(const std::vector<std::string>& words,
                                                    std::string_view secret = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Blocks until the child has ended (retrying when a signal interrupts the wait), and tells
  // how it ended. Call at most once.
  std::expected<ExitStatus, IoError> wait();

  // Waits at most `timeout` for the child to end: how it ended, or nullopt while it still
  // runs (it may be waited for again).
  std::expected<std::optional<ExitStatus>, IoError> wait_for(std::chrono::milliseconds timeout);

  // Stops waiting for the child and leaves it running on its own; nothing waits for it at
  // destruction. (On POSIX systems it is reaped once it has ended, at a later start of a
  // child, so that no ended child lingers.)
  void leave_running() noexcept;

 private:
  explicit ChildProcess(std::intptr_t handle) : handle_(handle) {}
  void release() noexcept;

  // The process id on POSIX systems; kNoChild when there is nothing (left) to wait for.
  static constexpr std::intptr_t kNoChild = -1;
  std::intptr_t handle_ = kNoChild;
};

}  // namespace viduvorori
