#pragma once
// A test helper: an environment variable set for the life of an object.

#include <optional>
#include <string>
#include <utility>

#include "support/environment.hpp"

namespace viduvorori::testing {

// Sets `name` to `value`; the destructor puts back the old value, or removes the variable
// when it had none.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value)
      : name_(std::move(name)), old_(get_env_var(name_)) {
    set_env_var(name_, value);
  }
  ~ScopedEnv() {
    if (old_) {
      set_env_var(name_, *old_);
    } else {
      unset_env_var(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace viduvorori::testing
