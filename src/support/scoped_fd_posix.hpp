#pragma once
// The owner of a POSIX file descriptor (-1 owns nothing), and of a thread that waits on
// descriptors and is ended through one.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "support/scoped_generic.hpp"

namespace viduvorori {

struct ScopedFdTraits {
  static int invalid() noexcept { return -1; }
  // Linux releases the descriptor even when close() is interrupted: EINTR is no failure
  // (and closing again could close a descriptor another thread has opened meanwhile).
  static bool close(int fd) noexcept { return ::close(fd) == 0 || errno == EINTR; }
};

using ScopedFd = ScopedGeneric<int, ScopedFdTraits>;

// A thread that waits in poll() for its own descriptors and for a stop event: an eventfd,
// made by the owner and handed over here. The body gets the event's descriptor and returns
// once that is readable. Destroying this makes it readable and joins the thread, then closes
// the event: declare it after the members the thread uses. An owner whose thread may also
// wait elsewhere (a hand-over to a full channel) ends that wait in its own destructor.
class PollingThread {
 public:
  template <class Body>
  PollingThread(ScopedFd stop_event, Body body)
      : stop_event_(std::move(stop_event)), thread_(std::move(body), stop_event_.get()) {}
  ~PollingThread() {
    const std::uint64_t one = 1;
    // The eventfd counter cannot overflow from one write; a failure would leave nothing to do.
    [[maybe_unused]] const auto written = ::write(stop_event_.get(), &one, sizeof one);
    thread_.join();
  }
  PollingThread(const PollingThread&) = delete;
  PollingThread& operator=(const PollingThread&) = delete;

 private:
  ScopedFd stop_event_;
  std::thread thread_;  // last: started after, and joined before, the event closes
};

}  // namespace viduvorori
