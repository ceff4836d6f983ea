/*
 * Drives a B+ tree map through insertion, lookup, deletion and clearing, checking results as well
 * as page layout. The layout tests read pages directly, through the root and the linked chain of
 * leaves, to tell a rotation between siblings from a split. The randomised tests apply each
 * operation to the tree and to a std::map, then validate the whole tree, so a fault shows at the
 * step that caused it. The last test replaces the shared allocation hooks to make page allocation
 * fail, and has to put them back once its tree is gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/DS_BPlusTree.h"
#include "platform/MemoryHooks.h"

namespace qv {
namespace {

struct Record {  // stands in for the reliability layer's message record
  std::uint32_t number;
};
using ResendTree = DS_BPlusTree<std::uint32_t, Record*>;

// Follows the leaf links instead of descending from the root, so comparing the result with a
// sorted sequence checks the chain as well as the keys.
template <class Tree>
std::vector<std::uint32_t> ChainKeys(const Tree& tree) {
  std::vector<std::uint32_t> keys;
  for (auto leaf = tree.FirstLeaf(); leaf != nullptr; leaf = leaf->next)
    for (int i = 0; i < leaf->size; ++i) keys.push_back(static_cast<std::uint32_t>(leaf->keys[i]));
  return keys;
}

// Sizes in chain order show how room was made: a rotation keeps the number of leaves, a split adds
// one.
template <class Tree>
std::vector<int> LeafSizes(const Tree& tree) {
  std::vector<int> sizes;
  for (auto leaf = tree.FirstLeaf(); leaf != nullptr; leaf = leaf->next) sizes.push_back(leaf->size);
  return sizes;
}

TEST(DS_BPlusTree, ThirtyThreeKeysInOrderGiveARootOverLeavesOfSixteenAndSeventeen) {
  ResendTree tree;
  // Sized to 34 so that a record's index equals its key, with element 0 unused. The tree stores
  // pointers into this vector, so it must not be resized while the tree is in use.
  std::vector<Record> records(34);
  for (std::uint32_t k = 1; k <= 33; ++k) {
    records[k].number = k;
    ASSERT_TRUE(tree.Insert(k, &records[k]));
  }
  ASSERT_TRUE(tree.ValidateForTesting());
  const auto* root = tree.Root();
  ASSERT_FALSE(root->isLeaf);
  ASSERT_EQ(root->size, 1);
  // The 33rd insertion finds the single leaf full at 32 and splits it into 1..16 and 17..33. The
  // separator is the first key of the right leaf and stays in that leaf as well, which is why the
  // chain still yields 33 keys.
  EXPECT_EQ(root->keys[0], 17u);
  EXPECT_EQ(root->children[0], tree.FirstLeaf());
  EXPECT_EQ(LeafSizes(tree), (std::vector<int>{16, 17}));
  EXPECT_EQ(tree.FirstLeaf()->next->previous, tree.FirstLeaf());
  std::vector<std::uint32_t> expected(33);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(ChainKeys(tree), expected);
  Record* found = nullptr;
  EXPECT_TRUE(tree.Get(33, found));
  EXPECT_EQ(found->number, 33u);
}

TEST(DS_BPlusTree, DeletingTheOnlyKeyEmptiesTheTreeAndAnInsertStartsAgain) {
  ResendTree tree;
  Record a{5}, b{6};
  Record* out = nullptr;
  EXPECT_FALSE(tree.Delete(5, out)) << "empty tree";
  ASSERT_TRUE(tree.Insert(5, &a));
  EXPECT_FALSE(tree.Delete(4, out));
  ASSERT_TRUE(tree.Delete(5, out));
  EXPECT_EQ(out, &a);
  EXPECT_TRUE(tree.IsEmpty());
  // An empty tree keeps no empty leaf as its root: both entry points are null, so code that walks
  // the tree must test for that first.
  EXPECT_EQ(tree.Root(), nullptr);
  EXPECT_EQ(tree.FirstLeaf(), nullptr);
  EXPECT_TRUE(tree.ValidateForTesting());
  ASSERT_TRUE(tree.Insert(6, &b));
  ASSERT_NE(tree.Root(), nullptr);
  EXPECT_TRUE(tree.Root()->isLeaf);
  EXPECT_EQ(tree.Root(), tree.FirstLeaf());
  EXPECT_EQ(tree.Size(), 1u);
}

// Leaves [1..16] and [17..33] under one separator; fill the right one to 32 keys.
class DS_BPlusTreeTwoLeaves : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ascending keys go to the right leaf after the split at 33, so 34..48 bring it from 17 to 32
    // while the left one stays at 16. Values are ten times the key, which lets a test notice an
    // overwritten value.
    for (std::uint32_t k = 1; k <= 48; ++k) ASSERT_TRUE(tree.Insert(k, k * 10));
    // A fatal failure here keeps the test body from running, so the tests below can rely on this
    // exact layout.
    ASSERT_EQ(LeafSizes(tree), (std::vector<int>{16, 32}));
  }
  DS_BPlusTree<std::uint32_t, std::uint32_t> tree;
};

TEST_F(DS_BPlusTreeTwoLeaves, FullLeafPassesItsFirstPairToTheLeftSibling) {
  // Key 49 belongs in the full right leaf. Its first key, 17, moves left, the leaf then holds
  // 18..49, and the separator must follow to 18 or a lookup of 17 would go to the wrong leaf.
  ASSERT_TRUE(tree.Insert(49, 490));
  EXPECT_EQ(LeafSizes(tree), (std::vector<int>{17, 32})) << "rotation, not a split";
  EXPECT_EQ(tree.Root()->size, 1);
  EXPECT_EQ(tree.Root()->keys[0], 18u);
  EXPECT_TRUE(tree.ValidateForTesting());
}

TEST_F(DS_BPlusTreeTwoLeaves, DuplicateIntoAFullLeafChangesNothing) {
  // The duplicate has to be noticed before room is made. Rotating first would leave sizes 17 and
  // 32 and move the separator, although nothing was inserted.
  EXPECT_FALSE(tree.Insert(40, 0));
  EXPECT_FALSE(tree.Insert(17, 0));  // a separator key too
  EXPECT_FALSE(tree.Insert(1, 0));
  EXPECT_EQ(LeafSizes(tree), (std::vector<int>{16, 32}));
  EXPECT_EQ(tree.Root()->keys[0], 17u);
  std::uint32_t value = 0;
  EXPECT_TRUE(tree.Get(40, value));
  EXPECT_EQ(value, 400u) << "the value of a present key is not overwritten";
}

TEST_F(DS_BPlusTreeTwoLeaves, BothSiblingsFullSplits) {
  for (std::uint32_t k = 49; k <= 64; ++k) ASSERT_TRUE(tree.Insert(k, k));  // rotations fill the left leaf
  // Sixteen rotations have moved 17..32 to the left, so the leaves now hold 1..32 and 33..64 and
  // neither can take a pair from the other.
  ASSERT_EQ(LeafSizes(tree), (std::vector<int>{32, 32}));
  ASSERT_TRUE(tree.Insert(65, 65));
  // Only the right leaf is split, into 33..48 and 49..64, and 65 joins the upper half.
  EXPECT_EQ(LeafSizes(tree), (std::vector<int>{32, 16, 17}));
  EXPECT_EQ(tree.Root()->size, 2);
  EXPECT_TRUE(tree.ValidateForTesting());
}

// Leaves [2..32 even] and [34..66 even]; odd keys below 33 fill the left leaf.
TEST(DS_BPlusTree, FullLeafPassesAPairToTheRightSibling) {
  DS_BPlusTree<std::uint32_t, std::uint32_t> tree;
  for (std::uint32_t k = 2; k <= 66; k += 2) ASSERT_TRUE(tree.Insert(k, k));
  // The 33 even keys split just as consecutive ones do: 2..32 on the left, 34..66 on the right,
  // with 34 as separator.
  ASSERT_EQ(LeafSizes(tree), (std::vector<int>{16, 17}));
  for (std::uint32_t k = 1; k <= 31; k += 2) ASSERT_TRUE(tree.Insert(k, k));
  ASSERT_EQ(LeafSizes(tree), (std::vector<int>{32, 17}));
  // Larger than every key of the full leaf: the new pair itself goes to the right sibling.
  ASSERT_TRUE(tree.Insert(33, 33));
  EXPECT_EQ(LeafSizes(tree), (std::vector<int>{32, 18}));
  // 33 is below the old separator 34, so the search ends at the full left leaf; once the pair sits
  // on the right, the separator has to drop to 33.
  EXPECT_EQ(tree.Root()->keys[0], 33u);
  EXPECT_EQ(tree.FirstLeaf()->keys[31], 32u);
  // Smaller: the leaf's last pair moves over.
  ASSERT_TRUE(tree.Insert(0, 0));
  EXPECT_EQ(LeafSizes(tree), (std::vector<int>{32, 19}));
  // Key 32 has moved over to make room for 0, so the left leaf holds 0..31 and the separator falls
  // again, to 32.
  EXPECT_EQ(tree.Root()->keys[0], 32u);
  EXPECT_EQ(tree.FirstLeaf()->keys[0], 0u);
  EXPECT_TRUE(tree.ValidateForTesting());
}

// Runs a script of insertions and deletions against std::map, validating the whole tree
// after every step.
template <class Tree>
void RunAgainstModel(Tree& tree, std::map<std::uint32_t, std::uint32_t>& model, std::uint32_t key, bool insert,
                     const char* where) {
  if (insert) {
    // The value is derived from the key, so a pair whose value got mixed up with another's is
    // noticed on deletion. emplace yields false for a key already present, and the tree must
    // refuse it likewise.
    const bool fresh = model.emplace(key, key ^ 0x5A5A5A5Au).second;
    ASSERT_EQ(tree.Insert(key, key ^ 0x5A5A5A5Au), fresh) << where << " insert " << key;
  } else {
    std::uint32_t value = 0;
    const auto it = model.find(key);
    ASSERT_EQ(tree.Delete(key, value), it != model.end()) << where << " delete " << key;
    if (it != model.end()) {
      // The value must be compared before the erase, which invalidates the iterator.
      ASSERT_EQ(value, it->second) << where;
      model.erase(it);
    }
  }
  ASSERT_TRUE(tree.ValidateForTesting()) << where << (insert ? " after inserting " : " after deleting ") << key;
  ASSERT_EQ(tree.Size(), model.size()) << where;
  ASSERT_EQ(tree.IsEmpty(), model.empty()) << where;
}

enum class InsertOrder { ASCENDING, DESCENDING, SHUFFLED };

// Counts levels along the leftmost path only, which suffices because the leaves of a B+ tree all
// lie at the same depth. An empty tree gives 0.
template <class Tree>
int Depth(const Tree& tree) {
  int depth = 0;
  for (auto page = tree.Root(); page != nullptr; page = page->isLeaf ? nullptr : page->children[0]) ++depth;
  return depth;
}

// Inserts 1..n in the given order and deletes them all in a random order; the tree must
// have grown to at least minimumDepth levels on the way.
template <class Tree>
void InsertAllThenDeleteAll(std::uint32_t n, InsertOrder order, std::uint32_t seed, int minimumDepth = 2) {
  // One generator serves both shuffles, so the seed in a failure message is enough to repeat the
  // insertion and deletion orders.
  std::mt19937 random(seed);
  std::vector<std::uint32_t> keys(n);
  std::iota(keys.begin(), keys.end(), 1u);
  if (order == InsertOrder::DESCENDING) std::reverse(keys.begin(), keys.end());
  if (order == InsertOrder::SHUFFLED) std::shuffle(keys.begin(), keys.end(), random);
  Tree tree;
  std::map<std::uint32_t, std::uint32_t> model;
  const std::string where = "seed " + std::to_string(seed);
  for (std::uint32_t k : keys) {
    RunAgainstModel(tree, model, k, true, where.c_str());
    // A failed ASSERT returns only from the helper it stands in, so the caller has to stop by
    // itself or it would go on with a broken tree.
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::vector<std::uint32_t> expected(n);
  std::iota(expected.begin(), expected.end(), 1u);
  ASSERT_EQ(ChainKeys(tree), expected);
  // Guards the test itself: a tree that stayed too shallow would not exercise the inner pages.
  ASSERT_GE(Depth(tree), minimumDepth) << where;
  std::shuffle(keys.begin(), keys.end(), random);
  for (std::uint32_t k : keys) {
    RunAgainstModel(tree, model, k, false, where.c_str());
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_TRUE(tree.IsEmpty());
  ASSERT_EQ(tree.Root(), nullptr);
  ASSERT_EQ(tree.FirstLeaf(), nullptr);
}

TEST(DS_BPlusTree, ThousandKeysInOrderDeletedInRandomOrders) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    InsertAllThenDeleteAll<DS_BPlusTree<std::uint32_t, std::uint32_t>>(1000, InsertOrder::ASCENDING, seed);
    if (HasFatalFailure()) return;
  }
}

TEST(DS_BPlusTree, ThousandKeysInRandomOrdersDeletedInRandomOrders) {
  for (std::uint32_t seed = 100; seed < 112; ++seed) {
    InsertAllThenDeleteAll<DS_BPlusTree<std::uint32_t, std::uint32_t>>(1000, InsertOrder::SHUFFLED, seed);
    if (HasFatalFailure()) return;
  }
  InsertAllThenDeleteAll<DS_BPlusTree<std::uint32_t, std::uint32_t>>(1000, InsertOrder::DESCENDING, 7);
}

// Three and more levels: inner pages borrow, rotate through their parent and merge.
TEST(DS_BPlusTree, DeepTreesOfOrderFour) {
  for (std::uint32_t seed = 200; seed < 220; ++seed) {
    // The seed also selects the order: 200 leaves remainder 2 and shuffles, 201 ascends, 202
    // descends, and so on. Small pages make 600 keys reach at least five levels.
    InsertAllThenDeleteAll<DS_BPlusTree<std::uint32_t, std::uint32_t, 4>>(600, seed % 3 == 0 ? InsertOrder::ASCENDING
                                                                           : seed % 3 == 1 ? InsertOrder::DESCENDING
                                                                                           : InsertOrder::SHUFFLED,
                                                                         seed, 5);
    if (HasFatalFailure()) return;
  }
}

TEST(DS_BPlusTree, ThreeLevelsOfOrderThirtyTwo) {
  // A root over full leaves of 32 holds only about a thousand keys, so 3000 force a third level.
  InsertAllThenDeleteAll<DS_BPlusTree<std::uint32_t, std::uint32_t>>(3000, InsertOrder::SHUFFLED, 31, 3);
}

// The reliability layer's pattern: numbers sent in order, acknowledged mostly in order with
// gaps, interleaved with new sends; duplicates and unknown numbers refused.
TEST(DS_BPlusTree, InterleavedSendsAndAcknowledgements) {
  std::mt19937 random(99);
  DS_BPlusTree<std::uint32_t, std::uint32_t> tree;
  std::map<std::uint32_t, std::uint32_t> model;
  std::uint32_t nextNumber = 0;
  for (int step = 0; step < 6000; ++step) {
    const unsigned choice = random() % 100;
    if (choice < 50) {
      RunAgainstModel(tree, model, nextNumber++, true, "send");
    } else if (choice < 90) {
      const std::uint32_t back = static_cast<std::uint32_t>(random() % 400);
      // Acknowledges a number up to 399 behind the newest: with 500 sent, back 0 gives 499 and
      // back 399 gives 100. The test on nextNumber avoids unsigned wraparound early on. The number
      // may already be gone, in which case tree and model must both refuse.
      RunAgainstModel(tree, model, nextNumber > back ? nextNumber - 1 - back : 0, false, "acknowledge");
    } else {
      // The range includes nextNumber itself, which also avoids a remainder by zero at the start.
      // The key may therefore be present, already deleted or not yet sent; the model decides which
      // answer is right.
      RunAgainstModel(tree, model, static_cast<std::uint32_t>(random() % (nextNumber + 1)), true, "duplicate");
    }
    if (HasFatalFailure()) return;
  }
}

TEST(DS_BPlusTree, ClearReleasesEverythingAndTheTreeIsUsableAgain) {
  DS_BPlusTree<std::uint32_t, std::uint32_t> tree;
  // 7 and 5003 share no factor, so the 5000 keys are distinct but arrive scattered over the range.
  for (std::uint32_t k = 0; k < 5000; ++k) ASSERT_TRUE(tree.Insert(k * 7 % 5003, k));
  tree.Clear();
  EXPECT_TRUE(tree.IsEmpty());
  EXPECT_EQ(tree.FirstLeaf(), nullptr);
  EXPECT_EQ(tree.Size(), 0u);
  EXPECT_TRUE(tree.ValidateForTesting());
  for (std::uint32_t k = 0; k < 100; ++k) ASSERT_TRUE(tree.Insert(k, k));
  EXPECT_EQ(tree.Size(), 100u);
  EXPECT_TRUE(tree.ValidateForTesting());
}  // ASan's leak check covers the pages of both lives

// ---- running out of memory ----

int blocksLeft = -1;  // allocations that may still succeed; -1 without limit
int outOfMemoryCalls = 0;
// A positive budget is counted down per block, and at 0 each request fails until the test sets a
// new budget. A negative one is left untouched and never refuses.
void* LimitedAllocate(std::size_t size) {
  if (blocksLeft == 0) return nullptr;
  if (blocksLeft > 0) --blocksLeft;
  return std::malloc(size);
}
// Only counts and returns, so control goes back to the insertion, which can then report failure.
void CountOutOfMemory(const char*, int) { ++outOfMemoryCalls; }

TEST(DS_BPlusTree, InsertionRefusedWhenNoPageCanBeHadLeavesTheTreeIntact) {
  SetAllocationFunctions(LimitedAllocate, nullptr, nullptr);
  SetOutOfMemoryFunction(CountOutOfMemory);
  {
    // The inner scope destroys the tree before the hooks are switched back below.
    DS_BPlusTree<std::uint32_t, std::uint32_t> tree;
    std::map<std::uint32_t, std::uint32_t> model;
    blocksLeft = 3;  // one pool page (record, stack, block)
    std::uint32_t k = 0;
    std::mt19937 random(5);
    while (true) {
      const std::uint32_t key = static_cast<std::uint32_t>(random());
      // Insert also returns false for a duplicate, so a repeated random key must be skipped here
      // or it would pass for exhausted memory.
      if (model.count(key)) continue;
      if (!tree.Insert(key, k)) break;
      model[key] = k++;
      ASSERT_LT(k, 100000u) << "the pool never ran dry";
    }
    EXPECT_EQ(outOfMemoryCalls, 1);
    EXPECT_TRUE(tree.ValidateForTesting());
    EXPECT_EQ(tree.Size(), model.size());
    // The refused insertion needed a page that could not be had; pairs stored earlier must still
    // be reachable with their values.
    for (const auto& [key, value] : model) {
      std::uint32_t found = 0;
      ASSERT_TRUE(tree.Get(key, found));
      ASSERT_EQ(found, value);
    }
    blocksLeft = -1;  // memory again: the tree carries on
    for (int i = 0; i < 2000; ++i) {
      const std::uint32_t key = static_cast<std::uint32_t>(random());
      ASSERT_EQ(tree.Insert(key, 0), model.emplace(key, 0).second);
    }
    EXPECT_TRUE(tree.ValidateForTesting());
    EXPECT_EQ(tree.Size(), model.size());
  }
  SetAllocationFunctions(nullptr, nullptr, nullptr);
  SetOutOfMemoryFunction(nullptr);
}

}  // namespace
}  // namespace qv
