// The tray under a real tray host: a private X server (Xvfb), session bus (dbus-daemon) and
// system tray (trayer); xdotool opens the icon's menu and chooses the quit entry.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tray.hpp"
#include "support/debug_form.hpp"
#include "support/testing/temp_dir.hpp"

namespace viduvorori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;
constexpr const char* kIconClass = "viduvorori-tray";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs the helper programs through the shell; everything it starts is stopped by the
// environment's destructor, by process id.
class TrayHost {
 public:
  ~TrayHost() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop(it->second);
  }

  // Starts the bus, the X server and the tray, and points this process at them.
  ::testing::AssertionResult start() {
    auto bus = spawn("bus", "dbus-daemon --session --nofork --print-address=1");
    if (!bus) return ::testing::AssertionFailure() << "dbus-daemon did not start";
    auto display = spawn("xvfb", "Xvfb -displayfd 1 -noreset -nolisten tcp -screen 0 640x480x24");
    if (!display) return ::testing::AssertionFailure() << "Xvfb did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    ::setenv("DISPLAY", (":" + *display).c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    if (!wait_for([&] { return shell("xdpyinfo") == 0; })) {
      return ::testing::AssertionFailure() << "the X server does not answer";
    }
    spawn_quiet("trayer",
                "trayer --edge top --align left --widthtype request --height 32 "
                "--SetDockType false --SetPartialStrut false");
    if (!wait_for([&] { return !output("xdotool search --classname '^trayer$'").empty(); })) {
      return ::testing::AssertionFailure() << "trayer did not start";
    }
    return ::testing::AssertionSuccess();
  }

  // Ends the X server under everything that uses it.
  void kill_display() {
    for (const auto& [name, pid] : pids_) {
      if (name == "xvfb") shell("kill -9 " + pid);
    }
  }

  // Exit status of `command`.
  int shell(const std::string& command) const {
    return std::system((command + " >/dev/null 2>&1").c_str());
  }
  // Standard output of `command`, trimmed.
  std::string output(const std::string& command) const {
    const auto out = dir_ / "out";
    // A command that fails (a search that finds nothing) leaves no output, as callers expect.
    [[maybe_unused]] const int status =
        std::system((command + " >" + out.string() + " 2>/dev/null").c_str());
    return trimmed(read_file(out));
  }

  template <class Predicate>
  static bool wait_for(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  // Starts `command` in the background and waits for the first line of its output.
  std::optional<std::string> spawn(const std::string& name, const std::string& command) {
    const auto out = dir_ / (name + ".out");
    if (!spawn_to(name, command, out)) return std::nullopt;
    std::string line;
    if (!wait_for([&] {
          line = read_file(out);
          return line.find('\n') != std::string::npos;
        })) {
      return std::nullopt;
    }
    return line.substr(0, line.find('\n'));
  }
  void spawn_quiet(const std::string& name, const std::string& command) {
    spawn_to(name, command, "/dev/null");
  }
  bool spawn_to(const std::string& name, const std::string& command, const fs::path& out) {
    const auto pid_file = dir_ / (name + ".pid");
    // The waiting shell around the program reaps it once it is stopped, so that
    // `kill -0` tells when it is gone.
    const std::string line = "{ (exec " + command + ") >" + out.string() +
                             " 2>/dev/null & echo $! >" + pid_file.string() +
                             "; wait; } >/dev/null 2>&1 &";
    if (std::system(line.c_str()) != 0) return false;
    std::string pid;
    if (!wait_for([&] { return !(pid = trimmed(read_file(pid_file))).empty(); })) return false;
    pids_.emplace_back(name, pid);
    return true;
  }
  void stop(const std::string& pid) const {
    shell("kill " + pid);
    if (!wait_for([&] { return shell("kill -0 " + pid) != 0; })) shell("kill -9 " + pid);
  }

  testing::TempDir temp_dir_{"viduvorori-tray-test-"};
  const fs::path dir_ = temp_dir_.path();
  std::vector<std::pair<std::string, std::string>> pids_;  // name and process id
};

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new TrayHost;
    host_ready_ = host_->start();
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(host_ready_); }

  // The icon's window, once it is embedded and viewable; empty if it never is.
  static std::string icon_window() {
    std::string window;
    TrayHost::wait_for([&] {
      window = host_->output(std::string("xdotool search --classname '^") + kIconClass + "$'");
      window = window.substr(0, window.find('\n'));
      return !window.empty() &&
             host_->output("xwininfo -id " + window).find("IsViewable") != std::string::npos;
    });
    return window;
  }

  // The open popup menu's window, or empty.
  static std::string popup_menu() {
    const auto windows = host_->output("xdotool search --onlyvisible --name ''");
    std::istringstream lines(windows);
    for (std::string window; std::getline(lines, window);) {
      if (host_->output("xprop -id " + window + " _NET_WM_WINDOW_TYPE").find("POPUP_MENU") !=
          std::string::npos) {
        return window;
      }
    }
    return {};
  }

  static TrayHost* host_;
  static ::testing::AssertionResult host_ready_;
};

