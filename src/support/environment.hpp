#pragma once
// The process environment.

#include <optional>
#include <string>

namespace viduvorori {

// The variable's value as bytes (UTF-8 on every platform), or nullopt when it is not set.
std::optional<std::string> get_env_var(const std::string& name);

// Sets the variable, replacing any value.
void set_env_var(const std::string& name, const std::string& value);

// Removes the variable.
void unset_env_var(const std::string& name);

}  // namespace viduvorori
