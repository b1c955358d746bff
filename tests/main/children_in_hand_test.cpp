// What an orderly exit relies on: a thread that takes a hold either is
// waited for or sees the exit, a wake-up registered late runs at once, and
// the wait ends with the last hold.
#include "main/children_in_hand.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace launcher {
namespace {

using namespace std::chrono_literals;

TEST(ChildrenInHand, HoldsAndWakesAroundTheExitRequest) {
  ChildrenInHand in_hand;
  int woken_early = 0, woken_late = 0, forgotten = 0;
  auto taken = in_hand.hold_unless_exiting();
  ASSERT_TRUE(taken);
  ChildrenInHand::Hold first = std::move(*taken);
  ChildrenInHand::Wake early = in_hand.on_exit([&] { ++woken_early; });
  {
    ChildrenInHand::Wake gone = in_hand.on_exit([&] { ++forgotten; });
  }
  EXPECT_FALSE(in_hand.exit_requested());
  EXPECT_FALSE(in_hand.wait_until_none(0ms));

  in_hand.request_exit();
  in_hand.request_exit();
  EXPECT_EQ(woken_early, 1) << "each wake-up runs once";
  EXPECT_EQ(forgotten, 0) << "a dropped wake-up is not run";
  EXPECT_TRUE(in_hand.exit_requested());
  EXPECT_FALSE(in_hand.hold_unless_exiting()) << "nothing may start after the request";

  // Too late to be woken by the request: woken at once instead.
  ChildrenInHand::Wake late = in_hand.on_exit([&] { ++woken_late; });
  EXPECT_EQ(woken_late, 1);

  // The wait ends when the last hold does, moved holds counted once.
  ChildrenInHand::Hold second = in_hand.hold();
  ChildrenInHand::Hold moved = std::move(first);
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    moved.release();
    second.release();
  });
  EXPECT_TRUE(in_hand.wait_until_none(30s));
  releaser.join();
  first.release();
  EXPECT_TRUE(in_hand.wait_until_none(0ms));
}

}  // namespace
}  // namespace launcher
