#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "orders/spawn.hpp"
#include "support/environment.hpp"

extern char** environ;

namespace viduvorori {
namespace {

// posix_spawnattr_t with its destroy.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

pid_t wait_blocking(pid_t pid, int& error, int& status) {
  for (;;) {
    const pid_t result = waitpid(pid, &status, 0);
    if (result >= 0) return result;
    if (errno != EINTR) {
      error = errno;
      return -1;
    }
  }
}

// posix_spawn_file_actions_t with its destroy.
class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// This process's environment without the lab service's token, under its own name or any
// other: the print program has no business with it.
std::vector<char*> environment_for_child(std::string_view secret) {
  constexpr std::string_view kToken = "AUTH_TOKEN=";
  // The token as the environment (or the .env file, through it) gave it, too.
  std::string_view environment_token;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(kToken)) {
      environment_token = std::string_view(*entry).substr(kToken.size());
    }
  }
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
    const bool holds_secret = !value.empty() && (value == secret || value == environment_token);
    if (!text.starts_with(kToken) && !holds_secret) entries.push_back(*entry);
  }
  entries.push_back(nullptr);
  return entries;
}

// The children left running: reaped once they have ended, so that none lingers as a zombie.
struct LeftRunning {
  std::mutex mutex;
  std::vector<pid_t> pids;  // under mutex

  void add(pid_t pid) {
    std::lock_guard lock(mutex);
    pids.push_back(pid);
  }
  void reap_ended() {
    std::lock_guard lock(mutex);
    std::erase_if(pids, [](pid_t pid) {
      int status = 0;
      const pid_t result = waitpid(pid, &status, WNOHANG);
      return result == pid || (result < 0 && errno == ECHILD);
    });
  }
};

LeftRunning& left_running() {
  static LeftRunning children;
  return children;
}

ExitStatus exit_status_of(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
  return ExitStatus{WEXITSTATUS(status), std::nullopt};
}

// Waits until the child has ended or `timeout` has passed: through a pidfd, which wakes the
// moment the child ends, where the kernel has them; else by looking every few milliseconds.
void await_end(pid_t pid, std::chrono::milliseconds timeout) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd watched{pidfd, POLLIN, 0};
    const int ms = static_cast<int>(
        std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max()));
    while (::poll(&watched, 1, ms) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// 0 when `path` is a regular file this process may run, else why not (errno).
int runnable(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return EACCES;
  return access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

}  // namespace

// The rules of execvp: a name with a slash is taken as it is; any other is looked for in each
// directory of PATH (an empty entry is the working directory; without PATH, the system's
// default), and a file found there that cannot be run is passed over but reported when
// nothing better comes.
std::expected<std::string, IoError> find_program(const std::string& name) {
  if (name.empty()) return std::unexpected(IoError::from_os(ENOENT));
  if (name.find('/') != std::string::npos) {
    if (const int error = runnable(name); error != 0) {
      return std::unexpected(IoError::from_os(error));
    }
    return name;
  }
  const std::string search = get_env_var("PATH").value_or("/bin:/usr/bin");
  bool found_unrunnable = false;
  for (std::size_t from = 0; from <= search.size();) {
    std::size_t end = search.find(':', from);
    if (end == std::string::npos) end = search.size();
    std::string candidate = end == from ? std::string(".") : search.substr(from, end - from);
    candidate += '/';
    candidate += name;
    const int error = runnable(candidate);
    if (error == 0) return candidate;
    if (error == EACCES) found_unrunnable = true;
    from = end + 1;
  }
  return std::unexpected(IoError::from_os(found_unrunnable ? EACCES : ENOENT));
}

std::expected<ChildProcess, IoError> ChildProcess::start(const std::vector<std::string>& words,
                                                         std::string_view secret) {
  if (words.empty()) {
    return std::unexpected(IoError::with_message(ErrorKind::InvalidInput, "no program given"));
  }
  left_running().reap_ended();
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const auto& word : words) {
    // The OS takes NUL-terminated texts: a word with a NUL byte would arrive cut short.
    if (word.find('\0') != std::string::npos) {
      return std::unexpected(
          IoError::with_message(ErrorKind::InvalidInput, "nul byte found in provided data"));
    }
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);

  SpawnAttributes attributes;
  if (!attributes.ok()) return std::unexpected(IoError::from_os(ENOMEM));
  // The print program starts with no signal blocked and SIGPIPE at its default, whatever
  // this process has set up for its own threads and sockets.
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  int rc = posix_spawnattr_setsigmask(attributes.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes.get(), &pipe_signal);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return std::unexpected(IoError::from_os(rc));

  // Only the standard streams go to the print program: not the lab connection, not the
  // watcher's or the tray's descriptors, whatever their close-on-exec flag says.
  SpawnFileActions actions;
  if (!actions.ok()) return std::unexpected(IoError::from_os(ENOMEM));
  rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (rc != 0) return std::unexpected(IoError::from_os(rc));
  std::vector<char*> environment = environment_for_child(secret);

  // The program is looked up here rather than by posix_spawnp, so that --check finds exactly
  // what an order would start. glibc starts the child with CLONE_VFORK and reports a failed
  // exec as the result of posix_spawn, so a program that cannot run never looks like a child
  // that exited with 127.
  const auto program = find_program(words.front());
  if (!program) return std::unexpected(program.error());
  pid_t pid = 0;
  rc = posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(), argv.data(),
                   environment.data());
  if (rc != 0) return std::unexpected(IoError::from_os(rc));
  return ChildProcess(static_cast<std::intptr_t>(pid));
}

void ChildProcess::release() noexcept {
  if (handle_ == kNoChild) return;
  int error = 0;
  int status = 0;
  wait_blocking(static_cast<pid_t>(handle_), error, status);
  handle_ = kNoChild;
}

std::expected<ExitStatus, IoError> ChildProcess::wait() {
  if (handle_ == kNoChild) return std::unexpected(IoError::from_os(ECHILD));
  int error = 0;
  int status = 0;
  const pid_t result = wait_blocking(static_cast<pid_t>(handle_), error, status);
  handle_ = kNoChild;
  if (result < 0) return std::unexpected(IoError::from_os(error));
  return exit_status_of(status);
}

std::expected<std::optional<ExitStatus>, IoError> ChildProcess::wait_for(
    std::chrono::milliseconds timeout) {
  if (handle_ == kNoChild) return std::unexpected(IoError::from_os(ECHILD));
  const auto pid = static_cast<pid_t>(handle_);
  await_end(pid, timeout);
  for (;;) {
    int status = 0;
    const pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == 0) return std::nullopt;
    if (result == pid) {
      handle_ = kNoChild;
      return exit_status_of(status);
    }
    if (errno != EINTR) {
      const int error = errno;
      handle_ = kNoChild;
      return std::unexpected(IoError::from_os(error));
    }
  }
}

void ChildProcess::leave_running() noexcept {
  if (handle_ == kNoChild) return;
  try {
    left_running().add(static_cast<pid_t>(handle_));
  } catch (...) {
    // Without room to note it, the child is reaped by whoever inherits it at our end.
  }
  handle_ = kNoChild;
}

}  // namespace viduvorori
