// The owner template lets go of each handle exactly once, whatever path the owner takes: reset,
// move, release and receive, with an empty value that is not zero.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "yvnbase/handles.h"

namespace {

// Handles are small numbers, -1 is empty (as with descriptors); every release is recorded.
std::vector<int> released;

struct COUNTED_TRAITS {
  using type = int;
  static constexpr int none() { return -1; }
  static constexpr bool valid(int handle) { return handle >= 0; }
  static void release(int handle) { released.push_back(handle); }
};
using COUNTED = HANDLE_OWNER<COUNTED_TRAITS>;

class HandleOwner : public ::testing::Test {
 protected:
  void SetUp() override { released.clear(); }
};

TEST_F(HandleOwner, EachHandleIsLetGoOnceOnEveryPath) {
  {
    COUNTED a(1);
    COUNTED b(2);
    COUNTED moved(std::move(a));  // a is empty now
    b = std::move(moved);         // b lets 2 go and takes 1
    EXPECT_FALSE(a);
    EXPECT_FALSE(moved);
    EXPECT_EQ(b.get(), 1);
    EXPECT_EQ(released, std::vector<int>({2}));
    b.reset(3);    // 1 goes
    COUNTED c(0);  // 0 is a handle, not the empty value
    EXPECT_TRUE(c);
  }
  // Leaving the scope lets go of what is still held, in reverse order.
  EXPECT_EQ(released, std::vector<int>({2, 1, 0, 3}));
}

TEST_F(HandleOwner, ReleaseGivesTheHandleUpWithoutLettingItGo) {
  int kept;
  {
    COUNTED owner(7);
    kept = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_EQ(kept, 7);
  EXPECT_TRUE(released.empty());
}

TEST_F(HandleOwner, ReceiveLetsGoOfTheOldHandleBeforeTheCallFillsIn) {
  COUNTED owner(4);
  int* slot = owner.receive();
  EXPECT_EQ(released, std::vector<int>({4}));
  EXPECT_EQ(*slot, -1);
  *slot = 5;  // as a call returning a handle through a pointer does
  EXPECT_EQ(owner.get(), 5);
  owner.reset();
  EXPECT_EQ(released, std::vector<int>({4, 5}));
  // Resetting an empty owner, or moving one onto itself, lets nothing go.
  owner.reset();
  COUNTED& same = owner;
  owner = std::move(same);
  EXPECT_EQ(released, std::vector<int>({4, 5}));
}

}  // namespace
