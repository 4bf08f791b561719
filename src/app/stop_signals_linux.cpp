// The requests to end on Linux: SIGTERM, SIGINT and SIGHUP, read from a signalfd by a thread
// of their own.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "app/stop_signals.hpp"
#include "support/scoped_fd_posix.hpp"

namespace viduvorori {
namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

StopCause cause_of(std::uint32_t signal_number) {
  switch (signal_number) {
    case SIGINT:
      return StopCause::Interrupt;
    case SIGHUP:
      return StopCause::Hangup;
    default:
      return StopCause::Terminate;
  }
}

class SignalFdWatcher final : public StopSignals {
 public:
  SignalFdWatcher(ScopedFd signals, ScopedFd stop_event, Sender<StopCause> sender)
      : signals_(std::move(signals)),
        hand_over_stop_(sender),
        thread_(std::move(stop_event),
                [this, sender = std::move(sender)](int stop) mutable { run(sender, stop); }) {}
  // Ends a hand-over that waits on a full channel; then thread_ ends the poll and joins.
  ~SignalFdWatcher() override { hand_over_stop_.request(); }
  SignalFdWatcher(const SignalFdWatcher&) = delete;
  SignalFdWatcher& operator=(const SignalFdWatcher&) = delete;

 private:
  void run(Sender<StopCause>& sender, int stop_event) {
    while (!hand_over_stop_.requested()) {
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_event, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      // Once the receiver is gone nobody is left to tell.
      if (!sender.send(cause_of(info.ssi_signo), hand_over_stop_)) return;
    }
  }

  ScopedFd signals_;
  const SendStop<StopCause> hand_over_stop_;
  PollingThread thread_;  // last: started after, and joined before, the members above go
};

}  // namespace

std::expected<std::unique_ptr<StopSignals>, IoError> watch_stop_signals(Sender<StopCause> sender) {
  const sigset_t set = stop_signal_set();
  // Blocked here, in every thread started from here on too: the signals wait in the
  // signalfd instead of ending the process.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(IoError::from_os(rc));
  }
  ScopedFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return std::unexpected(IoError::last_os_error());
  ScopedFd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_event) return std::unexpected(IoError::last_os_error());
  return std::make_unique<SignalFdWatcher>(std::move(signals), std::move(stop_event),
                                           std::move(sender));
}

}  // namespace viduvorori
