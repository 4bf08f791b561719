// What the started program's owner does the same way on every system.

#include "orders/spawn.hpp"

#include <string>
#include <utility>

namespace viduvorori {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoChild)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNoChild);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

std::string exit_status_text(const ExitStatus& status) {
  if (status.signal) return "signal " + std::to_string(*status.signal);
  if (status.code) return "exit status " + std::to_string(*status.code);
  return "unknown end";
}

}  // namespace viduvorori
