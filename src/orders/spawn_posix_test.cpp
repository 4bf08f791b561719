/*
 * Tests of starting programs on POSIX systems: each test starts a child through
 * ChildProcess::start, often through run, which starts and waits in one step, and checks what the
 * child received or how it ended. An argument recorder writes its argument list to a file that
 * recorded_args reads back, and shell scripts write environment values or their descriptor listing
 * to a file that is read once the child has ended. ScopedEnv sets PATH, AUTH_TOKEN and other
 * variables before a start, so the child sees them through the environment it inherits.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orders/orders.hpp"
#include "orders/spawn.hpp"
#include "orders/testing/orders_testing.hpp"
#include "support/debug_form.hpp"
#include "support/testing/scoped_env.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using testing::kArgRecorder;
using testing::recorded_args;
using testing::ScopedEnv;
using Words = std::vector<std::string>;

// Start failures and wait failures come back as the same IoError, and a child that started is
// always waited for before returning.
std::expected<ExitStatus, IoError> run(const Words& words) {
  auto child = ChildProcess::start(words);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

TEST(ChildProcess, PassesEveryWordUnchanged) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "args.bin";
  // The words hold blanks, quotes, backslashes, control characters, non-ASCII text, shell patterns
  // and an empty word; with no shell in between, each must arrive unchanged, the recorder's path
  // included as the program's own name.
  const Words words{
      kArgRecorder.string(), out.string(), "",    " ",     "a b", "\"", "'",  "\\",         "x\\",
      "line\nfeed",          "tab\there",  "ä€😀", "$HOME", "*",   "%s", "\r", "--opt=value"};
  ASSERT_TRUE(run(words).has_value());
  EXPECT_EQ(recorded_args(out), words);
}

TEST(ChildProcess, SearchesPathForAProgramWithoutDirectory) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "args.bin";
  const char* old_path = std::getenv("PATH");
  // The recorder's directory comes first in PATH, so find_program finds it by its bare name; with
  // PATH unset, the trailing empty entry is read as the working directory.
  ScopedEnv path("PATH", kArgRecorder.parent_path().string() + ":" + (old_path ? old_path : ""));
  const std::string name = kArgRecorder.filename().string();
  ASSERT_TRUE(run({name, out.string(), "x"}).has_value());
  // The first argument stays the bare name given, not the path that was found.
  EXPECT_EQ(recorded_args(out), (Words{name, out.string(), "x"}));
}

TEST(ChildProcess, InheritsTheEnvironmentButTheToken) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "env.txt";
  ScopedEnv marker("VIDUVORORI_SPAWN_TEST", "inherited value");
  ScopedEnv token("AUTH_TOKEN", "secret");
  // This name shares the prefix but does not start with "AUTH_TOKEN=", and its value differs from
  // the token, so it must pass through.
  ScopedEnv similar("AUTH_TOKEN_HINT", "kept");
  ASSERT_TRUE(run({"/bin/sh", "-c",
                   "printf '%s|%s|%s' \"$VIDUVORORI_SPAWN_TEST\" \"${AUTH_TOKEN-unset}\" "
                   "\"$AUTH_TOKEN_HINT\" > \"$1\"",
                   "sh", out.string()})
                  .has_value());
  std::ifstream in(out);
  std::string text;
  std::getline(in, text);
  // ${AUTH_TOKEN-unset} gives "unset" only when the variable is absent, so an AUTH_TOKEN passed on
  // empty would fail this check.
  EXPECT_EQ(text, "inherited value|unset|kept");
}

// The token may have come in under any name (an .env line copied into another variable, a
// wrapper script's own): no variable holding it reaches the print program, through
// ChildProcess::start or print_pdf.
TEST(ChildProcess, InheritsNoVariableHoldingTheToken) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "env.txt";
  ScopedEnv token("AUTH_TOKEN", "s3cr3t-t0ken");
  ScopedEnv copied("LAB_KEY", "s3cr3t-t0ken");
  ScopedEnv longer("LAB_KEY_HINT", "s3cr3t-t0ken-not");
  ScopedEnv shorter("LAB_KEY_PART", "s3cr3t");
  ScopedEnv empty("EMPTY_ONE", "");
  // ${X-unset} tells a removed variable from an empty one; LAB_KEY_HINT holds the token plus more
  // and LAB_KEY_PART only part of it, and since matching is exact, both pass.
  const std::string script =
      "printf '%s|%s|%s|%s|%s' \"${AUTH_TOKEN-unset}\" \"${LAB_KEY-unset}\" \"$LAB_KEY_HINT\" "
      "\"$LAB_KEY_PART\" \"${EMPTY_ONE-unset}\" > \"$1\"";
  const auto read = [&] {
    std::ifstream in(out);
    std::string text;
    std::getline(in, text);
    fs::remove(out);
    return text;
  };
  auto child = ChildProcess::start({"/bin/sh", "-c", script, "sh", out.string()}, "s3cr3t-t0ken");
  ASSERT_TRUE(child.has_value()) << debug_form(child.error());
  ASSERT_TRUE(child->wait().has_value());
  // With the secret "s3cr3t-t0ken", AUTH_TOKEN goes by name and LAB_KEY by value; EMPTY_ONE stays,
  // empty, because an empty value never counts as the secret.
  EXPECT_EQ(read(), "unset|unset|s3cr3t-t0ken-not|s3cr3t|");

  // Without a token given, AUTH_TOKEN's value is the one looked for; an empty one matches
  // nothing.
  ASSERT_TRUE(run({"/bin/sh", "-c", script, "sh", out.string()}).has_value());
  EXPECT_EQ(read(), "unset|unset|s3cr3t-t0ken-not|s3cr3t|");
  {
    ScopedEnv empty_token("AUTH_TOKEN", "");
    ASSERT_TRUE(run({"/bin/sh", "-c", script, "sh", out.string()}).has_value());
    // With AUTH_TOKEN empty and no secret given, there is no value to look for, so LAB_KEY
    // survives; only AUTH_TOKEN is removed, by its name.
    EXPECT_EQ(read(), "unset|s3cr3t-t0ken|s3cr3t-t0ken-not|s3cr3t|");
  }
  // A token given that differs from AUTH_TOKEN's (one from the command line): both go.
  auto other = ChildProcess::start({"/bin/sh", "-c", script, "sh", out.string()}, "s3cr3t");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->wait().has_value());
  // Two values are looked for here: "s3cr3t" as given and "s3cr3t-t0ken" from AUTH_TOKEN, so
  // LAB_KEY_PART is dropped too and prints as empty through the plain $LAB_KEY_PART.
  EXPECT_EQ(read(), "unset|unset|s3cr3t-t0ken-not||");

  const fs::path script_file = dir.path() / "print.sh";
  std::ofstream(script_file) << script << "\n";
  // The same script, started from a command text by print_pdf with the token, must see the same
  // environment as through ChildProcess::start.
  ASSERT_TRUE(print_pdf(dir.path() / "label.pdf",
                        "/bin/sh '" + script_file.string() + "' '" + out.string() + "'",
                        PrintWait{}, "s3cr3t-t0ken")
                  .has_value());
  EXPECT_EQ(read(), "unset|unset|s3cr3t-t0ken-not|s3cr3t|");
}

// Descriptors this process has open (a socket of the lab client, a pipe, inotify), with or
// without close-on-exec, stay here: the print program gets the standard streams alone.
TEST(ChildProcess, InheritsNoDescriptorButTheStandardStreams) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "fds.txt";
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);  // without O_CLOEXEC on purpose
  struct stat pipe_status {};
  ASSERT_EQ(::fstat(pipe_ends[0], &pipe_status), 0);
  // The pipe as a /proc descriptor link shows it, "pipe:[" plus its inode number; finding that
  // text in the child's listing would mean the descriptor reached it.
  const std::string our_pipe = "pipe:[" + std::to_string(pipe_status.st_ino) + "]";
  // The pipe stays open in this process until the child has ended, so it would be there to
  // inherit.
  ASSERT_TRUE(run({"/bin/sh", "-c", "ls -l /proc/$$/fd > \"$1\"", "sh", out.string()}).has_value());
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  std::ifstream in(out);
  std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Descriptor 0 must appear, which shows that the listing was made and that standard input was
  // kept.
  EXPECT_NE(listing.find(" 0 -> "), std::string::npos) << listing;
  EXPECT_EQ(listing.find(our_pipe), std::string::npos) << listing;
}

TEST(ChildProcess, FailureToExecIsAStartError) {
  testing::TempDir dir;
  const fs::path not_executable = dir.path() / "printer.sh";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    Words words;
    int code;
    ErrorKind kind;
  };
  // Only the empty directory is searched: a PATH entry this user may not search would turn
  // ENOENT into EACCES.
  ScopedEnv path("PATH", dir.path().string());
  // The empty name fails in find_program before any search; a directory fails runnable's
  // regular-file check with EACCES; a file without execute permission fails access with EACCES.
  const Case cases[] = {
      {{(dir.path() / "missing").string()}, ENOENT, ErrorKind::NotFound},
      {{"viduvorori-no-such-program-anywhere"}, ENOENT, ErrorKind::NotFound},
      {{""}, ENOENT, ErrorKind::NotFound},
      {{not_executable.string()}, EACCES, ErrorKind::PermissionDenied},
      {{dir.path().string()}, EACCES, ErrorKind::PermissionDenied},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto child = ChildProcess::start(cases[i].words);
    ASSERT_FALSE(child.has_value()) << "case " << i;
    EXPECT_EQ(child.error().os_code(), cases[i].code) << "case " << i;
    EXPECT_EQ(child.error().kind(), cases[i].kind) << "case " << i;
    EXPECT_EQ(child.error(), IoError::from_os(cases[i].code)) << "case " << i;
  }
}

TEST(FindProgram, TheStartStartsWhatTheLookupFinds) {
  testing::TempDir dir;
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  std::ofstream(first / "printer") << "#!/bin/sh\nexit 0\n";  // not executable: passed over
  fs::copy_file(kArgRecorder, second / "printer");

  ScopedEnv path("PATH", first.string() + ":" + second.string());
  // first/printer cannot be run, so its EACCES is noted and the search goes on to second, where
  // the recorder copy is found.
  EXPECT_EQ(find_program("printer"), (second / "printer").string());
  const fs::path out = dir.path() / "args.bin";
  ASSERT_EQ(run({"printer", out.string()}), (ExitStatus{0, std::nullopt}));
  EXPECT_EQ(recorded_args(out), (Words{"printer", out.string()}));

  // Only the file that cannot run: both say so.
  ScopedEnv only_first("PATH", first.string());
  // Only the unrunnable file was found, so found_unrunnable turns the result into EACCES rather
  // than ENOENT.
  EXPECT_EQ(find_program("printer"), std::unexpected(IoError::from_os(EACCES)));
  EXPECT_EQ(run({"printer"}), std::unexpected(IoError::from_os(EACCES)));
}

TEST(ChildProcess, RefusesAWordWithNulByte) {
  // The length 3 keeps the NUL byte; a plain literal would end at it.
  const auto child = ChildProcess::start({"/bin/true", std::string("a\0b", 3)});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind(), ErrorKind::InvalidInput);
}

volatile sig_atomic_t g_alarms = 0;
// The handler only counts the alarms, to prove that some arrived.
void count_alarm(int) { g_alarms = g_alarms + 1; }

TEST(ChildProcess, WaitSurvivesInterruptingSignals) {
  struct sigaction action {};
  action.sa_handler = count_alarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: waitpid sees EINTR
  struct sigaction old_action {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
  itimerval timer{};
  // A repeating 20 ms timer: a child that runs 0.2 s sees about 200 / 20 = 10 alarms while the
  // parent waits.
  timer.it_value.tv_usec = 20'000;
  timer.it_interval.tv_usec = 20'000;
  g_alarms = 0;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  const auto waited = run({"/bin/sh", "-c", "sleep 0.2"});

  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  ASSERT_TRUE(waited.has_value()) << debug_form(waited.error());
  // Alarms did fire while the wait ran, and the wait still succeeded, through wait_blocking's
  // retry on EINTR.
  EXPECT_GT(g_alarms, 0);
}

TEST(ChildProcess, WaitTellsHowTheProgramEnded) {
  // "kill -9 $$" makes the shell kill itself, so the status holds signal 9 and no code, and
  // success() is false because the code is nullopt.
  const std::pair<Words, ExitStatus> cases[] = {
      {{"/bin/true"}, {0, std::nullopt}},
      {{"/bin/sh", "-c", "exit 3"}, {3, std::nullopt}},
      {{"/bin/sh", "-c", "kill -9 $$"}, {std::nullopt, 9}},
  };
  for (const auto& [words, expected] : cases) {
    const auto waited = run(words);
    ASSERT_TRUE(waited.has_value()) << words.back();
    EXPECT_EQ(*waited, expected) << words.back();
    EXPECT_EQ(waited->success(), expected.code == 0) << words.back();
  }
  EXPECT_EQ(exit_status_text({3, std::nullopt}), "exit status 3");
  EXPECT_EQ(exit_status_text({std::nullopt, 9}), "signal 9");
}

TEST(ChildProcess, WaitingTwiceIsAnError) {
  auto child = ChildProcess::start({"/bin/true"});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->wait().has_value());
  // The first wait set the handle to kNoChild, so the second returns ECHILD without calling
  // waitpid.
  EXPECT_FALSE(child->wait().has_value());
}

}  // namespace
}  // namespace viduvorori
