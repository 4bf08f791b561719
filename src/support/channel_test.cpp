/*
 * Tests the bounded channel, SendStop and select across threads. Blocking calls run in futures
 * from std::async: still_waiting is expected while a call must block, and finishes after the step
 * that should release it. Channels are closed through handle lifetimes, by moving a Sender or
 * Receiver into a scoped variable that is destroyed at once. The release of the last Sender and
 * the Receiver's close are what end the waits.
 */
#include "support/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/testing/thread_waits.hpp"

namespace viduvorori {
namespace {

using namespace std::chrono_literals;
using namespace testing::thread_waits;

TEST(ChannelTest, DeliversValuesInOrder) {
  auto [tx, rx] = make_channel<int>(3);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(rx.receive(), 2);
  EXPECT_EQ(rx.receive(), 3);
}

TEST(ChannelTest, SendWaitsWhileFullAndGoesOnWhenAValueIsTaken) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  // tx is captured by reference, so the blocked send uses the test's own sender and adds no sender
  // count. The receive below frees one place and wakes that send through not_full.
  auto third = std::async(std::launch::async, [&tx = tx] { return tx.send(3); });
  EXPECT_TRUE(still_waiting(third)) << "a send into a full channel did not wait";

  EXPECT_EQ(rx.receive(), 1);
  ASSERT_TRUE(finishes(third));
  EXPECT_TRUE(third.get());
  EXPECT_EQ(rx.receive(), 2);
  EXPECT_EQ(rx.receive(), 3);
}

TEST(ChannelTest, CapacityZeroActsAsOne) {
  // ChannelState turns a capacity of 0 into 1, so one send fits and the second waits; there is no
  // hand-off without a queue.
  auto [tx, rx] = make_channel<int>(0);
  ASSERT_TRUE(tx.send(1));
  auto second = std::async(std::launch::async, [&tx = tx] { return tx.send(2); });
  EXPECT_TRUE(still_waiting(second));
  EXPECT_EQ(rx.receive(), 1);
  ASSERT_TRUE(finishes(second));
  EXPECT_EQ(rx.receive(), 2);
}

TEST(ChannelTest, ReceiveWaitsForAValueFromAnotherThread) {
  auto [tx, rx] = make_channel<std::string>(1);
  auto received = std::async(std::launch::async, [&rx = rx] { return rx.receive(); });
  EXPECT_TRUE(still_waiting(received));
  ASSERT_TRUE(tx.send("x"));
  ASSERT_TRUE(finishes(received));
  EXPECT_EQ(received.get(), "x");
}

TEST(ChannelTest, ReceiveDrainsQueueThenReportsClosedOnceLastSenderIsGone) {
  auto [tx, rx] = make_channel<int>(4);
  {
    // The copy raises the sender count to 2. The move hands tx's state to moved and leaves tx
    // empty, so tx's destructor later releases nothing.
    auto copy = tx;
    auto moved = std::move(tx);
    ASSERT_TRUE(copy.send(1));
    ASSERT_TRUE(moved.send(2));
    auto waiting = std::async(std::launch::async, [&rx = rx] {
      std::vector<std::optional<int>> got;
      for (int i = 0; i < 3; ++i) got.push_back(rx.receive());
      return got;
    });
    // Two values are there; the third receive must wait while a sender lives.
    EXPECT_TRUE(still_waiting(waiting));
    { auto dropped = std::move(copy); }
    // After the copy is dropped the count is 1, so the third receive must still be waiting.
    EXPECT_TRUE(still_waiting(waiting)) << "closed although a sender was still alive";
    auto reassigned = make_channel<int>(1).first;
    // Sender's assignment swaps states with its by-value parameter. The old state is released when
    // that parameter is destroyed, which drops the count to 0 and wakes the receiver.
    moved = std::move(reassigned);  // drops the last sender of our channel
    ASSERT_TRUE(finishes(waiting));
    EXPECT_EQ(waiting.get(), (std::vector<std::optional<int>>{1, 2, std::nullopt}));
  }
  // senders stays 0 and the queue stays empty, so every later receive returns nullopt at once.
  EXPECT_EQ(rx.receive(), std::nullopt) << "the end is reported again on each receive";
}

TEST(ChannelTest, SendersOnSeveralThreadsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  auto [tx, rx] = make_channel<int>(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of tx, so the channel closes only after every thread has finished
    // and tx itself is dropped.
    threads.emplace_back([sender = tx, t]() mutable {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(sender.send(t * kPerThread + i));
    });
  }
  { auto last = std::move(tx); }
  std::vector<int> last_of_thread(kThreads, -1);
  int count = 0;
  while (auto value = rx.receive()) {
    // Each value encodes its thread: with 2000 per thread, 4500 comes from thread 2 as its 500th
    // value. Values from one sender must arrive in increasing order.
    const int t = *value / kPerThread;
    EXPECT_GT(*value, last_of_thread[t]) << "values of one sender out of order";
    last_of_thread[t] = *value;
    ++count;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(count, kThreads * kPerThread);
}

TEST(ChannelTest, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  auto send = std::async(std::launch::async, [&tx = tx] { return tx.send(2); });
  ASSERT_TRUE(finishes(send));
  // The channel has room, but the send checks receiver_alive before pushing, so it fails without
  // waiting.
  EXPECT_FALSE(send.get());
}

TEST(ChannelTest, SendFailsAfterExplicitClose) {
  auto [tx, rx] = make_channel<int>(2);
  rx.close();
  EXPECT_FALSE(tx.send(1));
}

TEST(ChannelTest, SenderBlockedOnFullChannelIsReleasedWhenReceiverGoes) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::vector<std::future<bool>> blocked;
  auto copy = tx;
  blocked.push_back(std::async(std::launch::async, [&tx = tx] { return tx.send(2); }));
  blocked.push_back(std::async(std::launch::async, [&copy] { return copy.send(3); }));
  for (auto& send : blocked) EXPECT_TRUE(still_waiting(send));

  { auto gone = std::move(rx); }
  // close notifies every waiter on not_full, so both blocked senders wake, see the receiver gone
  // and fail.
  for (std::size_t i = 0; i < blocked.size(); ++i) {
    ASSERT_TRUE(finishes(blocked[i])) << "sender " << i << " stayed blocked";
    EXPECT_FALSE(blocked[i].get()) << "sender " << i;
  }
}

TEST(ChannelTest, StoppableSendBlockedOnFullChannelEndsOnStopRequest) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  const SendStop<int> stop(tx);
  // stop is captured by value. Copies share the requested flag, so the request made on the test's
  // copy still reaches this send.
  auto blocked = std::async(std::launch::async, [&tx = tx, stop] { return tx.send(2, stop); });
  EXPECT_TRUE(still_waiting(blocked));
  EXPECT_FALSE(stop.requested());
  stop.request();
  ASSERT_TRUE(finishes(blocked));
  EXPECT_FALSE(blocked.get());
  EXPECT_TRUE(stop.requested());
  // The value that was already queued stays; the dropped one never arrives.
  EXPECT_EQ(rx.receive(), 1);
  std::optional<int> out;
  // try_receive reports Empty rather than Closed because tx is still alive.
  EXPECT_EQ(rx.try_receive(out), Receiver<int>::Poll::Empty);
}

