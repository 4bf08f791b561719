/*
 * Tests write_all on Windows file handles, and the two handle owners. A 3 MiB buffer must land in
 * a temporary file byte for byte, and a write through a handle opened only for reading must fail
 * with the system's access-denied code. Each owner must take only its own null value as no handle,
 * and give up its handle when moved from.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/debug_form.hpp"
#include "support/scoped_handle_windows.hpp"
#include "support/testing/temp_dir.hpp"
#include "support/write_all.hpp"

namespace viduvorori {
namespace {

// FILE_SHARE_READ lets the file be read while the handle is open; a failed open gives
// INVALID_HANDLE_VALUE, which the file owner takes as no handle.
ScopedFileHandle open_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  return ScopedFileHandle(CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(WriteAll, EveryByteReachesTheFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "out.bin";
  std::string bytes(3 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  {
    // The handle lives only in this block, so the file is closed before it is read back.
    const ScopedFileHandle file = open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_TRUE(file.is_valid());
    const auto written = write_all(file, bytes);
    ASSERT_TRUE(written.has_value()) << debug_form(written.error());
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  EXPECT_EQ(read.str(), bytes);
}

TEST(WriteAll, AHandleOpenForReadingIsTheSystemsError) {
  testing::TempDir dir;
  const auto path = dir.path() / "in.bin";
  std::ofstream(path) << "x";
  const ScopedFileHandle file = open_file(path, GENERIC_READ, OPEN_EXISTING);
  ASSERT_TRUE(file.is_valid());
  const auto written = write_all(file, "a line\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().os_code(), static_cast<int>(ERROR_ACCESS_DENIED));
}

// CreateFileW fails with INVALID_HANDLE_VALUE, CreateEventW with null: each owner takes only
// its own kind of "no handle" for nothing.
TEST(ScopedHandle, EachKindKnowsItsOwnNoHandle) {
  EXPECT_FALSE(ScopedFileHandle().is_valid());
  EXPECT_FALSE(ScopedFileHandle(INVALID_HANDLE_VALUE).is_valid());
  EXPECT_FALSE(ScopedKernelHandle().is_valid());
  EXPECT_FALSE(ScopedKernelHandle(nullptr).is_valid());
  ScopedKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.is_valid());
  const ScopedKernelHandle moved(std::move(event));
  EXPECT_FALSE(event.is_valid());
  EXPECT_TRUE(moved.is_valid());
  EXPECT_TRUE(SetEvent(moved.get()));
}

}  // namespace
}  // namespace viduvorori
