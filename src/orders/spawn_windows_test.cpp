#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "orders/spawn.hpp"
#include "orders/testing/orders_testing.hpp"
#include "support/debug_form.hpp"
#include "support/environment.hpp"
#include "support/path_text.hpp"
#include "support/testing/scoped_env.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using testing::kArgRecorder;
using testing::recorded_args;
using testing::ScopedEnv;
using Words = std::vector<std::string>;

std::string text_of(const fs::path& path) { return *path_text(path); }

std::expected<ExitStatus, IoError> run(const Words& words) {
  auto child = ChildProcess::start(words);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

TEST(ChildProcess, PassesEveryWordUnchanged) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "args \xc3\xa4.bin";
  const Words words{text_of(kArgRecorder),
                    text_of(out),
                    "",
                    " ",
                    "a b",
                    "\"",
                    "'",
                    "\\",
                    "x\\",
                    "x\\\\",
                    "a b\\",
                    "a\\\"b",
                    "\\\\server\\share\\",
                    "\"quoted\"",
                    "line\nfeed",
                    "tab\there",
                    "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
                    "$HOME",
                    "%PATH%",
                    "*",
                    "^&|<>",
                    "\r",
                    "--opt=value"};
  ASSERT_TRUE(run(words).has_value());
  EXPECT_EQ(recorded_args(out), words);
}

TEST(ChildProcess, ProgramPathWithBlanksAndNonAsciiText) {
  testing::TempDir dir;
  const fs::path program = dir.path() / "print \xc3\xa4 here" / "recorder copy.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(kArgRecorder, program);
  const fs::path out = dir.path() / "args.bin";
  const Words words{text_of(program), text_of(out), "x"};
  ASSERT_TRUE(run(words).has_value());
  EXPECT_EQ(recorded_args(out), words);
}

TEST(ChildProcess, SearchesPathForAProgramWithoutDirectory) {
  // A copy under a name of its own, in a directory only PATH names: not found beside the
  // test program or in the working directory.
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  fs::copy_file(kArgRecorder, bin / "viduvorori-recorder.exe");
  const fs::path out = dir.path() / "args.bin";
  const std::string old_path = get_env_var("PATH").value_or("");
  ScopedEnv path("PATH", text_of(bin) + ";" + old_path);
  // Without the extension the system adds ".exe".
  for (const std::string name : {"viduvorori-recorder.exe", "viduvorori-recorder"}) {
    fs::remove(out);
    ASSERT_TRUE(run({name, text_of(out), "x"}).has_value()) << name;
    EXPECT_EQ(recorded_args(out), (Words{name, text_of(out), "x"})) << name;
  }
}

TEST(ChildProcess, InheritsTheEnvironmentButTheToken) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "env.txt";
  ScopedEnv marker("VIDUVORORI_SPAWN_TEST", "inherited \xc3\xa4 value");
  ScopedEnv token("AUTH_TOKEN", "secret");
  ScopedEnv similar("AUTH_TOKEN_HINT", "kept");
  ASSERT_TRUE(run({"cmd", "/c", "set>", text_of(out)}).has_value());
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  const auto starting = [&](std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.starts_with(prefix); });
  };
  // cmd writes in the console's code page: compare the ASCII part.
  EXPECT_EQ(starting("VIDUVORORI_SPAWN_TEST=inherited "), 1);
  EXPECT_EQ(starting("AUTH_TOKEN_HINT=kept"), 1);
  EXPECT_EQ(starting("AUTH_TOKEN="), 0);
}

TEST(ChildProcess, InheritsNoVariableHoldingTheToken) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "env.txt";
  ScopedEnv token("AUTH_TOKEN", "s3cr3t-t0ken");
  ScopedEnv copied("LAB_KEY", "s3cr3t-t0ken");
  ScopedEnv longer("LAB_KEY_HINT", "s3cr3t-t0ken-not");
  auto child = ChildProcess::start({"cmd", "/c", "set>", text_of(out)}, "s3cr3t-t0ken");
  ASSERT_TRUE(child.has_value()) << debug_form(child.error());
  ASSERT_TRUE(child->wait().has_value());
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  const auto count = [&](std::string_view wanted) {
    return std::count(lines.begin(), lines.end(), std::string(wanted));
  };
  EXPECT_EQ(count("AUTH_TOKEN=s3cr3t-t0ken"), 0);
  EXPECT_EQ(count("LAB_KEY=s3cr3t-t0ken"), 0);
  EXPECT_EQ(count("LAB_KEY_HINT=s3cr3t-t0ken-not"), 1);
}

