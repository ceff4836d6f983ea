/*
 * Tests a sorted list that finds elements by bisection, and a map that keeps its pairs in key
 * order and remembers where the last queried one was. List positions are checked against a fixed
 * table and against std::lower_bound on a plain vector. The map tests centre on the remembered
 * index, which must stay right while insertions and deletions shift the pairs. Comparison
 * functions are template arguments, so one test can count calls to tell a cached answer from a
 * search.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/DS_Map.h"
#include "platform/DS_OrderedList.h"

namespace qv {
namespace {

std::vector<int> Contents(const DS_OrderedList<int, int>& list) {
  std::vector<int> out;
  for (unsigned i = 0; i < list.Size(); ++i) out.push_back(list[i]);
  return out;
}

// index is where the key stands or, if it is absent, where it would have to be inserted; for a key
// above the last element that equals the number of elements.
struct FindCase {
  std::vector<int> elements;
  int key;
  unsigned index;
  bool exists;
};

TEST(DS_OrderedList, FindIndexTable) {
  const std::vector<FindCase> cases = {
      {{}, 5, 0, false},
      {{7}, 7, 0, true},
      {{7}, 6, 0, false},
      {{7}, 8, 1, false},
      {{10, 20, 30, 40, 50}, 5, 0, false},
      {{10, 20, 30, 40, 50}, 10, 0, true},
      {{10, 20, 30, 40, 50}, 15, 1, false},
      {{10, 20, 30, 40, 50}, 35, 3, false},
      {{10, 20, 30, 40, 50}, 50, 4, true},
      {{10, 20, 30, 40, 50}, 55, 5, false},
      {{10, 20, 30, 40}, 40, 3, true},
      {{10, 20, 30, 40}, 25, 2, false},
      {{10, 20}, 10, 0, true},
      {{10, 20}, 20, 1, true},
      {{10, 20}, 30, 2, false},
  };
  for (const FindCase& c : cases) {
    DS_OrderedList<int, int> list;
    // Elements are appended as they stand in the table, so each row has to be in ascending order.
    for (int e : c.elements) list.InsertAtEnd(e);
    // Starts as the opposite of the expected answer, so a FindIndex that forgot to set it would
    // fail.
    bool exists = !c.exists;
    EXPECT_EQ(list.FindIndex(c.key, exists), c.index) << "key " << c.key << " in " << c.elements.size();
    EXPECT_EQ(exists, c.exists) << "key " << c.key << " in " << c.elements.size();
  }
}

// Bisection agrees with lower_bound for every list length up to 70 and every key around.
TEST(DS_OrderedList, FindIndexAgreesWithLowerBound) {
  for (int n = 0; n <= 70; ++n) {
    DS_OrderedList<int, int> list;
    std::vector<int> reference;
    for (int i = 0; i < n; ++i) {
      list.InsertAtEnd(3 * i);
      reference.push_back(3 * i);
    }
    // Elements are multiples of 3, which leaves two absent keys in each gap, and the range runs
    // past both ends. For n = 2 the list is 0, 3 and key 2 must give index 1, absent.
    for (int key = -2; key <= 3 * n + 2; ++key) {
      bool exists;
      const unsigned index = list.FindIndex(key, exists);
      const auto it = std::lower_bound(reference.begin(), reference.end(), key);
      ASSERT_EQ(index, static_cast<unsigned>(it - reference.begin())) << "n " << n << " key " << key;
      ASSERT_EQ(exists, it != reference.end() && *it == key) << "n " << n << " key " << key;
    }
  }
}

TEST(DS_OrderedList, InsertKeepsOrderAndRefusesDuplicates) {
  DS_OrderedList<int, int> list;
  std::mt19937 random(7);
  std::vector<int> reference;
  // 300 draws from 200 possible keys guarantee at least 100 duplicates.
  for (int i = 0; i < 300; ++i) {
    const int key = static_cast<int>(random() % 200);
    const bool present = std::find(reference.begin(), reference.end(), key) != reference.end();
    const std::vector<int> before = Contents(list);
    // With false as the last argument a duplicate is refused by returning the largest unsigned
    // value; with true it is an assertion failure.
    const unsigned index = list.Insert(key, key, false);
    if (present) {
      ASSERT_EQ(index, static_cast<unsigned>(-1));
      ASSERT_EQ(Contents(list), before) << "a refused insertion must leave the list as it was";
    } else {
      reference.insert(std::lower_bound(reference.begin(), reference.end(), key), key);
      ASSERT_EQ(list[index], key);
      ASSERT_EQ(Contents(list), reference);
    }
  }
  // Remove returns the former index.
  while (!reference.empty()) {
    // Picks a key known to be present, since removing an absent one asserts.
    const int key = reference[random() % reference.size()];
    const auto it = std::lower_bound(reference.begin(), reference.end(), key);
    ASSERT_EQ(list.Remove(key), static_cast<unsigned>(it - reference.begin()));
    reference.erase(it);
    ASSERT_EQ(Contents(list), reference);
  }
}

TEST(DS_OrderedList, UnsignedKeysCompareUnsigned) {
  DS_OrderedList<std::uint32_t, std::uint32_t> list;
  // Compared as signed numbers, 0x80000000 and 0xFFFFFFFF would be negative and sort before 1.
  for (std::uint32_t key : {0x80000000u, 1u, 0xFFFFFFFFu, 0x7FFFFFFFu}) list.Insert(key, key, true);
  EXPECT_EQ(list[0], 1u);
  EXPECT_EQ(list[1], 0x7FFFFFFFu);
  EXPECT_EQ(list[2], 0x80000000u);
  EXPECT_EQ(list[3], 0xFFFFFFFFu);
}

// Elements that carry their key, compared by a function of the caller's choosing (the
// peer's address lookup is of this kind).
struct Slot {
  std::string name;
  unsigned index;
};
// The key comes first and the element second: negative means the key belongs before the element,
// zero is a match. Only the name takes part, so slots with equal names are duplicates whatever
// their index.
int CompareNameWithSlot(const std::string& name, const Slot& slot) {
  return name < slot.name ? -1 : name == slot.name ? 0 : 1;
}

TEST(DS_OrderedList, CustomComparisonOverRecords) {
  DS_OrderedList<std::string, Slot, CompareNameWithSlot> list;
  // The returned positions hold only at the time of insertion: carol gets 0, then alice takes 0
  // and pushes her to 1, then bob takes 1.
  EXPECT_EQ(list.Insert("carol", Slot{"carol", 2}, true), 0u);
  EXPECT_EQ(list.Insert("alice", Slot{"alice", 0}, true), 0u);
  EXPECT_EQ(list.Insert("bob", Slot{"bob", 1}, true), 1u);
  EXPECT_EQ(list.Insert("bob", Slot{"bob", 9}, false), static_cast<unsigned>(-1));
  EXPECT_TRUE(list.HasData("alice"));
  EXPECT_FALSE(list.HasData("dave"));
  bool exists;
  // Still 1 and not 9: the refused duplicate did not replace the stored slot.
  EXPECT_EQ(list[list.FindIndex("bob", exists)].index, 1u);
  EXPECT_EQ(list.Remove("alice"), 0u);
  EXPECT_EQ(list[0].name, "bob");
}

TEST(DS_OrderedListDeathTest, DuplicatesAndAbsentRemovalsAreFaults) {
  DS_OrderedList<int, int> list;
  list.Insert(1, 1, true);
  // EXPECT_DEATH runs its statement in a child process, so the list here still holds just the 1
  // for the next check.
  EXPECT_DEATH(list.Insert(1, 1, true), "assertOnDuplicate==false");
  EXPECT_DEATH(list.Remove(2), "objectExists==true.*DS_OrderedList");
}

// ---- DS_Map ----

int compareCalls = 0;
// The counter is shared and not reset here; a test has to zero it just before the queries it
// measures.
int CountingCompare(const int& a, const int& b) {
  ++compareCalls;
  return a < b ? -1 : a == b ? 0 : 1;
}

TEST(DS_Map, SetGetHasAndKeyOrder) {
  DS_Map<int, std::string> map;
  map.Set(30, "thirty");
  map.Set(10, "ten");
  map.Set(20, "twenty");
  map.Set(10, "TEN");  // overwrite
  EXPECT_EQ(map.Size(), 3u);
  EXPECT_EQ(map.Get(10), "TEN");
  EXPECT_EQ(map.Get(20), "twenty");
  EXPECT_TRUE(map.Has(30));
  EXPECT_FALSE(map.Has(40));
  // Positions follow key order, not the order of the Set calls.
  EXPECT_EQ(map.KeyAt(0), 10);
  EXPECT_EQ(map.KeyAt(1), 20);
  EXPECT_EQ(map.KeyAt(2), 30);
  EXPECT_EQ(map.ValueAt(2), "thirty");
  EXPECT_TRUE(map.Delete(20));
  EXPECT_FALSE(map.Delete(20));
  EXPECT_EQ(map.Size(), 2u);
  map.Clear();
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_FALSE(map.Has(10)) << "clearing must invalidate the cache";
}

// The cache holds an index: insertions and deletions before the cached pair shift it, and
// a stale index would answer with the neighbour's value.
TEST(DS_Map, CacheNeverAnswersWithAShiftedIndex) {
  DS_Map<int, int> map;
  for (int k : {10, 20, 30, 40}) map.Set(k, k * 100);
  EXPECT_EQ(map.Get(30), 3000);  // cached
  // 30 moves from index 2 to 3; a stale 2 would answer with 2000, the value of 20.
  map.Set(5, 500);               // shifts every pair up
  EXPECT_EQ(map.Get(30), 3000);
  EXPECT_TRUE(map.Has(20));      // cache on 20
  // 20 moves from index 2 to 1; a stale 2 would answer with 3000, the value of 30.
  EXPECT_TRUE(map.Delete(10));   // shifts 20 down
  EXPECT_EQ(map.Get(20), 2000);
  EXPECT_EQ(map.Get(40), 4000);
  EXPECT_TRUE(map.Delete(5));
  EXPECT_EQ(map.Get(40), 4000);
  const DS_Map<int, int>& view = map;
  EXPECT_EQ(view.Get(30), 3000);
}

TEST(DS_Map, RepeatedQueryIsAnsweredFromTheCacheWithoutSearching) {
  DS_Map<int, int, CountingCompare> map;
  // With 64 pairs a search takes several comparisons, so it cannot be mistaken for the single one
  // of a cache hit.
  for (int k = 0; k < 64; ++k) map.Set(k, -k);
  EXPECT_EQ(map.Get(17), -17);
  compareCalls = 0;
  EXPECT_EQ(map.Get(17), -17);
  EXPECT_TRUE(map.Has(17));
  // Overwriting the cached key goes through the cache too, and the new value must be visible to
  // the next Get.
  map.Set(17, 170);
  EXPECT_EQ(compareCalls, 3) << "one comparison with the cached key per query";
  EXPECT_EQ(map.Get(17), 170);
  compareCalls = 0;
  EXPECT_EQ(map.Get(18), -18);  // a different key searches
  // The comparison with the cached 17 fails, and the search that follows adds more.
  EXPECT_GT(compareCalls, 2);
}

TEST(DS_Map, OwnerReleasesPointerValuesThroughValueAt) {
  DS_Map<std::uint32_t, std::string*> map;
  map.Set(0, new std::string("language zero"));
  map.Set(7, new std::string("language seven"));
  EXPECT_EQ(*map.Get(7), "language seven");
  // The map holds bare pointers and does not delete them, so the owner must do this before Clear
  // drops them.
  for (unsigned i = 0; i < map.Size(); ++i) delete map.ValueAt(i);
  map.Clear();  // ASan reports a leak if the walk above missed a value
}

TEST(DS_MapDeathTest, GetOfAnAbsentKeyAsserts) {
  DS_Map<int, int> map;
  map.Set(1, 1);
  // Get has no answer for an absent key, so callers that are unsure have to ask Has first.
  EXPECT_DEATH(map.Get(2), "\"objectExists\".*DS_Map");
}

}  // namespace
}  // namespace qv
