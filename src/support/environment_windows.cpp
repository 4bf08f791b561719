#include <stdlib.h>
#include <windows.h>

#include <vector>

#include "support/environment.hpp"
#include "support/wide_text_windows.hpp"

namespace viduvorori {

// The process's environment block is the one that counts: started programs inherit it and
// the system's libraries read it. The C runtime keeps a copy of its own (_wenviron,
// _wgetenv), which is kept in step as far as it can hold the value: it has no empty values.

std::optional<std::string> get_env_var(const std::string& name) {
  const std::wstring wide_name = to_wide(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                 static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small: `length` is the size needed, the terminating NUL included.
    if (length >= buffer.size()) {
      buffer.resize(length);
      continue;
    }
    return from_wide(std::wstring_view(buffer.data(), length));
  }
}

void set_env_var(const std::string& name, const std::string& value) {
  const std::wstring wide_name = to_wide(name);
  const std::wstring wide_value = to_wide(value);
  // With an empty value the C runtime removes its copy; the block keeps the empty value.
  _wputenv_s(wide_name.c_str(), wide_value.c_str());
  SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
}

void unset_env_var(const std::string& name) {
  const std::wstring wide_name = to_wide(name);
  _wputenv_s(wide_name.c_str(), L"");
  SetEnvironmentVariableW(wide_name.c_str(), nullptr);
}

}  // namespace viduvorori