// Whoever can write into the working directory must not choose the print program: neither the
// directory itself nor a relative PATH entry is searched.
TEST(ChildProcess, NeverStartsAProgramFromTheWorkingDirectory) {
  testing::TempDir dir;
  fs::copy_file(kArgRecorder, dir.path() / "viduvorori-planted.exe");
  fs::create_directory(dir.path() / "bin");
  fs::copy_file(kArgRecorder, dir.path() / "bin" / "viduvorori-planted-too.exe");
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  {
    ScopedEnv path("PATH", ".;bin;" + get_env_var("PATH").value_or(""));
    for (const std::string name :
         {"viduvorori-planted", "viduvorori-planted.exe", "viduvorori-planted-too"}) {
      const auto child = ChildProcess::start({name, "out.bin"});
      EXPECT_FALSE(child.has_value()) << name;
      if (!child) {
        EXPECT_EQ(child.error().kind(), ErrorKind::NotFound) << name;
      }
      EXPECT_FALSE(find_program(name).has_value()) << name;
    }
    // Named with its directory, it is the user's choice.
    auto named = ChildProcess::start({".\\viduvorori-planted.exe", "out.bin"});
    ASSERT_TRUE(named.has_value()) << debug_form(named.error());
    EXPECT_TRUE(named->wait().has_value());
  }
  fs::current_path(previous);
  EXPECT_FALSE(fs::exists(dir.path() / "bin" / "out.bin"));
}

TEST(ChildProcess, FailureToStartIsAStartError) {
  testing::TempDir dir;
  // Only the empty directory is searched beyond the system's own.
  ScopedEnv path("PATH", text_of(dir.path()));
  struct Case {
    Words words;
    ErrorKind kind;
  };
  const Case cases[] = {
      {{text_of(dir.path() / "missing.exe")}, ErrorKind::NotFound},
      {{text_of(dir.path() / "missing" / "printer.exe")}, ErrorKind::NotFound},
      {{"viduvorori-no-such-program-anywhere"}, ErrorKind::NotFound},
      {{"viduvorori-no-such-program-anywhere", "with", "arguments"}, ErrorKind::NotFound},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto child = ChildProcess::start(cases[i].words);
    ASSERT_FALSE(child.has_value()) << "case " << i;
    EXPECT_EQ(child.error().kind(), cases[i].kind)
        << "case " << i << ": " << debug_form(child.error());
    EXPECT_TRUE(child.error().os_code().has_value()) << "case " << i;
  }
  // A missing program named with its directory is error 2, as the print command reports it.
  const auto missing = ChildProcess::start({text_of(dir.path() / "missing.exe")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), IoError::from_os(2));
}

TEST(ChildProcess, RefusesWordsTheCommandLineCannotCarry) {
  const auto nul = ChildProcess::start({text_of(kArgRecorder), std::string("a\0b", 3)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), ErrorKind::InvalidInput);
  // The program's name is read up to the next quote, without escapes.
  const auto quote = ChildProcess::start({"print\"er"});
  ASSERT_FALSE(quote.has_value());
  EXPECT_EQ(quote.error().kind(), ErrorKind::InvalidFilename);
}

bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A batch script `name` in `directory` that starts a copy of the recorder beside it with
// all of its own arguments, as a print script would start the printing program.
fs::path write_recording_script(const fs::path& directory, const std::string& name) {
  fs::copy_file(kArgRecorder, directory / "recorder.exe", fs::copy_options::skip_existing);
  const fs::path script = directory / name;
  std::ofstream(script, std::ios::binary) << "@\"%~dp0recorder.exe\" %*\r\n";
  return script;
}

// The words after the program's name, as the recorder got them from the script.
std::optional<Words> script_args(const fs::path& out) {
  auto args = recorded_args(out);
  if (args && !args->empty()) args->erase(args->begin());
  return args;
}

