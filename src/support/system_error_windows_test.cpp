/*
 * Tests, on Windows, how IoError turns system error codes and std::error_code values into a kind,
 * an optional system code and a written form. Each test builds an error through IoError::from_os
 * or IoError::from_error_code and checks kind(), os_code(), equality, or the text that debug_form
 * makes of it. Only the shape of that text is checked, since its words come from the system.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "support/debug_form.hpp"
#include "support/system_error.hpp"

namespace viduvorori {
namespace {

// The system's texts differ between Windows versions, languages and Wine: the tests look at
// codes, kinds and the shape of the text, not at its words.

TEST(IoErrorWindows, CodesMapToTheirKinds) {
  // Several codes share a kind: 2 and 3 are both NotFound, and 80 and 183 are both AlreadyExists.
  // Codes with no kind of their own, and an unknown code such as 999999, fall to Uncategorized.
  const std::pair<int, ErrorKind> cases[] = {
      {2, ErrorKind::NotFound},               // ERROR_FILE_NOT_FOUND
      {3, ErrorKind::NotFound},               // ERROR_PATH_NOT_FOUND
      {5, ErrorKind::PermissionDenied},       // ERROR_ACCESS_DENIED
      {80, ErrorKind::AlreadyExists},         // ERROR_FILE_EXISTS
      {183, ErrorKind::AlreadyExists},        // ERROR_ALREADY_EXISTS
      {145, ErrorKind::DirectoryNotEmpty},    // ERROR_DIR_NOT_EMPTY
      {267, ErrorKind::NotADirectory},        // ERROR_DIRECTORY
      {336, ErrorKind::IsADirectory},         // ERROR_DIRECTORY_NOT_SUPPORTED
      {19, ErrorKind::ReadOnlyFilesystem},    // ERROR_WRITE_PROTECT
      {112, ErrorKind::StorageFull},          // ERROR_DISK_FULL
      {87, ErrorKind::InvalidInput},          // ERROR_INVALID_PARAMETER
      {123, ErrorKind::InvalidFilename},      // ERROR_INVALID_NAME
      {109, ErrorKind::BrokenPipe},           // ERROR_BROKEN_PIPE
      {258, ErrorKind::TimedOut},             // WAIT_TIMEOUT
      {10061, ErrorKind::ConnectionRefused},  // WSAECONNREFUSED
      {10035, ErrorKind::WouldBlock},         // WSAEWOULDBLOCK
      {13, ErrorKind::Uncategorized},         // ERROR_INVALID_DATA
      {999999, ErrorKind::Uncategorized},
  };
  // Each case also checks that os_code() gives back the exact number it was built from, even when
  // several codes share one kind.
  for (const auto& [code, kind] : cases) {
    const IoError error = IoError::from_os(code);
    EXPECT_EQ(error.kind(), kind) << code;
    EXPECT_EQ(error.os_code(), code) << code;
  }
}

// The written form is taken apart as a fixed head, the message, and a closing quote and brace.
TEST(IoErrorWindows, MessageIsTheSystemsTextWithoutTheLineEnd) {
  for (const int code : {2, 3, 5, 183}) {
    const IoError error = IoError::from_os(code);
    const std::string written = debug_form(error);
    const std::string head = "Os { code: " + std::to_string(code) +
                             ", kind: " + std::string(kind_name(error.kind())) + ", message: \"";
    EXPECT_THAT(written, ::testing::StartsWith(head)) << code;
    EXPECT_THAT(written, ::testing::EndsWith("\" }")) << code;
    // The 3 is the length of the closing `" }` that the EndsWith check has just confirmed, so what
    // remains is the message alone.
    const std::string message = written.substr(head.size(), written.size() - head.size() - 3);
    EXPECT_FALSE(message.empty()) << code;
    // No escapes: the CR LF the system's texts end in is gone.
    EXPECT_EQ(message.find('\\'), std::string::npos) << written;
    // A trailing blank would mean that only part of the line end was stripped.
    EXPECT_NE(message.back(), ' ') << written;
  }
  // A code the system has no text for still says which code it was.
  EXPECT_THAT(debug_form(IoError::from_os(999999)), ::testing::HasSubstr("999999"));
}

// Library codes are expected to become the same IoError as the matching system code, so equality
// covers the code as well as the kind.
TEST(IoErrorWindows, LibraryCodesBecomeSystemCodes) {
  struct Case {
    std::error_code code;
    int os_code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {std::error_code(5, std::system_category()), 5, ErrorKind::PermissionDenied},
      {std::error_code(3, std::system_category()), 3, ErrorKind::NotFound},
      {std::make_error_code(std::errc::no_such_file_or_directory), 2, ErrorKind::NotFound},
      {std::make_error_code(std::errc::permission_denied), 5, ErrorKind::PermissionDenied},
      {std::make_error_code(std::errc::file_exists), 183, ErrorKind::AlreadyExists},
      {std::make_error_code(std::errc::directory_not_empty), 145, ErrorKind::DirectoryNotEmpty},
      {std::make_error_code(std::errc::not_a_directory), 267, ErrorKind::NotADirectory},
      {std::make_error_code(std::errc::is_a_directory), 336, ErrorKind::IsADirectory},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const IoError error = IoError::from_error_code(cases[i].code);
    // For the generic errc values this holds only if the conversion picks one system code, such as
    // 183 for file_exists rather than 80.
    EXPECT_EQ(error, IoError::from_os(cases[i].os_code)) << "case " << i;
    EXPECT_EQ(error.kind(), cases[i].kind) << "case " << i;
  }
  // An errno value without a system counterpart keeps the library's text.
  const IoError unmapped =
      IoError::from_error_code(std::make_error_code(std::errc::result_out_of_range));
  // With no system code, the form changes from "Os { code: ... }" to "Error { kind: ..., message:
  // ... }", and the message is the library's text as debug_form writes any string.
  EXPECT_EQ(unmapped.os_code(), std::nullopt);
  EXPECT_EQ(debug_form(unmapped),
            "Error { kind: Uncategorized, message: " +
                debug_form(std::make_error_code(std::errc::result_out_of_range).message()) + " }");
}

// The path has two missing levels, so the parent directory of "deeper" does not exist either.
TEST(IoErrorWindows, FileSystemReportsMissingDirectoryAsNotFound) {
  std::error_code ec;
  // The error_code overload reports the failure in `ec` instead of throwing, and the test then
  // maps whatever category and value the library chose.
  std::filesystem::directory_iterator it(
      std::filesystem::temp_directory_path() / "viduvorori-no-dir" / "deeper", ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(IoError::from_error_code(ec).kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace viduvorori
