#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "app/stop_signals.hpp"
#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono_literals;

// Each signal, sent to the process for real, arrives as its cause instead of ending the
// process.
TEST(StopSignalsLinuxTest, SignalsBecomeRequestsToEnd) {
  auto [sender, receiver] = make_channel<StopCause>(4);
  auto watching = watch_stop_signals(sender);
  ASSERT_TRUE(watching) << debug_form(watching.error());
  const std::pair<int, StopCause> cases[] = {
      {SIGTERM, StopCause::Terminate},
      {SIGINT, StopCause::Interrupt},
      {SIGHUP, StopCause::Hangup},
      {SIGTERM, StopCause::Terminate},  // again: the watch goes on after the first
  };
  for (const auto& [signal_number, cause] : cases) {
    ASSERT_EQ(::kill(::getpid(), signal_number), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto got = select_until(std::optional(deadline), receiver);
    ASSERT_TRUE(got) << "signal " << signal_number;
    ASSERT_TRUE(std::get<0>(*got)) << "signal " << signal_number;
    EXPECT_EQ(*std::get<0>(*got), cause) << "signal " << signal_number;
  }
  // Stopped with a request in flight, and once more after the watch ended: nothing is fatal.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  watching->reset();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
}

}  // namespace
}  // namespace viduvorori
