/*
 * Tests the .env line grammar through parse_env_line with a fixed lookup, including the exact
 * character index reported for malformed lines. It also tests load_env_file end to end in a
 * temporary tree where each test sets the working directory. The file tests cover the search
 * through parents, precedence of the environment, stopping at a malformed line, the expansion
 * limit, byte-order marks and invalid UTF-8.
 */
#include "config/env_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/debug_form.hpp"
#include "support/environment.hpp"
#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

// HOME and HOME_DIR both exist so the cases can show that a bare $HOME_DIR expands only HOME,
// while ${HOME_DIR} expands the longer name. Every other name is absent.
const EnvLookup kLookup = [](const std::string& name) -> std::optional<std::string> {
  static const std::map<std::string, std::string> values = {{"HOME", "/home/x"},
                                                            {"HOME_DIR", "/srv"}};
  if (auto it = values.find(name); it != values.end()) return it->second;
  return std::nullopt;
};

TEST(EnvLine, ValuesAndNames) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  // The lines are C string literals, so "\\\\" in source is a single backslash in the parsed line.
  const Case cases[] = {
      {"GDT_DIR=/gdt", "GDT_DIR", "/gdt"},
      {"  GDT_DIR = /gdt  ", "GDT_DIR", "/gdt"},
      {"GDT_DIR='C:\\GDT'", "GDT_DIR", "C:\\GDT"},
      {"GDT_DIR=C:\\\\GDT", "GDT_DIR", "C:\\GDT"},
      {"PRINT_COMMAND=\"print %s\"", "PRINT_COMMAND", "print %s"},
      {"PRINT_COMMAND='print %s'", "PRINT_COMMAND", "print %s"},
      {"export GDT_DIR=/gdt", "GDT_DIR", "/gdt"},
      {"export=1", "export", "1"},
      {"A=", "A", ""},
      {"A=   # comment", "A", ""},
      {"A=value # comment", "A", "value"},
      {"A=value\t  ", "A", "value"},
      {"A=a#b", "A", "a#b"},
      {"A=\"a\\\"b\\\\c\\$d\\ne\"", "A", "a\"b\\c$d\ne"},
      {"A='$HOME \\n'", "A", "$HOME \\n"},
      {"A=$HOME_DIR", "A", "/home/x_DIR"},
      {"A=${HOME_DIR}", "A", "/srv"},
      {"A=\"${HOME}/x\"", "A", "/home/x/x"},
      {"A=$MISSING/x", "A", "/x"},
      {"A=$HOME x", "A", "/home/x x"},
      {"A=pre\"mid dle\"'post'", "A", "premid dlepost"},
      {"a.b_C9=1", "a.b_C9", "1"},
      {"_X=\xc3\xa4", "_X", "\xc3\xa4"},
      {"A=\\ b", "A", " b"},
  };
  // ASSERT stops at the first failing case, and the index in the message names which one failed.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto parsed = parse_env_line(cases[i].line, kLookup);
    ASSERT_TRUE(parsed.has_value()) << "case " << i << ": " << cases[i].line;
    ASSERT_TRUE(parsed->has_value()) << "case " << i;
    EXPECT_EQ((*parsed)->first, cases[i].name) << "case " << i;
    EXPECT_EQ((*parsed)->second, cases[i].value) << "case " << i;
  }
}

TEST(EnvLine, EmptyAndCommentLinesGiveNothing) {
  // Blank and comment lines succeed with an empty optional, which is distinct from an error.
  for (const char* line : {"", "   ", "\t", "# GDT_DIR=/x", "   # x"}) {
    const auto parsed = parse_env_line(line, kLookup);
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_FALSE(parsed->has_value()) << line;
  }
}

TEST(EnvLine, MalformedLinesNameThePosition) {
  struct Case {
    const char* line;
    std::size_t position;
  };
  // Positions count decoded characters. The byte-order mark's three bytes are one character at
  // index 0.
  const Case cases[] = {
      {"GDT_DIR=C:\\GDT", 11},         // backslash followed by G
      {"PRINT_COMMAND=print %s", 20},  // text after the blank that ends the value
      {"\xef\xbb\xbfGDT_DIR=x", 0},    // a byte-order mark is no white space
      {"1A=x", 0},
      {"A x=1", 2},
      {"A", 1},
      {"A='open", 7},
      {"A=\"open", 7},
      {"A=${OPEN", 8},
      {"A=x\\", 4},
      {"A=\"x\\q\"", 5},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto parsed = parse_env_line(cases[i].line, kLookup);
    ASSERT_FALSE(parsed.has_value()) << "case " << i << ": " << cases[i].line;
    EXPECT_EQ(parsed.error(), cases[i].position) << "case " << i;
  }
}

TEST(EnvLine, AnExpandedValueFitsInAnyVariable) {
  // 32,766 characters and the closing NUL are the most a Windows variable holds.
  const std::string big(32765, 'x');
  // Every name expands to the same 32765 bytes. "A=yz${BIG}" has ten characters, and 10 is the
  // index just past its closing brace.
  const EnvLookup lookup = [&](const std::string&) -> std::optional<std::string> { return big; };
  const auto fits = parse_env_line("A=y${BIG}", lookup);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ((*fits)->second.size(), 32766u);
  const auto too_long = parse_env_line("A=yz${BIG}", lookup);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), 10u);  // after the expansion that made it too long
}