TEST(ChannelTest, StoppableSendBehavesAsSendWithoutStop) {
  auto [tx, rx] = make_channel<int>(1);
  const SendStop<int> stop(tx);
  ASSERT_TRUE(tx.send(1, stop));
  auto second = std::async(std::launch::async, [&tx = tx, &stop] { return tx.send(2, stop); });
  EXPECT_TRUE(still_waiting(second));
  EXPECT_EQ(rx.receive(), 1);
  ASSERT_TRUE(finishes(second));
  EXPECT_TRUE(second.get());
  EXPECT_EQ(rx.receive(), 2);
  { auto gone = std::move(rx); }
  // A stop that was never requested changes nothing: with the receiver gone, the send fails just
  // as a plain send would.
  EXPECT_FALSE(tx.send(3, stop));
}

TEST(ChannelTest, ARequestedStopEndsOnlyWaitsForRoom) {
  auto [tx, rx] = make_channel<int>(1);
  const SendStop<int> stop(tx);
  stop.request();
  // Room is there: the value goes in. The request stays: the next send gives up at once.
  EXPECT_TRUE(tx.send(1, stop));
  EXPECT_FALSE(tx.send(2, stop));
  // A copy shares the request; a stop made later is a new one.
  const SendStop<int> copy = stop;
  EXPECT_TRUE(copy.requested());
  EXPECT_FALSE(tx.send(3, copy));
  // A new SendStop gets its own flag, so this send waits for room as usual.
  const SendStop<int> fresh(tx);
  auto waiting = std::async(std::launch::async, [&tx = tx, &fresh] { return tx.send(4, fresh); });
  EXPECT_TRUE(still_waiting(waiting));
  EXPECT_EQ(rx.receive(), 1);
  ASSERT_TRUE(finishes(waiting));
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(rx.receive(), 4);
}

