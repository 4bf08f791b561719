// The tray on Windows, driven through its hidden window: the icon's mouse messages open the
// real popup menu, keys sent to the menu choose the entry. Clicks on the icon itself, in a
// real tray host, are made from outside by tray_windows_test.sh (Xvfb, trayer, xdotool).

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h.
#include <commctrl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/tray.hpp"
#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;
constexpr const wchar_t* kWindowClass = L"viduvorori-tray";
constexpr UINT kIconMessage = WM_APP + 1;  // what the icon sends its window
constexpr const wchar_t* kMenuClass = L"#32768";

// The tests that need a tray host run from tray_windows_test.sh, which starts Xvfb and
// trayer for Wine and sets this variable; elsewhere they are skipped.
bool tray_host_running() {
  return ::GetEnvironmentVariableW(L"VIDUVORORI_WINE_TRAY", nullptr, 0) > 0;
}

class TrayWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tray_host_running()) GTEST_SKIP() << "runs under Xvfb from tray_windows_test.sh";
  }
};
using TrayWindowsErrorTest = TrayWindowsTest;

template <class Predicate>
bool wait_for(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

HWND tray_window() { return ::FindWindowW(kWindowClass, nullptr); }

// The open popup menu of this process, or null.
HWND open_menu() {
  for (HWND menu = ::FindWindowExW(nullptr, nullptr, kMenuClass, nullptr); menu;
       menu = ::FindWindowExW(nullptr, menu, kMenuClass, nullptr)) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(menu, &process);
    if (process == ::GetCurrentProcessId() && ::IsWindowVisible(menu)) return menu;
  }
  return nullptr;
}

template <class T>
std::optional<T> receive_within(Receiver<T>& receiver) {
  std::optional<T> message;
  wait_for([&] { return receiver.try_receive(message) != Receiver<T>::Poll::Empty; });
  return message;
}

void press(HWND window, WPARAM key) {
  ::PostMessageW(window, WM_KEYDOWN, key, 1);
  ::PostMessageW(window, WM_KEYUP, key, 1 | (1u << 30) | (1u << 31));
}

// Releases `button` over the icon, waits for the menu and chooses its one entry.
::testing::AssertionResult choose_quit(HWND window, UINT button) {
  ::PostMessageW(window, kIconMessage, 1, button);
  HWND menu = nullptr;
  if (!wait_for([&] { return (menu = open_menu()) != nullptr; })) {
    return ::testing::AssertionFailure() << "no menu opened";
  }
  press(menu, VK_DOWN);
  press(menu, VK_RETURN);
  if (!wait_for([&] { return open_menu() == nullptr; })) {
    return ::testing::AssertionFailure() << "the menu stayed open";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(TrayWindowsTest, HiddenTopLevelWindowAndQuitFromTheMenu) {
  auto parts = create_tray();
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  const HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window));
  // Top level, not message-only: only those hear that the taskbar was re-created.
  EXPECT_EQ(::GetAncestor(window, GA_PARENT), ::GetDesktopWindow());

  ASSERT_TRUE(choose_quit(window, WM_RBUTTONUP));
  EXPECT_EQ(receive_within(parts->quit_receiver), TrayMessage::Quit);

  parts->tray.reset();
  EXPECT_EQ(tray_window(), nullptr) << "the window outlived the tray";
}

TEST_F(TrayWindowsTest, LeftButtonOpensTheMenuTooAndOtherMessagesDoNot) {
  auto parts = create_tray();
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  const HWND window = tray_window();
  ASSERT_NE(window, nullptr);

  for (const UINT other : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_LBUTTONDBLCLK}) {
    ::PostMessageW(window, kIconMessage, 1, other);
  }
  // A re-created taskbar: the icon is added again, and the tray goes on working.
  ::PostMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(open_menu(), nullptr) << "a menu opened without a button release";

  ASSERT_TRUE(choose_quit(window, WM_LBUTTONUP));
  EXPECT_EQ(receive_within(parts->quit_receiver), TrayMessage::Quit);
}

// The system asks every top-level window whether the session may end, then tells it that it
// ends, and may end the process as soon as that message is answered.
TEST_F(TrayWindowsTest, EndOfTheSessionAsksToEndAndIsAnsweredOnceTheTrayGoes) {
  auto [stop_sender, stops] = make_channel<StopCause>(4);
  auto parts = create_tray(stop_sender);
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  const HWND window = tray_window();
  ASSERT_NE(window, nullptr);

  EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  // An end that was called off after all.
  EXPECT_EQ(::SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF), 0);
  std::optional<StopCause> none;
  EXPECT_EQ(stops.try_receive(none), Receiver<StopCause>::Poll::Empty);

  std::atomic<bool> answered = false;
  std::thread system([&] {
    ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    answered = true;
  });
  EXPECT_EQ(receive_within(stops), StopCause::SessionEnd);
  // The main task finishes the handling in progress and shuts down, the quit receiver first.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(answered) << "answered before the tray was released";
  parts->quit_receiver.close();
  parts->tray.reset();
  system.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(tray_window(), nullptr) << "the window outlived the tray";
}

