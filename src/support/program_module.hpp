#pragma once
// Parts of the program that bring many shared libraries (the tray's desktop libraries, the
// HTTP client's TLS stack) are modules of their own, opened only when they are first needed:
// a start that never needs them (the help, --dump-config, an early error) maps none of those
// libraries. A module is looked up beside the program (a build tree), then in the
// installation's library directory for it; once opened it stays for the rest of the process.

#include <expected>
#include <string>
#include <string_view>

namespace viduvorori {

// The address of `entry` in the module file `file_name`, or why it could not be had (a text
// that names the module).
std::expected<void*, std::string> program_module_entry(std::string_view file_name,
                                                       const char* entry);

}  // namespace viduvorori
