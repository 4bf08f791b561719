#pragma once
// The one owner of an operating-system handle: a file descriptor, a Windows HANDLE. What
// "no handle" is and how a handle is closed is stated by a traits type per kind of handle
// (scoped_fd_posix.hpp, scoped_handle_windows.hpp), so that the owners of all kinds agree
// on moving, resetting and closing.

#include <utility>

namespace viduvorori {

// Move-only owner of one `T`, closed with the object. `Traits` provides
//   static T invalid() noexcept;    // the value that owns nothing
//   static bool close(T) noexcept;  // closes a valid value; false when the system failed
//                                   // (its error is then the thread's last OS error)
// The destructor never throws: a failure to close there is not reported (the handle is
// gone either way). Whoever must know, calls close() first.
template <class T, class Traits>
class ScopedGeneric {
 public:
  ScopedGeneric() noexcept = default;
  explicit ScopedGeneric(T value) noexcept : value_(value) {}
  ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;
  ~ScopedGeneric() { reset(); }

  bool is_valid() const noexcept { return value_ != Traits::invalid(); }
  explicit operator bool() const noexcept { return is_valid(); }
  T get() const noexcept { return value_; }

  // Gives up ownership without closing: the caller owns the value now.
  [[nodiscard]] T release() noexcept { return std::exchange(value_, Traits::invalid()); }

  // Closes what is owned (a failure ignored) and owns `value` instead.
  void reset(T value = Traits::invalid()) noexcept {
    const T old = std::exchange(value_, value);
    if (old != Traits::invalid()) Traits::close(old);
  }

  // Closes what is owned now; false when the system reported a failure (the thread's last
  // OS error tells which). Owns nothing afterwards, whatever the outcome; closing nothing
  // succeeds.
  bool close() noexcept {
    const T old = release();
    return old == Traits::invalid() || Traits::close(old);
  }

 private:
  T value_ = Traits::invalid();
};

}  // namespace viduvorori
