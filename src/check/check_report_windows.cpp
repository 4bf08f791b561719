#include <windows.h>

#include <cstdio>

#include "check/check.hpp"
#include "support/program_title.hpp"
#include "support/wide_text_windows.hpp"

namespace viduvorori {

void show_check_report(const CheckReport& report) {
  const std::string text = report.text();
  // Started from a console, or with standard output handed over: the lines go there.
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output != nullptr && output != INVALID_HANDLE_VALUE &&
      GetFileType(output) != FILE_TYPE_UNKNOWN) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  const UINT icon = report.failed() ? MB_ICONWARNING : MB_ICONINFORMATION;
  MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(kProgramTitle).c_str(),
              MB_OK | icon | MB_SETFOREGROUND);
}

}  // namespace viduvorori
