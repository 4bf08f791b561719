/*
 * Finds and opens a module file on Linux. Two places are looked at: beside the program's resolved
 * executable, then in the installed module directory relative to it. The first candidate that
 * exists decides the outcome: a load or lookup failure there is returned without trying the other.
 * Errors are texts prefixed with the module's name.
 */
#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "support/program_module.hpp"

namespace viduvorori {
namespace {

// Where an installation keeps the modules, seen from the program's directory (/usr/bin): the
// package's library directory, named by the build.
constexpr std::string_view kInstalledModuleDir = VIDUVORORI_MODULE_DIR_FROM_BINDIR;

}  // namespace

std::expected<void*, std::string> program_module_entry(std::string_view file_name,
                                                       const char* entry) {
  const std::string failed = "Error loading the module " + std::string(file_name) + ": ";
  std::error_code ec;
  // The real file behind the running program, so a program started through a symbolic link still
  // finds the modules beside its actual location.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(failed + ec.message());
  const auto dir = program.parent_path();
  const std::vector<std::filesystem::path> candidates = {
      dir / file_name, (dir / kInstalledModuleDir / file_name).lexically_normal()};
  for (const auto& candidate : candidates) {
    // An error from exists counts as absent.
    if (!std::filesystem::exists(candidate, ec)) continue;
    // RTLD_NOW resolves every symbol at load time, so a missing one fails here rather than at a
    // later call. RTLD_LOCAL keeps the module's symbols from satisfying libraries loaded later.
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return std::unexpected(failed + ::dlerror());
    void* address = ::dlsym(module, entry);
    if (!address) return std::unexpected(failed + ::dlerror());
    // The handle is never closed, so the module stays loaded for the rest of the process.
    return address;
  }
  // Names both directories that were searched.
  return std::unexpected(failed + "not found in " + candidates[0].parent_path().string() + " or " +
                         candidates[1].parent_path().string());
}

}  // namespace viduvorori
