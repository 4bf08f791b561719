#pragma once
// A test helper: a fresh directory below the system's temporary directory, removed with all
// its contents by the object.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace viduvorori::testing {

// Named `<prefix><random number>`, made anew (never one that exists already): test programs
// run side by side, and under sanitizers each gets the same addresses. The removal gives its
// owner back every right to the directory first, so that a test may leave it read-only; it
// ignores what it cannot remove (on Windows a file still open, say).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "viduvorori-test-") {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    do {
      path_ = base / (prefix + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace viduvorori::testing