// A stop belongs to the sends given it: the channel stays open, and the other senders (plain
// or with a stop of their own) keep waiting for room.
TEST(ChannelTest, AStopLeavesTheOtherSendersWaiting) {
  auto [tx, rx] = make_channel<int>(1);
  // The queue is full before any of the three sends starts, so all three must wait.
  ASSERT_TRUE(tx.send(0));
  auto other = tx;
  const SendStop<int> stopped(tx);
  const SendStop<int> kept(other);
  auto ended = std::async(std::launch::async, [&tx = tx, &stopped] { return tx.send(1, stopped); });
  auto plain = std::async(std::launch::async, [&other] { return other.send(2); });
  auto own = std::async(std::launch::async, [&other, &kept] { return other.send(3, kept); });
  EXPECT_TRUE(still_waiting(ended));

  // request notifies every waiter on not_full, but only the send holding stopped sees a true flag.
  // The others recheck their own predicates and keep waiting.
  stopped.request();
  ASSERT_TRUE(finishes(ended));
  EXPECT_FALSE(ended.get());
  EXPECT_TRUE(still_waiting(plain)) << "another sender's plain send ended with the stop";
  EXPECT_TRUE(still_waiting(own)) << "a send with another stop ended with the stop";

  std::vector<int> received;
  for (int i = 0; i < 3; ++i) received.push_back(rx.receive().value_or(-1));
  ASSERT_TRUE(finishes(plain));
  ASSERT_TRUE(finishes(own));
  EXPECT_TRUE(plain.get());
  EXPECT_TRUE(own.get());
  EXPECT_EQ(received[0], 0);
  // The two released sends race for the freed place, so only the first value's position is fixed
  // and the rest are compared after sorting.
  std::sort(received.begin() + 1, received.end());
  EXPECT_EQ(received, (std::vector<int>{0, 2, 3}));
}

// The request against a send that is just beginning to wait: none may be missed.
TEST(ChannelTest, NoStopRequestIsLostWhileTheSendBeginsToWait) {
  // Over many rounds the request lands both before and after the send starts waiting. The flag is
  // set under the channel mutex and tested in the wait's predicate, so either order ends the send.
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_channel<int>(1);
    // Filling the channel first forces the stoppable send to wait, so the request is its only way
    // out.
    ASSERT_TRUE(tx.send(0));
    const SendStop<int> stop(tx);
    auto blocked = std::async(std::launch::async, [&tx = tx, &stop] { return tx.send(1, stop); });
    stop.request();
    ASSERT_TRUE(finishes(blocked)) << "round " << round;
    EXPECT_FALSE(blocked.get()) << "round " << round;
  }
}

TEST(ChannelTest, MoveAssignedReceiverClosesItsOldChannel) {
  auto [tx1, rx1] = make_channel<int>(1);
  auto [tx2, rx2] = make_channel<int>(1);
  // The move assignment closes rx1's old channel before taking rx2's state, so tx1 fails and tx2
  // now feeds rx1.
  rx1 = std::move(rx2);
  EXPECT_FALSE(tx1.send(1));
  ASSERT_TRUE(tx2.send(2));
  EXPECT_EQ(rx1.receive(), 2);
}

TEST(ChannelTest, TryReceiveReportsValueEmptyAndClosed) {
  auto [tx, rx] = make_channel<int>(1);
  std::optional<int> out;
  EXPECT_EQ(rx.try_receive(out), Receiver<int>::Poll::Empty);
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_receive(out), Receiver<int>::Poll::Value);
  EXPECT_EQ(out, 7);
  { auto gone = std::move(tx); }
  // Closed is reported only once the queue is empty and no sender is left.
  EXPECT_EQ(rx.try_receive(out), Receiver<int>::Poll::Closed);
}

// select ---------------------------------------------------------------------------------

TEST(SelectTest, TakesWhicheverHasAValue) {
  auto [tx_a, rx_a] = make_channel<int>(1);
  auto [tx_b, rx_b] = make_channel<std::string>(1);

  // Only the second channel holds a value. The first is empty with a live sender, so whichever
  // receiver select tries first, the second one is taken.
  ASSERT_TRUE(tx_b.send("b"));
  auto selected = select(rx_a, rx_b);
  ASSERT_EQ(selected.index(), 1u);
  EXPECT_EQ(std::get<1>(selected), "b");

  ASSERT_TRUE(tx_a.send(5));
  selected = select(rx_a, rx_b);
  ASSERT_EQ(selected.index(), 0u);
  EXPECT_EQ(std::get<0>(selected), 5);
}

TEST(SelectTest, WaitsUntilAValueArrivesFromAnotherThread) {
  for (int which = 0; which < 2; ++which) {
    auto [tx_a, rx_a] = make_channel<int>(1);
    auto [tx_b, rx_b] = make_channel<int>(1);
    auto selected =
        std::async(std::launch::async, [&rx_a = rx_a, &rx_b = rx_b] { return select(rx_a, rx_b); });
    EXPECT_TRUE(still_waiting(selected)) << "which " << which;
    ASSERT_TRUE(which == 0 ? tx_a.send(10) : tx_b.send(20));
    ASSERT_TRUE(finishes(selected)) << "which " << which;
    const auto result = selected.get();
    ASSERT_EQ(result.index(), static_cast<std::size_t>(which));
    EXPECT_EQ(which == 0 ? std::get<0>(result) : std::get<1>(result), which == 0 ? 10 : 20);
  }
}

