#pragma once

#include <string>

namespace viduvorori {

// An error that stops the program at start-up with exit status 101. `message` is the whole
// text for the standard error stream: what was expected, ": " and the cause in debug form.
struct FatalError {
  std::string message;
};

}  // namespace viduvorori
