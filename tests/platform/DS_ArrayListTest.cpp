/*
 * Checks a growable array through its public interface: element order after insertions and
 * removals, exact allocation sizes, and the lifetimes of elements that own memory. Each test
 * builds its own list, so no list state passes between tests. Allocations follow doubling from 16,
 * except where a write past the end grows the array to just the size needed. The death tests match
 * the text of the failed assertion, so they need a build with assertions active.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/DS_ArrayList.h"

namespace qv {
namespace {

template <class T>
std::vector<T> Contents(const DS_ArrayList<T>& list) {
  return std::vector<T>(list.begin(), list.end());
}

TEST(DS_ArrayList, NewListHasNoArrayAndFirstAppendAllocatesSixteen) {
  DS_ArrayList<int> list;
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_EQ(list.Allocation(), 0u);
  list.Append(7);
  EXPECT_EQ(list.Allocation(), 16u);
  for (int i = 1; i < 16; ++i) list.Append(i);
  EXPECT_EQ(list.Allocation(), 16u);
  list.Append(99);  // the 17th element doubles the array
  EXPECT_EQ(list.Allocation(), 32u);
  EXPECT_EQ(list.Size(), 17u);
  EXPECT_EQ(list[0], 7);
  EXPECT_EQ(list[16], 99);
}

TEST(DS_ArrayList, InsertAtAndRemoveAtKeepOrder) {
  DS_ArrayList<int> list;
  for (int i = 0; i < 5; ++i) list.Append(i * 10);  // 0 10 20 30 40
  list.InsertAt(5, 1);
  list.InsertAt(-1, 0);
  list.InsertAt(50, list.Size());  // at the end
  EXPECT_EQ(Contents(list), (std::vector<int>{-1, 0, 5, 10, 20, 30, 40, 50}));
  // Each index refers to the list as the previous removal left it: 2 drops the 5, 0 drops the -1
  // and the last drops the 50.
  list.RemoveAt(2);
  list.RemoveAt(0);
  list.RemoveAt(list.Size() - 1);
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 10, 20, 30, 40}));
  list.RemoveAt(5);  // past the end: nothing
  list.RemoveAt(100);
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 10, 20, 30, 40}));
  list.RemoveFront(2);
  EXPECT_EQ(Contents(list), (std::vector<int>{20, 30, 40}));
  // Asking for seven of the three remaining elements empties the list instead of failing.
  list.RemoveFront(7);
  EXPECT_EQ(list.Size(), 0u);
}

TEST(DS_ArrayList, InsertAtGrowsAFullArray) {
  DS_ArrayList<int> list;
  for (int i = 0; i < 16; ++i) list.Append(i);
  list.InsertAt(100, 3);
  EXPECT_EQ(list.Allocation(), 32u);
  ASSERT_EQ(list.Size(), 17u);
  // Indices 2, 3 and 4 straddle the insertion point; 16 shows that the tail was shifted along too.
  EXPECT_EQ(list[2], 2);
  EXPECT_EQ(list[3], 100);
  EXPECT_EQ(list[4], 3);
  EXPECT_EQ(list[16], 15);
}

TEST(DS_ArrayList, PutAtPastTheEndFillsTheGapAndGrowsExactly) {
  int x = 42;
  DS_ArrayList<int*> list;
  list.PutAt(&x, nullptr, 5);
  ASSERT_EQ(list.Size(), 6u);
  EXPECT_EQ(list.Allocation(), 6u);
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(list[i], nullptr) << i;
  EXPECT_EQ(list[5], &x);
  int y = 1;
  list.PutAt(&y, nullptr, 2);  // existing element: overwritten, nothing grows
  EXPECT_EQ(list[2], &y);
  EXPECT_EQ(list.Size(), 6u);
  EXPECT_EQ(list.Allocation(), 6u);
}

// Elements that own memory: copies, moves on growth, removals and Clear must neither leak
// nor drop references (shared_ptr use counts show both), and appending an element of the
// list itself across a growth must copy it before the old array goes.
TEST(DS_ArrayList, NonTrivialElementsAreCopiedAndDestroyedExactly) {
  auto token = std::make_shared<int>(5);
  {
    DS_ArrayList<std::shared_ptr<int>> list;
    for (int i = 0; i < 16; ++i) list.Append(token);
    EXPECT_EQ(token.use_count(), 17);
    list.Append(list[0]);  // self-reference across growth
    EXPECT_EQ(token.use_count(), 18);
    list.InsertAt(list[3], 0);
    list.PutAt(list[1], nullptr, 40);  // 18 tokens, 22 fillers, a token at 40
    EXPECT_EQ(list.Size(), 41u);
    // The 19 are 17 appended, one inserted at the front and one put at 40; the null fillers hold
    // no reference.
    EXPECT_EQ(token.use_count(), 1 + 19);
    EXPECT_EQ(list[30], nullptr);
    list.RemoveAt(0);
    list.RemoveFront(3);
    // Four tokens left the front, so 19 becomes 15, plus the local one.
    EXPECT_EQ(token.use_count(), 1 + 15);
    DS_ArrayList<std::shared_ptr<int>> copy(list);
    EXPECT_EQ(token.use_count(), 1 + 2 * 15);
    copy = list;
    // Assignment takes 15 new references and must drop the 15 it replaces, so the count stands
    // still.
    EXPECT_EQ(token.use_count(), 1 + 2 * 15);
    DS_ArrayList<std::shared_ptr<int>> moved(std::move(copy));
    EXPECT_EQ(copy.Size(), 0u);
    EXPECT_EQ(token.use_count(), 1 + 2 * 15);
    list.Clear();
    EXPECT_EQ(list.Allocation(), 0u);
    EXPECT_EQ(token.use_count(), 1 + 15);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(DS_ArrayList, StringsSurviveManyGrowths) {
  DS_ArrayList<std::string> list;
  for (int i = 0; i < 1000; ++i) list.Append("element number " + std::to_string(i));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(list[i], "element number " + std::to_string(i));
  // 16 doubled six times is 1024, the first size that holds 1000.
  EXPECT_EQ(list.Allocation(), 1024u);
}

TEST(DS_ArrayListDeathTest, IndexPastTheEndAsserts) {
  DS_ArrayList<int> list;
  list.Append(1);
  EXPECT_DEATH(list[1], "index < count");
  // An insertion index equal to the count is allowed; with one element, 2 is the first one
  // refused.
  EXPECT_DEATH(list.InsertAt(3, 2), "index <= count");
}

}  // namespace
}  // namespace qv