// The text of the balloon shown for an icon: a visible balloon tooltip, made by the tray's
// process (explorer.exe under Wine), read through memory in that process. (Wine's tooltip
// cannot tell its title.) Nullopt while there is none (Windows shows a toast, out of reach).
std::optional<std::wstring> read_balloon(HWND tip) {
  DWORD process_id = 0;
  ::GetWindowThreadProcessId(tip, &process_id);
  HANDLE process =
      ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, process_id);
  if (!process) return std::nullopt;
  struct Block {
    TTTOOLINFOW tool;
    wchar_t text[512];
  };
  std::optional<std::wstring> balloon;
  auto* remote = static_cast<Block*>(
      ::VirtualAllocEx(process, nullptr, sizeof(Block), MEM_COMMIT, PAGE_READWRITE));
  if (remote) {
    Block block{};
    block.tool.cbSize = sizeof block.tool;
    block.tool.lpszText = remote->text;
    if (::WriteProcessMemory(process, remote, &block, sizeof block, nullptr) &&
        ::SendMessageW(tip, TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(&remote->tool))) {
      if (::ReadProcessMemory(process, remote, &block, sizeof block, nullptr)) {
        block.text[std::size(block.text) - 1] = L'\0';
        balloon = std::wstring(block.text);
      }
    }
    ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  ::CloseHandle(process);
  return balloon;
}

std::optional<std::wstring> shown_balloon() {
  for (HWND tip = ::FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr); tip;
       tip = ::FindWindowExW(nullptr, tip, TOOLTIPS_CLASSW, nullptr)) {
    if (!::IsWindowVisible(tip) || !(::GetWindowLongW(tip, GWL_STYLE) & TTS_BALLOON)) continue;
    if (auto balloon = read_balloon(tip); balloon && !balloon->empty()) return balloon;
  }
  return std::nullopt;
}

TEST_F(TrayWindowsTest, NotificationIsTheIconsBalloon) {
  auto parts = create_tray();
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  const std::string text =
      "Auftrag f\u00FCr Patient 4711 (M\u00FCller-Wei\u00DF) abgebrochen: Der Druckbefehl "
      "konnte nicht gestartet werden. Es wurde kein Etikett gedruckt.";
  std::promise<std::expected<void, std::string>> shown;
  parts->tray->notify(
      {"W7Z Korvani", text, NotificationUrgency::Critical},
      [&](const std::expected<void, std::string>& result) { shown.set_value(result); });
  auto result = shown.get_future();
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  const auto taken = result.get();
  EXPECT_TRUE(taken.has_value()) << taken.error();

  std::optional<std::wstring> balloon;
  ASSERT_TRUE(wait_for([&] { return (balloon = shown_balloon()).has_value(); }))
      << "no balloon shown";
  EXPECT_EQ(*balloon,
            L"Auftrag f\u00FCr Patient 4711 (M\u00FCller-Wei\u00DF) abgebrochen: "
            L"Der Druckbefehl konnte nicht gestartet werden. Es wurde kein "
            L"Etikett gedruckt.");
}

// The tooltips the tray host keeps for its icons (the host's own tooltip window, made by its
// process), read through memory in that process: the text of each tool that holds `part`.
std::vector<std::wstring> host_tooltips_holding(std::wstring_view part) {
  std::vector<std::wstring> found;
  for (HWND tip = ::FindWindowExW(nullptr, nullptr, TOOLTIPS_CLASSW, nullptr); tip;
       tip = ::FindWindowExW(nullptr, tip, TOOLTIPS_CLASSW, nullptr)) {
    if (::GetWindowLongW(tip, GWL_STYLE) & TTS_BALLOON) continue;
    const auto tools = static_cast<int>(::SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0));
    DWORD process_id = 0;
    ::GetWindowThreadProcessId(tip, &process_id);
    HANDLE process =
        ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, process_id);
    if (!process) continue;
    struct Block {
      TTTOOLINFOW tool;
      wchar_t text[512];
    };
    auto* remote = static_cast<Block*>(
        ::VirtualAllocEx(process, nullptr, sizeof(Block), MEM_COMMIT, PAGE_READWRITE));
    for (int i = 0; remote && i < tools; ++i) {
      Block block{};
      block.tool.cbSize = sizeof block.tool;
      block.tool.lpszText = remote->text;
      if (::WriteProcessMemory(process, remote, &block, sizeof block, nullptr) &&
          ::SendMessageW(tip, TTM_ENUMTOOLSW, i, reinterpret_cast<LPARAM>(&remote->tool)) &&
          ::ReadProcessMemory(process, remote, &block, sizeof block, nullptr)) {
        block.text[std::size(block.text) - 1] = L'\0';
        std::wstring text(block.text);
        if (text.find(part) != std::wstring::npos) found.push_back(std::move(text));
      }
    }
    if (remote) ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    ::CloseHandle(process);
  }
  return found;
}

