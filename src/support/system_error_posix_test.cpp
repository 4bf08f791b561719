/*
 * Checks IoError on POSIX against the system's real errno numbering and texts: the whole debug
 * form for two codes, and the kind chosen for a list of codes.
 */
#include <gtest/gtest.h>

#include "support/debug_form.hpp"
#include "support/system_error.hpp"

namespace viduvorori {
namespace {

TEST(IoErrorDebugForm, OsFormWithTheSystemsText) {
  EXPECT_EQ(debug_form(IoError::from_os(2)),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(debug_form(IoError::from_os(13)),
            R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
}

TEST(IoErrorKinds, CommonCodesMapToTheirKinds) {
  // The last case uses a number outside the switch's cases, so it must reach the default and read
  // as Uncategorized.
  const std::pair<int, ErrorKind> cases[] = {
      {17, ErrorKind::AlreadyExists},      {20, ErrorKind::NotADirectory},
      {21, ErrorKind::IsADirectory},       {39, ErrorKind::DirectoryNotEmpty},
      {30, ErrorKind::ReadOnlyFilesystem}, {28, ErrorKind::StorageFull},
      {22, ErrorKind::InvalidInput},       {4, ErrorKind::Interrupted},
      {1, ErrorKind::PermissionDenied},    {11, ErrorKind::WouldBlock},
      {9999, ErrorKind::Uncategorized},
  };
  for (const auto& [code, kind] : cases) {
    // Streaming the code names the failing case in the test's output.
    EXPECT_EQ(IoError::from_os(code).kind(), kind) << code;
  }
}

}  // namespace
}  // namespace viduvorori