class EnvFileTest : public ::testing::Test {
 protected:
  // Clears the VT_ variables so values from the shell or from earlier tests cannot mask what
  // load_env_file sets.
  void SetUp() override {
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(root_ / "a" / "b");
    for (const char* name : {"VT_ONE", "VT_TWO", "VT_THREE", "VT_SET"}) unset_env_var(name);
  }
  // Before the directory goes.
  void TearDown() override { std::filesystem::current_path(saved_cwd_); }
  void write(const std::filesystem::path& path, const std::string& text) {
    // Binary mode keeps "\r\n" exactly as written, so the CRLF handling is really exercised.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::filesystem::path saved_cwd_;
  testing::TempDir temp_dir_{"env_file_test_"};
  // Initialised from temp_dir_, which is declared before it and so is constructed first.
  const std::filesystem::path root_ = temp_dir_.path();
};

TEST_F(EnvFileTest, FoundInAParentPassingOverADirectoryNamedDotEnv) {
  // The search starts at a/b, passes a/.env because it is a directory, and reads root/.env. The
  // "VT_ONE=again" line changes nothing because the first line already set VT_ONE.
  write(root_ / ".env", "VT_ONE=one\r\nVT_TWO=\"two ${VT_ONE}$VT_\"\nVT_ONE=again\n");
  std::filesystem::create_directory(root_ / "a" / ".env");
  std::filesystem::current_path(root_ / "a" / "b");
  set_env_var("VT_SET", "before");
  ASSERT_TRUE(load_env_file().has_value());
  EXPECT_EQ(get_env_var("VT_ONE"), "one");       // the first of two lines wins
  EXPECT_EQ(get_env_var("VT_TWO"), "two one_");  // "_" ends a bare $ name
}

TEST_F(EnvFileTest, EnvironmentWinsOverTheFile) {
  // VT_ONE's ${VT_SET} reads the environment's value because the lookup asks the environment
  // before the file.
  write(root_ / ".env", "VT_SET='from file'\nVT_ONE=${VT_SET}\n");
  std::filesystem::current_path(root_);
  set_env_var("VT_SET", "from environment");
  ASSERT_TRUE(load_env_file().has_value());
  EXPECT_EQ(get_env_var("VT_SET"), "from environment");
  EXPECT_EQ(get_env_var("VT_ONE"), "from environment");
}

TEST_F(EnvFileTest, MalformedLineStopsAfterTheLinesBeforeIt) {
  // The second line fails at 10, the G after its backslash. The first line's value stays set, and
  // the third line is never reached.
  write(root_ / ".env", "VT_ONE=1\nVT_TWO=C:\\GDT\nVT_THREE=3\n");
  std::filesystem::current_path(root_);
  const auto loaded = load_env_file();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(debug_form(loaded.error()), "LineParse(\"VT_TWO=C:\\\\GDT\", 10)");
  EXPECT_EQ(get_env_var("VT_ONE"), "1");
  EXPECT_EQ(get_env_var("VT_THREE"), std::nullopt);
}

TEST_F(EnvFileTest, ExpansionThatKeepsDoublingStopsAtAMalformedLine) {
  // Sixteen bytes doubled per line: the twelfth line would make 32 KiB, the fortieth 16 TiB.
  std::string text = "VT_D0=0123456789abcdef\n";
  for (int i = 1; i < 40; ++i) {
    const std::string before = "VT_D" + std::to_string(i - 1);
    text += "VT_D" + std::to_string(i) + "=${" + before + "}${" + before + "}\n";
  }
  write(root_ / ".env", text);
  std::filesystem::current_path(root_);
  const auto loaded = load_env_file();
  ASSERT_FALSE(loaded.has_value());
  const auto* parse = std::get_if<EnvLineParse>(&loaded.error().cause);
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->line, "VT_D11=${VT_D10}${VT_D10}");
  // VT_D10 holds 16 * 2^10 = 16384 bytes. VT_D11 would need 32768, which is over the 32766 limit.
  EXPECT_EQ(get_env_var("VT_D10")->size(), 16u << 10);
  EXPECT_EQ(get_env_var("VT_D11"), std::nullopt);
  // The fixture clears only the four fixed names, so these forty are unset here.
  for (int i = 0; i < 40; ++i) unset_env_var("VT_D" + std::to_string(i));
}

// Windows Notepad's "UTF-8 with BOM": the mark at the very start is skipped, and only there.
TEST_F(EnvFileTest, ByteOrderMarkAtTheStartIsSkipped) {
  // The mark before VT_ONE is dropped. The one inside VT_TWO's quotes is ordinary text and is
  // kept.
  write(root_ / ".env", "\xEF\xBB\xBFVT_ONE=one\r\nVT_TWO=\"\xEF\xBB\xBFtwo\"\r\n");
  std::filesystem::current_path(root_);
  ASSERT_TRUE(load_env_file().has_value());
  EXPECT_EQ(get_env_var("VT_ONE"), "one");
  EXPECT_EQ(get_env_var("VT_TWO"), "\xEF\xBB\xBFtwo");

  // Now the mark begins the second line rather than the file, so the line fails at index 0, while
  // VT_THREE from the first line is still applied.
  write(root_ / ".env", "VT_THREE=3\n\xEF\xBB\xBFVT_ONE=again\n");
  const auto loaded = load_env_file();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(debug_form(loaded.error()), "LineParse(\"\\u{feff}VT_ONE=again\", 0)");
}

TEST_F(EnvFileTest, InvalidUtf8IsAnIoError) {
  // The 0xFF byte fails the whole-file UTF-8 check before any line is parsed.
  write(root_ / ".env", "VT_ONE=\xff\n");
  std::filesystem::current_path(root_);
  const auto loaded = load_env_file();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(debug_form(loaded.error()),
            "Io(Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" })");
}

}  // namespace
}  // namespace viduvorori