TEST(SelectTest, ReportsClosureOfEitherChannel) {
  for (int which = 0; which < 2; ++which) {
    auto [tx_a, rx_a] = make_channel<int>(1);
    auto [tx_b, rx_b] = make_channel<int>(1);
    auto selected =
        std::async(std::launch::async, [&rx_a = rx_a, &rx_b = rx_b] { return select(rx_a, rx_b); });
    EXPECT_TRUE(still_waiting(selected)) << "which " << which;
    if (which == 0) {
      // Dropping a channel's only sender wakes the select through the waker set on it. select then
      // returns that receiver's alternative holding nullopt.
      auto gone = std::move(tx_a);
    } else {
      auto gone = std::move(tx_b);
    }
    ASSERT_TRUE(finishes(selected)) << "which " << which;
    const auto result = selected.get();
    ASSERT_EQ(result.index(), static_cast<std::size_t>(which));
    EXPECT_EQ(which == 0 ? std::get<0>(result) : std::get<1>(result), std::nullopt);
  }
}

TEST(SelectTest, ClosedChannelStillDeliversItsQueuedValuesFirst) {
  auto [tx_a, rx_a] = make_channel<int>(2);
  auto [tx_b, rx_b] = make_channel<int>(1);
  ASSERT_TRUE(tx_a.send(1));
  { auto gone = std::move(tx_a); }
  auto first = select(rx_a, rx_b);
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), 1);
  auto second = select(rx_a, rx_b);
  ASSERT_EQ(second.index(), 0u);
  EXPECT_EQ(std::get<0>(second), std::nullopt);
}

TEST(SelectTest, LeavesTheOtherValueForTheNextRound) {
  auto [tx_a, rx_a] = make_channel<int>(1);
  auto [tx_b, rx_b] = make_channel<int>(1);
  ASSERT_TRUE(tx_a.send(1));
  ASSERT_TRUE(tx_b.send(2));
  auto first = select(rx_a, rx_b);
  auto second = select(rx_a, rx_b);
  // After the first select takes one value, that receiver is Empty while its sender lives and is
  // skipped, so the second select must take the other value.
  EXPECT_NE(first.index(), second.index());
}

TEST(SelectTest, PicksEachWithRoughlyEqualChanceWhenBothHaveAValue) {
  constexpr int kRounds = 4000;
  auto [tx_a, rx_a] = make_channel<int>(1);
  auto [tx_b, rx_b] = make_channel<int>(1);
  int first_taken = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Refill whichever was taken, so both hold a value at every wait.
    if (i == 0) {
      ASSERT_TRUE(tx_a.send(0));
      ASSERT_TRUE(tx_b.send(0));
    }
    const auto selected = select(rx_a, rx_b);
    if (selected.index() == 0) {
      ++first_taken;
      ASSERT_TRUE(tx_a.send(0));
    } else {
      ASSERT_TRUE(tx_b.send(0));
    }
  }
  // Binomial(4000, 0.5) has a standard deviation of about 32; 300 is over nine of them.
  EXPECT_NEAR(first_taken, kRounds / 2, 300);
}

// select clears its waker flag before scanning the receivers. A value sent between the scan and
// the wait still sets the flag and ends the wait, and counting every value checks that none was
// missed.
TEST(SelectTest, NoWakeUpIsLostUnderConcurrentSends) {
  constexpr int kPerChannel = 3000;
  auto [tx_a, rx_a] = make_channel<int>(2);
  auto [tx_b, rx_b] = make_channel<int>(2);
  // Each thread owns its channel's only sender, so the channel closes when that thread's loop
  // ends.
  std::thread a([tx = std::move(tx_a)]() mutable {
    for (int i = 0; i < kPerChannel; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::thread b([tx = std::move(tx_b)]() mutable {
    for (int i = 0; i < kPerChannel; ++i) ASSERT_TRUE(tx.send(i));
  });
  int from_a = 0;
  int from_b = 0;
  bool a_open = true;
  bool b_open = true;
  // Once one channel is closed select keeps reporting it; drain the other by receive.
  while (a_open && b_open) {
    auto selected = select(rx_a, rx_b);
    if (selected.index() == 0) {
      if (std::get<0>(selected)) {
        ++from_a;
      } else {
        a_open = false;
      }
    } else if (std::get<1>(selected)) {
      ++from_b;
    } else {
      b_open = false;
    }
  }
  while (a_open && rx_a.receive()) ++from_a;
  while (b_open && rx_b.receive()) ++from_b;
  a.join();
  b.join();
  EXPECT_EQ(from_a, kPerChannel);
  EXPECT_EQ(from_b, kPerChannel);
}

}  // namespace
}  // namespace viduvorori