// What the icon's tooltip says is what the tray host was given: the warning line, and the
// plain title again after it.
TEST_F(TrayWindowsTest, TheTooltipReachesTheTrayHost) {
  auto parts = create_tray();
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  const std::wstring plain = L"W7Z Korvani";
  ASSERT_TRUE(wait_for([&] { return host_tooltips_holding(plain).size() == 1; }))
      << "no tooltip in the tray host";
  EXPECT_EQ(host_tooltips_holding(plain).front(), plain);

  parts->tray->show_status(
      {true, "W7Z Korvani\n1 Auftrag wartet auf den Labordienst (n\u00E4chster Versuch 10:42)"});
  const std::wstring warning =
      L"W7Z Korvani\n1 Auftrag wartet auf den Labordienst (n\u00E4chster Versuch 10:42)";
  EXPECT_TRUE(wait_for([&] { return host_tooltips_holding(warning).size() == 1; }))
      << "the warning tooltip did not reach the tray host";
  parts->tray->show_status({false, "W7Z Korvani"});
  EXPECT_TRUE(wait_for([&] {
    const auto tips = host_tooltips_holding(plain);
    return tips.size() == 1 && tips.front() == plain;
  })) << "the plain tooltip did not come back";
}

// The reprint submenu: the entry above the quit entry opens the labels, and the one chosen
// comes to the main task as its sample id; the quit entry stays last.
TEST_F(TrayWindowsTest, ALabelChosenFromTheReprintSubmenuIsHandedOver) {
  auto parts = create_tray();
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  const HWND window = tray_window();
  ASSERT_NE(window, nullptr);
  parts->tray->offer_reprints({{"10:42 \u00B7 4712 M\u00FCller-Wei\u00DF \u00B7 SN-2", "id-2"},
                               {"10:40 \u00B7 4711 M\u00FCller-Wei\u00DF \u00B7 SN-1", "id-1"}});
  std::this_thread::sleep_for(100ms);

  ::PostMessageW(window, kIconMessage, 1, WM_RBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(wait_for([&] { return (menu = open_menu()) != nullptr; })) << "no menu opened";
  // The first entry, its submenu, the second label.
  press(menu, VK_DOWN);
  press(menu, VK_RIGHT);
  std::this_thread::sleep_for(200ms);
  for (HWND open = open_menu(); open; open = ::FindWindowExW(nullptr, open, kMenuClass, nullptr)) {
    if (::IsWindowVisible(open)) menu = open;
  }
  press(menu, VK_DOWN);
  press(menu, VK_RETURN);
  EXPECT_EQ(receive_within(parts->reprint_receiver), ReprintRequest{"id-1"});

  // The quit entry is the last one.
  ::PostMessageW(window, kIconMessage, 1, WM_RBUTTONUP);
  ASSERT_TRUE(wait_for([&] { return (menu = open_menu()) != nullptr; })) << "no menu opened";
  press(menu, VK_UP);
  press(menu, VK_RETURN);
  EXPECT_EQ(receive_within(parts->quit_receiver), TrayMessage::Quit);
}

TEST_F(TrayWindowsErrorTest, IconResourcesAreFoundWithoutRegardToCase) {
  for (const char* name : {"NAME-OF-ICON-IN-RC-FILE", "Another-Name-From-Rc-File"}) {
    auto parts = create_tray_with_icon(name);
    EXPECT_TRUE(parts.has_value()) << name << ": " << parts.error().message;
  }
}

TEST_F(TrayWindowsErrorTest, UnknownIconResourceIsFatal) {
  const auto parts = create_tray_with_icon("no-such-icon");
  ASSERT_FALSE(parts.has_value());
  EXPECT_EQ(parts.error().message,
            "Failed creating the tray icon: TrayError { cause: \"Error setting icon from "
            "resource\" }");
  EXPECT_EQ(tray_window(), nullptr) << "the failed tray left its window";
}

// Without a display the window cannot be made, and the program cannot start.
TEST(TrayWindowsNoDisplayTest, NoWindowIsFatal) {
  if (tray_host_running() || ::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0) {
    GTEST_SKIP() << "needs Wine without an X display";
  }
  const auto parts = create_tray();
  ASSERT_FALSE(parts.has_value());
  EXPECT_EQ(parts.error().message,
            "Failed creating the tray icon: TrayError { cause: \"Error creating the window\" }");
}

// The user's own click, made by tray_windows_test.sh with xdotool: it waits for "ready",
// clicks the icon in the tray and chooses the entry in the menu that opens.
TEST(TrayWindowsClickTest, QuitChosenByTheUser) {
  if (::GetEnvironmentVariableW(L"VIDUVORORI_WINE_TRAY_CLICK", nullptr, 0) == 0) {
    GTEST_SKIP() << "driven by tray_windows_test.sh";
  }
  auto parts = create_tray();
  ASSERT_TRUE(parts.has_value()) << parts.error().message;
  std::printf("ready\n");
  std::fflush(stdout);
  std::optional<TrayMessage> message;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (parts->quit_receiver.try_receive(message) == Receiver<TrayMessage>::Poll::Empty &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(message, TrayMessage::Quit);
  parts->tray.reset();
  EXPECT_EQ(tray_window(), nullptr);
}

}  // namespace
}  // namespace viduvorori