TrayHost* TrayTest::host_ = nullptr;
::testing::AssertionResult TrayTest::host_ready_ = ::testing::AssertionFailure();

std::optional<TrayMessage> receive_within(Receiver<TrayMessage>& receiver) {
  std::optional<TrayMessage> message;
  TrayHost::wait_for(
      [&] { return receiver.try_receive(message) != Receiver<TrayMessage>::Poll::Empty; });
  return message;
}

TEST_F(TrayTest, QuitEntrySendsQuitAndReleaseRemovesTheIcon) {
  auto parts = create_tray();
  ASSERT_TRUE(parts.has_value()) << parts.error().message;

  const auto icon = icon_window();
  ASSERT_FALSE(icon.empty()) << "the icon was not embedded in the tray";
  EXPECT_EQ(host_->output("xdotool getwindowname " + icon), "W7Z Korvani");

  ASSERT_EQ(host_->shell("xdotool mousemove --window " + icon + " 16 15 click 3"), 0);
  std::string menu;
  ASSERT_TRUE(TrayHost::wait_for([&] { return !(menu = popup_menu()).empty(); }))
      << "no menu opened";
  if (const char* screenshot = std::getenv("VIDUVORORI_TRAY_SCREENSHOT")) {
    std::this_thread::sleep_for(300ms);  // let the menu finish drawing
    host_->shell(std::string("import -window root ") + screenshot);
  }
  ASSERT_EQ(host_->shell("xdotool key --clearmodifiers Down Return"), 0);

  EXPECT_EQ(receive_within(parts->quit_receiver), TrayMessage::Quit);

  parts->tray.reset();
  EXPECT_EQ(host_->output(std::string("xdotool search --classname '^") + kIconClass + "$'"), "")
      << "the icon is still there";
}

TEST(TrayErrorTest, UnknownIconResourceIsFatal) {
  const auto parts = create_tray_with_icon("no-such-icon");
  ASSERT_FALSE(parts.has_value());
  EXPECT_EQ(parts.error().message,
            "Failed creating the tray icon: TrayError { cause: \"Error setting icon from "
            "resource\" }");
}

TEST(TrayErrorTest, NoDisplayIsFatal) {
  // In a fresh process: GTK, once it has a display, keeps it for the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        const auto parts = create_tray();
        const bool fatal =
            !parts.has_value() &&
            parts.error().message ==
                "Failed creating the tray icon: TrayError { cause: \"Cannot open display\" }";
        std::fprintf(stderr, "%s\n", parts ? "created" : parts.error().message.c_str());
        std::exit(fatal ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Cannot open display");
}

// Shows the tray on a display of its own and ends that display: 0 once the tray has asked to
// end the program and was released.
int lose_the_display_under_the_tray() {
  TrayHost host;  // its helpers must be gone before the process ends: they hold its pipes
  if (!host.start()) return 2;
  auto channel = make_channel<StopCause>(1);
  auto parts = create_tray(channel.first);
  if (!parts) return 3;
  host.kill_display();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  const auto got = select_until(std::optional(deadline), channel.second);
  const bool told = got && std::get<0>(*got) == StopCause::DisplayLost;
  parts->quit_receiver.close();
  parts->tray.reset();
  std::fprintf(stderr, "%s\n", told ? "display lost" : "not told");
  return told ? 0 : 4;
}

// GDK's own handler would end the whole process from the tray's thread when the X server goes
// away; the tray asks the main task to end instead, and can still be released.
TEST(TrayDisplayTest, LostDisplayIsARequestToEndNotAnExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(lose_the_display_under_the_tray()), ::testing::ExitedWithCode(0),
              "display lost");
}

}  // namespace
}  // namespace viduvorori
