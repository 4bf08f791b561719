// The menu entry's action thread, without a GUI: what a click hands to the main task.

#include "desktop/tray_actions.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/debug_form.hpp"

namespace viduvorori {
namespace {

TEST(ActionThreadTest, EveryChoiceArrivesInTurnWhileTheChannelHoldsOne) {
  auto [sender, receiver] = make_channel<TrayMessage>(1);
  ActionThread actions(std::move(sender));
  // One Quit fits in the channel, the next waits on the action thread, the third behind it.
  for (int choice = 0; choice < 3; ++choice) actions.post_quit();

  for (int choice = 0; choice < 3; ++choice) {
    EXPECT_EQ(receiver.receive(), TrayMessage::Quit) << "choice " << choice;
  }
  std::optional<TrayMessage> none;
  EXPECT_EQ(receiver.try_receive(none), Receiver<TrayMessage>::Poll::Empty);
}

// Rounds, because ending the thread races with the hand-over that is just beginning to wait:
// with the Windows toolchain's runtime, an end that came through a stop request was now and
// then lost there, and the thread never returned.
TEST(ActionThreadTest, EndingTheThreadEndsAHandOverThatWaitsOnAFullChannel) {
  for (int round = 0; round < 50; ++round) {
    auto [sender, receiver] = make_channel<TrayMessage>(1);
    {
      ActionThread actions(std::move(sender));
      for (int choice = 0; choice < 3; ++choice) actions.post_quit();
      // The thread is at work: one Quit is taken, the next fills the channel or is about to,
      // and the third waits for room that never comes.
      EXPECT_EQ(receiver.receive(), TrayMessage::Quit) << "round " << round;
    }
    // Ending it did not wait for the receiver; what was not handed over went with the thread,
    // and with it the last sender.
    std::optional<TrayMessage> last = receiver.receive();
    if (last) last = receiver.receive();
    EXPECT_EQ(last, std::nullopt) << "round " << round << ": the sending end should be gone";
  }
}

TEST(ActionThreadTest, AChoiceAfterTheReceiverIsGoneIsDropped) {
  auto [sender, receiver] = make_channel<TrayMessage>(1);
  ActionThread actions(std::move(sender));
  { auto gone = std::move(receiver); }
  actions.post_quit();
  actions.post_quit();
  // Destroying `actions` must not wait for a hand-over that can never happen.
}

TEST(ActionThreadTest, ChosenLabelsArriveInTurnBesideTheQuit) {
  auto [sender, receiver] = make_channel<TrayMessage>(1);
  auto [reprint_sender, reprints] = make_channel<ReprintRequest>(1);
  ActionThread actions(std::move(sender), std::move(reprint_sender));
  // The first fits in the channel, the others wait their turn on the action thread.
  for (const char* id : {"id-1", "id-2", "id-3"}) actions.post_reprint(ReprintRequest{id});
  actions.post_quit();

  for (const char* id : {"id-1", "id-2", "id-3"}) {
    EXPECT_EQ(reprints.receive(), ReprintRequest{id});
  }
  EXPECT_EQ(receiver.receive(), TrayMessage::Quit);
}

TEST(ActionThreadTest, AChosenLabelWithoutAReprintChannelIsDropped) {
  auto [sender, receiver] = make_channel<TrayMessage>(1);
  ActionThread actions(std::move(sender));
  actions.post_reprint(ReprintRequest{"id-1"});
  actions.post_quit();
  EXPECT_EQ(receiver.receive(), TrayMessage::Quit);
}

TEST(TrayDebugFormTest, Quit) {
  EXPECT_EQ(debug_form(TrayMessage::Quit), "Quit");
  EXPECT_EQ(debug_form(std::optional<TrayMessage>(TrayMessage::Quit)), "Some(Quit)");
  EXPECT_EQ(debug_form(std::optional<TrayMessage>()), "None");
}

}  // namespace
}  // namespace viduvorori
