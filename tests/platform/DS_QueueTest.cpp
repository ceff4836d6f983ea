/*
 * Exercises a ring-buffer queue through its public calls, checking element order, size and the
 * exact number of slots allocated. Contents reads a queue by index without popping, so a test can
 * compare the whole order and go on using the same queue. The fixture hands its tests a ring that
 * has already wrapped, while the random test replays its operations on a std::deque and compares
 * the two. One rule underlies the expected allocations: a ring keeps one slot spare, so 16 slots
 * hold at most 15 elements.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "platform/DS_Queue.h"

namespace qv {
namespace {

std::vector<int> Contents(const DS_Queue<int>& queue) {
  std::vector<int> out;
  for (unsigned i = 0; i < queue.Size(); ++i) out.push_back(queue[i]);
  return out;
}

// A queue of 16 slots whose tail has wrapped below its head: 10 pushed, 8 popped, 12 more
// pushed leaves 14 elements, 8..21, occupying slots 8..15 and 0..5.
class DS_QueueWrapped : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 10; ++i) queue.Push(i);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(queue.Pop(), i);
    for (int i = 10; i < 22; ++i) queue.Push(i);
    // The fixture's tests depend on this size: in 16 slots the 22 pushes run past the end and
    // wrap, while a larger ring would hold them in one straight stretch.
    ASSERT_EQ(queue.Allocation(), 16u);
  }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  }
  DS_Queue<int> queue;
};

TEST_F(DS_QueueWrapped, SizeCountsAcrossTheWrap) {
  EXPECT_EQ(queue.Size(), 14u);
  EXPECT_EQ(queue.Peek(), 8);
  EXPECT_EQ(Contents(queue), Range(8, 22));
}

TEST_F(DS_QueueWrapped, PushThatFillsTheRingDoublesItInOrder) {
  queue.Push(22);  // 15 elements: the one spare slot is left
  EXPECT_EQ(queue.Allocation(), 16u);
  queue.Push(23);  // would use the spare slot: grows
  EXPECT_EQ(queue.Allocation(), 32u);
  EXPECT_EQ(Contents(queue), Range(8, 24));
  // The grown ring starts at position 0: 15 more pushes fit without another growth.
  for (int i = 24; i < 39; ++i) queue.Push(i);
  EXPECT_EQ(queue.Allocation(), 32u);
  EXPECT_EQ(Contents(queue), Range(8, 39));
}

TEST_F(DS_QueueWrapped, InsertAtFrontMiddleAndEnd) {
  queue.InsertAt(100, 0);
  EXPECT_EQ(queue.Peek(), 100);
  // With 100 at index 0, index 9 is the element 16, which lay in slot 0 of the original ring. The
  // ring now holds 15 elements, so this insertion also makes it grow.
  queue.InsertAt(200, 9);  // lands across the wrap point
  queue.InsertAt(300, queue.Size());
  std::vector<int> expected = Range(8, 22);
  expected.insert(expected.begin(), 100);
  expected.insert(expected.begin() + 9, 200);
  expected.push_back(300);
  EXPECT_EQ(Contents(queue), expected);
  EXPECT_EQ(queue.Allocation(), 32u) << "17 elements need the grown ring";
}

TEST_F(DS_QueueWrapped, ShrinkToFitKeepsOrder) {
  for (int i = 0; i < 5; ++i) queue.Pop();  // 9 left, slots 13..15 and 0..5
  // Nine elements and the spare slot need ten slots; the next power of two is 16, so the size
  // stays.
  queue.ShrinkToFit();
  EXPECT_EQ(queue.Allocation(), 16u);
  EXPECT_EQ(Contents(queue), Range(13, 22));
  for (int i = 0; i < 4; ++i) queue.Pop();  // 5 left
  queue.ShrinkToFit();
  EXPECT_EQ(queue.Allocation(), 8u);
  EXPECT_EQ(Contents(queue), Range(17, 22));
  queue.Push(22);
  queue.Push(23);
  queue.Push(24);  // 8 elements: the shrunk ring grew again
  EXPECT_EQ(queue.Allocation(), 16u);
  queue.ShrinkToFit();
  EXPECT_EQ(queue.Allocation(), 16u) << "8 elements need a power of two strictly above 8";
  EXPECT_EQ(Contents(queue), Range(17, 25));
}

TEST(DS_Queue, ShrinkToFitEdges) {
  DS_Queue<int> none(0);
  none.ShrinkToFit();
  EXPECT_EQ(none.Allocation(), 0u) << "no array: nothing to shrink";
  DS_Queue<int> empty;
  empty.ShrinkToFit();
  EXPECT_EQ(empty.Allocation(), 1u);
  empty.Push(1);  // the single slot is the spare one: the push grows the ring
  empty.Push(2);
  EXPECT_EQ(Contents(empty), (std::vector<int>{1, 2}));
}

TEST(DS_Queue, QueueWithoutArrayAllocatesSixteenOnFirstPush) {
  DS_Queue<int> queue(0);
  EXPECT_EQ(queue.Allocation(), 0u);
  EXPECT_TRUE(queue.IsEmpty());
  queue.Push(5);
  EXPECT_EQ(queue.Allocation(), 16u);
  EXPECT_EQ(queue.Pop(), 5);
}

TEST(DS_Queue, ResetWithCapacityAllocatesExactly) {
  DS_Queue<int> queue;
  for (int i = 0; i < 40; ++i) queue.Push(i);
  queue.ResetWithCapacity(512);
  EXPECT_EQ(queue.Allocation(), 512u);
  EXPECT_EQ(queue.Size(), 0u);
  // A capacity of 1 leaves room for nothing but the spare slot, so the push has to grow the ring
  // before InsertAt puts 6 in front.
  queue.ResetWithCapacity(1);
  queue.Push(7);
  queue.InsertAt(6, 0);
  EXPECT_EQ(Contents(queue), (std::vector<int>{6, 7}));
  queue.ResetWithCapacity(0);
  EXPECT_EQ(queue.Allocation(), 0u);
  queue.Push(1);
  EXPECT_EQ(queue.Allocation(), 16u);
}

// Random operations against std::deque; small allocations make wraps and growths frequent.
TEST(DS_Queue, RandomOperationsMatchADeque) {
  std::mt19937 random(12345);
  DS_Queue<int> queue(2);
  std::deque<int> model;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    const unsigned op = random() % 10;
    if (op < 4) {
      queue.Push(next);
      model.push_back(next++);
    } else if (op < 7) {
      if (!model.empty()) {
        ASSERT_EQ(queue.Peek(), model.front());
        ASSERT_EQ(queue.Pop(), model.front());
        model.pop_front();
      }
    } else if (op < 9) {
      // The modulus is one more than the size, so the position just past the last element is drawn
      // too, and an empty queue gives index 0.
      const unsigned index = random() % (model.size() + 1);
      queue.InsertAt(next, index);
      model.insert(model.begin() + index, next++);
    } else if (random() % 8 == 0) {
      queue.ShrinkToFit();
      ASSERT_GT(queue.Allocation(), model.size());
    }
    ASSERT_EQ(queue.Size(), model.size()) << "step " << step;
    // Comparing the contents costs time proportional to the length, so it runs only on some steps;
    // size is compared on each.
    if (step % 97 == 0) {
      ASSERT_EQ(Contents(queue), std::vector<int>(model.begin(), model.end()));
    }
  }
}

TEST(DS_Queue, NonTrivialElementsSurviveWrapGrowShrinkAndCopy) {
  auto token = std::make_shared<int>(1);
  {
    DS_Queue<std::shared_ptr<int>> queue;
    for (int i = 0; i < 12; ++i) queue.Push(token);
    for (int i = 0; i < 10; ++i) queue.Pop();
    for (int i = 0; i < 30; ++i) queue.Push(i % 3 ? token : nullptr);
    queue.InsertAt(queue[0], 0);  // an element of the queue itself
    // One for the local token, 2 left of the first 12, 20 of the 30 pushes (i % 3 is zero ten
    // times) and 1 for the insertion. A popped slot that kept its pointer would raise the count.
    EXPECT_EQ(token.use_count(), 1 + 2 + 20 + 1);
    DS_Queue<std::shared_ptr<int>> copy(queue);
    EXPECT_EQ(token.use_count(), 1 + 2 * 23);
    copy = DS_Queue<std::shared_ptr<int>>();
    EXPECT_EQ(token.use_count(), 1 + 23);
    for (int i = 0; i < 20; ++i) queue.Pop();
    queue.ShrinkToFit();
    EXPECT_EQ(queue.Allocation(), 16u);
    // The 20 pops remove the 3 leading tokens and i = 0..16. That leaves i = 17..29, of which 18,
    // 21, 24 and 27 are null, hence 9 tokens.
    EXPECT_EQ(token.use_count(), 1 + 9);
    queue.Clear();
    EXPECT_EQ(token.use_count(), 1);
    // Leaves an element in the queue so that the check after the block covers release by the
    // destructor.
    queue.Push(token);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(DS_QueueDeathTest, MisuseAsserts) {
  DS_Queue<int> queue;
  EXPECT_DEATH(queue.Pop(), "head != tail");
  EXPECT_DEATH(queue.Peek(), "head != tail");
  queue.Push(1);
  // With one element, index 1 would still be valid as an append; 2 is the first index refused.
  EXPECT_DEATH(queue.InsertAt(2, 2), "\"index <= Size\\(\\)\" failed in DS_Queue");
  EXPECT_DEATH(queue[1], "index < Size");
}

}  // namespace
}  // namespace qv
