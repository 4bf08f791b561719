// The action thread ended while a hand-over waits on a full channel. Linux only for now: with
// the Windows toolchain's runtime (GCC 12, winpthreads), ending a wait through a stop request
// now and then never returns under Wine, and the Windows tray keeps that flaw until the
// channel's waits no longer depend on stop callbacks.

#include <gtest/gtest.h>

#include <optional>

#include "app/tray_actions.hpp"

namespace viduvorori {
namespace {

TEST(ActionThreadTest, EndingTheThreadEndsAHandOverThatWaitsOnAFullChannel) {
  auto [sender, receiver] = make_channel<TrayMessage>(1);
  {
    ActionThread actions(std::move(sender));
    for (int choice = 0; choice < 3; ++choice) actions.post_quit();
    // The thread is at work: one Quit is taken, the next fills the channel or is about to, and
    // the third waits for room that never comes.
    EXPECT_EQ(receiver.receive(), TrayMessage::Quit);
  }
  // Ending it did not wait for the receiver; what was not handed over went with the thread,
  // and with it the last sender.
  std::optional<TrayMessage> last = receiver.receive();
  if (last) last = receiver.receive();
  EXPECT_EQ(last, std::nullopt) << "the sending end should be gone";
}

}  // namespace
}  // namespace viduvorori
