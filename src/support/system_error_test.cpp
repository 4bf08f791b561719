#include "support/system_error.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

// The Os form with the system's own texts: system_error_<os>_test.cpp.
TEST(IoErrorDebugForm, EveryOtherForm) {
  EXPECT_EQ(debug_form(IoError::from_kind(ErrorKind::NotFound)), "Kind(NotFound)");
  EXPECT_EQ(debug_form(IoError::with_message(ErrorKind::UnexpectedEof, "failed to fill")),
            R"(Error { kind: UnexpectedEof, message: "failed to fill" })");
  EXPECT_EQ(debug_form(IoError::custom(ErrorKind::NotFound, "path not found")),
            R"(Custom { kind: NotFound, error: "path not found" })");
}

// On Windows the C runtime's ENOENT, as the library reports it here, becomes the system's
// ERROR_FILE_NOT_FOUND: code 2 either way.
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
