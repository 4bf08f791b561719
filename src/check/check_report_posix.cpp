/*
 * Writes the whole report to standard output and flushes it at once.
 */
#include <cstdio>

#include "check/check.hpp"

namespace viduvorori {

void show_check_report(const CheckReport& report) {
  const std::string text = report.text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace viduvorori
