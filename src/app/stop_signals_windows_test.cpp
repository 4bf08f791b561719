// The console's requests to end, delivered as the system delivers them: on a new thread that
// runs the process's console control routine (kernelbase's CtrlRoutine) with the event.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/stop_signals.hpp"
#include "support/debug_form.hpp"
#include "support/scoped_handle_windows.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono_literals;

constexpr DWORD kDeadlineMs = 10'000;

// The events that got past the watcher's handler. Registered before it, it is asked after
// it; it handles everything itself, so that an event the watcher lets through does not end
// the test program.
std::vector<DWORD>& passed_on() {
  static std::vector<DWORD> events;
  return events;
}
BOOL WINAPI record_passed_on(DWORD event) {
  passed_on().push_back(event);
  return TRUE;
}

class StopSignalsWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::SetConsoleCtrlHandler(record_passed_on, TRUE));
    passed_on().clear();
  }
  void TearDown() override { ::SetConsoleCtrlHandler(record_passed_on, FALSE); }
};

// A thread running the console control routine for `event`, as the system starts it.
class ControlEvent {
 public:
  explicit ControlEvent(DWORD event) {
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (routine) {
      thread_.reset(::CreateThread(nullptr, 0, routine,
                                   reinterpret_cast<void*>(std::uintptr_t{event}), 0, nullptr));
    }
  }
  ~ControlEvent() {
    if (thread_) ::WaitForSingleObject(thread_.get(), kDeadlineMs);
  }

  bool started() const { return thread_.is_valid(); }
  // Whether the routine has returned within `ms` milliseconds.
  bool returned_within(DWORD ms) const {
    return ::WaitForSingleObject(thread_.get(), ms) == WAIT_OBJECT_0;
  }

 private:
  ScopedKernelHandle thread_;
};

std::optional<StopCause> receive_within(Receiver<StopCause>& receiver) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  std::optional<StopCause> cause;
  while (receiver.try_receive(cause) == Receiver<StopCause>::Poll::Empty &&
         std::chrono::steady_clock::now() < deadline) {
    ::Sleep(5);
  }
  return cause;
}

TEST_F(StopSignalsWindowsTest, CtrlCAndCtrlBreakAreAnInterruptAndTheProgramGoesOn) {
  auto [sender, receiver] = make_channel<StopCause>(4);
  auto watcher = watch_stop_signals(sender);
  ASSERT_TRUE(watcher.has_value()) << debug_form(watcher.error());
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    ControlEvent control(event);
    ASSERT_TRUE(control.started());
    EXPECT_EQ(receive_within(receiver), StopCause::Interrupt) << event;
    EXPECT_TRUE(control.returned_within(kDeadlineMs)) << event;
  }
  EXPECT_TRUE(passed_on().empty()) << "the watcher left an interrupt to the next handler";
}

// The system ends the process as soon as the routine returns: it must not return before the
// main task has finished and destroyed the watcher.
TEST_F(StopSignalsWindowsTest, EndOfTheSessionWaitsUntilTheWatcherIsDestroyed) {
  for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    auto [sender, receiver] = make_channel<StopCause>(4);
    auto watcher = watch_stop_signals(sender);
    ASSERT_TRUE(watcher.has_value()) << debug_form(watcher.error());
    ControlEvent control(event);
    ASSERT_TRUE(control.started());
    EXPECT_EQ(receive_within(receiver), StopCause::SessionEnd) << event;
    EXPECT_FALSE(control.returned_within(200)) << event << ": returned before the shutdown";
    watcher->reset();
    EXPECT_TRUE(control.returned_within(kDeadlineMs)) << event;
  }
  EXPECT_TRUE(passed_on().empty()) << "the watcher left the end of the session to the next handler";
}

TEST_F(StopSignalsWindowsTest, DestroyingTheWatcherEndsAHandOverThatWaitsOnAFullChannel) {
  auto [sender, receiver] = make_channel<StopCause>(1);
  auto watcher = watch_stop_signals(sender);
  ASSERT_TRUE(watcher.has_value()) << debug_form(watcher.error());
  ControlEvent first(CTRL_C_EVENT);
  ASSERT_TRUE(first.returned_within(kDeadlineMs));
  ControlEvent second(CTRL_C_EVENT);  // waits: the first still fills the channel
  EXPECT_FALSE(second.returned_within(200));
  watcher->reset();
  EXPECT_TRUE(second.returned_within(kDeadlineMs));
  std::optional<StopCause> cause;
  EXPECT_EQ(receiver.try_receive(cause), Receiver<StopCause>::Poll::Value);
  EXPECT_EQ(cause, StopCause::Interrupt);
}

TEST_F(StopSignalsWindowsTest, AfterTheWatcherTheEventsGoToTheNextHandler) {
  auto [sender, receiver] = make_channel<StopCause>(4);
  auto watcher = watch_stop_signals(sender);
  ASSERT_TRUE(watcher.has_value()) << debug_form(watcher.error());
  watcher->reset();
  {
    ControlEvent control(CTRL_C_EVENT);
    ASSERT_TRUE(control.returned_within(kDeadlineMs));
  }
  EXPECT_EQ(passed_on(), std::vector<DWORD>{CTRL_C_EVENT});
  std::optional<StopCause> none;
  EXPECT_EQ(receiver.try_receive(none), Receiver<StopCause>::Poll::Empty);
}

}  // namespace
}  // namespace viduvorori
