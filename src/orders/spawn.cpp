// What the started program's owner does the same way on every system.

#include <utility>

#include "orders/spawn.hpp"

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

}  // namespace viduvorori
