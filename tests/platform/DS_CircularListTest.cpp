#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/DS_CircularList.h"

namespace qv {
namespace {

// The ring read forwards from root; the backward walk from the last node must be its
// mirror, so broken `previous` links show too. Leaves position at root.
std::vector<int> Ring(DS_CircularList<int>& list) {
  std::vector<int> forward, backward;
  list.ToFirst();
  for (unsigned i = 0; i < list.Size(); ++i, list.Next()) forward.push_back(list.Current());
  EXPECT_TRUE(list.AtFirst()) << "walking Size() nodes must come back to root";
  list.ToLast();
  for (unsigned i = 0; i < list.Size(); ++i, list.Previous()) backward.insert(backward.begin(), list.Current());
  EXPECT_EQ(forward, backward);
  list.ToFirst();
  return forward;
}

TEST(DS_CircularList, AddAfterOnEmptyAndOneNodeLists) {
  DS_CircularList<int> list;
  list.AddAfter(1);
  EXPECT_EQ(list.Size(), 1u);
  EXPECT_EQ(list.Current(), 1);
  list.Next();  // a single node is its own successor
  EXPECT_EQ(list.Current(), 1);
  list.AddAfter(2);
  EXPECT_EQ(list.Current(), 1) << "position stays on the root";
  EXPECT_TRUE(list.AtFirst());
  list.AddAfter(3);  // after position (1), so before 2
  EXPECT_EQ(Ring(list), (std::vector<int>{1, 3, 2}));
  list.ToLast();
  list.AddAfter(4);  // at the end of the ring
  EXPECT_EQ(list.Current(), 2);
  EXPECT_EQ(Ring(list), (std::vector<int>{1, 3, 2, 4}));
}

TEST(DS_CircularList, InsertBeforeRootBecomesRootAndPosition) {
  DS_CircularList<int> list;
  list.InsertBefore(5);  // empty list
  list.InsertBefore(4);
  EXPECT_EQ(list.Current(), 4);
  EXPECT_TRUE(list.AtFirst());
  list.Next();  // on 5
  list.InsertBefore(45);
  EXPECT_EQ(list.Current(), 5) << "away from root, position stays";
  EXPECT_EQ(Ring(list), (std::vector<int>{4, 45, 5}));
}

TEST(DS_CircularList, RemoveCurrentMovesToSuccessorAndReplacesRoot) {
  DS_CircularList<int> list;
  list.AddAfter(1);
  list.ToLast();
  for (int v = 2; v <= 4; ++v) {
    list.AddAfter(v);
    list.ToLast();
  }
  ASSERT_EQ(Ring(list), (std::vector<int>{1, 2, 3, 4}));
  list.Next();  // on 2
  list.RemoveCurrent();
  EXPECT_EQ(list.Current(), 3);
  list.ToFirst();
  list.RemoveCurrent();  // the root
  EXPECT_EQ(list.Current(), 3);
  EXPECT_TRUE(list.AtFirst());
  EXPECT_EQ(Ring(list), (std::vector<int>{3, 4}));
  list.ToLast();
  list.RemoveCurrent();  // the last node: position wraps to root
  EXPECT_EQ(list.Current(), 3);
  list.RemoveCurrent();
  EXPECT_EQ(list.Size(), 0u);
  list.AddAfter(9);  // an emptied list starts again
  EXPECT_EQ(Ring(list), (std::vector<int>{9}));
}

// The string compressor's use: an ascending list where a new element goes before the first
// element that is not lighter, or at the end.
TEST(DS_CircularList, SortedInsertionByWalking) {
  DS_CircularList<int> list;
  for (int v : {5, 3, 8, 3, 1, 9, 5}) {
    list.ToFirst();
    unsigned i = 0;
    while (i < list.Size() && list.Current() < v) {
      list.Next();
      ++i;
    }
    if (i == list.Size() && list.Size() > 0) {
      list.ToLast();
      list.AddAfter(v);
    } else {
      list.InsertBefore(v);
    }
  }
  EXPECT_EQ(Ring(list), (std::vector<int>{1, 3, 3, 5, 5, 8, 9}));
}

TEST(DS_CircularList, ClearFreesOwnedElements) {
  auto token = std::make_shared<int>(0);
  {
    DS_CircularList<std::shared_ptr<int>> list;
    for (int i = 0; i < 10; ++i) list.AddAfter(token);
    list.RemoveCurrent();
    EXPECT_EQ(token.use_count(), 10);
    list.Clear();
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_EQ(token.use_count(), 1);
    list.AddAfter(token);
    list.AddAfter(token);
  }
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace qv