TEST(ChildProcess, BatchScriptGetsEveryWordUnchanged) {
  // cmd.exe runs scripts and reads its command line by rules of its own: "&" and "|" start
  // other commands, "%...%" and "^" are expanded, "(" and ")" group.
  testing::TempDir dir;
  const fs::path scripts = dir.path() / "print \xc3\xa4 scripts";
  fs::create_directory(scripts);
  const fs::path out = dir.path() / "args.bin";
  Words args{text_of(out), "C:\\Labels&Co\\x.pdf",
             "a b",        "a&b",
             "a|b",        "x\"y",
             "^caret^",    "(paren)",
             "<in>out",    "a,b;c=d",
             "!bang!",     "\xc3\xa4\xe2\x82\xac",
             "",           "C:\\dir\\",
             "plain"};
  // Wine's cmd.exe expands a script's arguments once more after putting them into a line
  // (Windows does not), so there "%" can only be checked on Windows itself.
  if (!running_under_wine()) args.insert(args.end(), {"%PATH%", "50%", "%", "a%b%c"});
  for (const char* name : {"print.bat", "PRINT JOB.CMD"}) {
    std::string script = text_of(write_recording_script(scripts, name));
    // Written with forward slashes, as a print command may name it.
    if (name[0] == 'P') std::replace(script.begin(), script.end(), '\\', '/');
    Words words{script};
    words.insert(words.end(), args.begin(), args.end());
    fs::remove(out);
    ASSERT_TRUE(run(words).has_value()) << name;
    EXPECT_EQ(script_args(out), args) << name;
  }
}

TEST(ChildProcess, BatchScriptWithoutDirectoryIsSearchedInPath) {
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  write_recording_script(bin, "viduvorori-print.cmd");
  const fs::path out = dir.path() / "args.bin";
  ScopedEnv path("PATH", text_of(bin) + ";" + get_env_var("PATH").value_or(""));
  ASSERT_TRUE(run({"viduvorori-print.cmd", text_of(out), "a&b"}).has_value());
  EXPECT_EQ(script_args(out), (Words{text_of(out), "a&b"}));
}

TEST(ChildProcess, BatchScriptFailures) {
  testing::TempDir dir;
  ScopedEnv path("PATH", text_of(dir.path()));
  // A missing script is a failure to start, as a missing program is.
  for (const std::string& name :
       {text_of(dir.path() / "missing.bat"), std::string("viduvorori-no-such-script.cmd")}) {
    const auto child = ChildProcess::start({name, "x"});
    ASSERT_FALSE(child.has_value()) << name;
    EXPECT_EQ(child.error(), IoError::from_os(2)) << name;
  }
  // A line break would end cmd's command and start the rest as another one.
  const fs::path script = write_recording_script(dir.path(), "print.bat");
  for (const char* word : {"a\nb", "a\rb", "\n"}) {
    const auto child = ChildProcess::start({text_of(script), word});
    ASSERT_FALSE(child.has_value()) << debug_form(word);
    EXPECT_EQ(child.error().kind(), ErrorKind::InvalidInput);
  }
}

TEST(ChildProcess, WaitTellsTheExitCode) {
  const std::pair<Words, int> cases[] = {
      {{"cmd.exe", "/d", "/c", "exit 0"}, 0},
      {{"cmd.exe", "/d", "/c", "exit 3"}, 3},
  };
  for (const auto& [words, code] : cases) {
    const auto waited = run(words);
    ASSERT_TRUE(waited.has_value()) << words.back();
    EXPECT_EQ(waited->code, code) << words.back();
    EXPECT_FALSE(waited->signal) << words.back();
  }
}

TEST(ChildProcess, WaitingTwiceIsAnError) {
  testing::TempDir dir;
  auto child = ChildProcess::start({text_of(kArgRecorder), text_of(dir.path() / "a.bin")});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->wait().has_value());
  EXPECT_TRUE(fs::exists(dir.path() / "a.bin"));
  EXPECT_FALSE(child->wait().has_value());
}

}  // namespace
}  // namespace viduvorori
