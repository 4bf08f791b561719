/*
 * Wraps the C library's getenv, setenv and unsetenv, copying any value found into a std::string.
 */
#include <stdlib.h>

#include "support/environment.hpp"

namespace viduvorori {

std::optional<std::string> get_env_var(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The final 1 tells setenv to overwrite a value that is already set.
void set_env_var(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env_var(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace viduvorori
