#include "support/system_error.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

TEST(IoErrorDebugForm, EveryForm) {
  EXPECT_EQ(debug_form(IoError::from_os(2)),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(debug_form(IoError::from_os(13)),
            R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
  EXPECT_EQ(debug_form(IoError::from_kind(ErrorKind::NotFound)), "Kind(NotFound)");
  EXPECT_EQ(debug_form(IoError::with_message(ErrorKind::UnexpectedEof, "failed to fill")),
            R"(Error { kind: UnexpectedEof, message: "failed to fill" })");
  EXPECT_EQ(debug_form(IoError::custom(ErrorKind::NotFound, "path not found")),
            R"(Custom { kind: NotFound, error: "path not found" })");
}

TEST(IoErrorKinds, CommonCodesMapToTheirKinds) {
  const std::pair<int, ErrorKind> cases[] = {
      {17, ErrorKind::AlreadyExists},     {20, ErrorKind::NotADirectory},
      {21, ErrorKind::IsADirectory},      {39, ErrorKind::DirectoryNotEmpty},
      {30, ErrorKind::ReadOnlyFilesystem}, {28, ErrorKind::StorageFull},
      {22, ErrorKind::InvalidInput},      {4, ErrorKind::Interrupted},
      {1, ErrorKind::PermissionDenied},   {11, ErrorKind::WouldBlock},
      {9999, ErrorKind::Uncategorized},
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(IoError::from_os(code).kind(), kind) << code;
  }
}

TEST(IoErrorKinds, FileSystemErrorsKeepTheOsCode) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/definitely/not/there", ec);
  ASSERT_TRUE(ec);
  const IoError error = IoError::from_error_code(ec);
  EXPECT_EQ(error.kind(), ErrorKind::NotFound);
  EXPECT_EQ(error.os_code(), 2);
}

}  // namespace
}  // namespace viduvorori
