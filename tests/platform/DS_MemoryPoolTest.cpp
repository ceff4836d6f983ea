#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/DS_MemoryPool.h"
#include "platform/MemoryHooks.h"

namespace qv {
namespace {

struct Record64 {  // the size of a message record on this system's 64-bit builds
  std::uint64_t words[8];
};
struct Record60 {
  std::uint32_t words[15];
};
struct Bytes5 {
  char bytes[5];
};
struct alignas(16) Wide32 {
  unsigned char bytes[32];
};

template <class T>
constexpr std::size_t FormulaSlotSize() {
  const std::size_t raw = sizeof(T) + sizeof(void*);
  return (raw + alignof(T) - 1) / alignof(T) * alignof(T);
}

TEST(DS_MemoryPool, SlotSizeAndSlotsPerPageFollowTheFormula) {
  EXPECT_EQ(DS_MemoryPool<Record64>::SLOT_SIZE, 72u);
  EXPECT_EQ(DS_MemoryPool<Record64>().SlotsPerPage(), 227u);  // 16384 / 72
  EXPECT_EQ(DS_MemoryPool<Record60>::SLOT_SIZE, 68u);           // not padded to the pointer's alignment
  EXPECT_EQ(DS_MemoryPool<Record60>().SlotsPerPage(), 240u);
  EXPECT_EQ(DS_MemoryPool<Bytes5>::SLOT_SIZE, 13u);
  EXPECT_EQ(DS_MemoryPool<Bytes5>().SlotsPerPage(), 1260u);
  EXPECT_EQ(DS_MemoryPool<Wide32>::SLOT_SIZE, 48u);
  EXPECT_EQ(DS_MemoryPool<Wide32>(1000).SlotsPerPage(), 20u);
  EXPECT_EQ(DS_MemoryPool<Record60>::SLOT_SIZE, FormulaSlotSize<Record60>());
}

// Counts the blocks that go through the allocation hooks, by size, and can make them fail.
class DS_MemoryPoolHooked : public ::testing::Test {
 protected:
  static std::map<void*, std::size_t>& Live() {
    static std::map<void*, std::size_t> live;
    return live;
  }
  static inline int failAfter = -1;  // allocations left before they start failing; -1 never
  static void* Allocate(std::size_t size) {
    if (failAfter == 0) return nullptr;
    if (failAfter > 0) --failAfter;
    void* block = std::malloc(size);
    Live()[block] = size;
    return block;
  }
  static void* Reallocate(void* block, std::size_t size) {
    Live().erase(block);
    void* fresh = std::realloc(block, size);
    Live()[fresh] = size;
    return fresh;
  }
  static void Release(void* block) {
    if (block == nullptr) return;
    EXPECT_EQ(Live().erase(block), 1u) << "released a block the hooks never gave";
    std::free(block);
  }
  static int LiveBlocksOfSize(std::size_t size) {
    return static_cast<int>(std::count_if(Live().begin(), Live().end(), [size](const auto& e) { return e.second == size; }));
  }
  void SetUp() override {
    Live().clear();
    failAfter = -1;
    SetAllocationFunctions(Allocate, Reallocate, Release);
  }
  void TearDown() override {
    SetAllocationFunctions(nullptr, nullptr, nullptr);
    EXPECT_TRUE(Live().empty()) << Live().size() << " blocks still live";
  }
};

TEST_F(DS_MemoryPoolHooked, TwoHundredTwentyEightRecordsUseTwoPagesAndKeepThem) {
  {
    DS_MemoryPool<Record64> pool;
    std::vector<Record64*> slots;
    for (int i = 0; i < 228; ++i) {
      Record64* slot = pool.Allocate();
      ASSERT_NE(slot, nullptr);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(slot) % alignof(Record64), 0u);
      std::memset(slot, i & 0xFF, sizeof *slot);  // slots must not overlap each other or a back-pointer
      slots.push_back(slot);
    }
    EXPECT_EQ(LiveBlocksOfSize(16384), 2);
    EXPECT_EQ(pool.UnavailablePagesSize(), 1);
    EXPECT_EQ(pool.AvailablePagesSize(), 1);
    EXPECT_EQ(std::set<Record64*>(slots.begin(), slots.end()).size(), 228u);
    for (int i = 0; i < 228; ++i) {
      for (std::uint64_t w : slots[i]->words) ASSERT_EQ(w & 0xFF, static_cast<std::uint64_t>(i & 0xFF));
    }
    for (Record64* slot : slots) pool.Release(slot);
    EXPECT_EQ(LiveBlocksOfSize(16384), 2) << "fewer than four available pages: both are kept";
    EXPECT_EQ(pool.AvailablePagesSize(), 2);
    EXPECT_EQ(pool.UnavailablePagesSize(), 0);
    // A later burst reuses them without asking for memory.
    const std::size_t blocksBefore = Live().size();
    for (int i = 0; i < 228; ++i) slots[i] = pool.Allocate();
    EXPECT_EQ(Live().size(), blocksBefore);
    for (Record64* slot : slots) pool.Release(slot);
  }  // the destructor frees everything (TearDown checks)
}

TEST_F(DS_MemoryPoolHooked, MostRecentlyReleasedSlotComesFirst) {
  DS_MemoryPool<Record60> pool;
  Record60* a = pool.Allocate();
  Record60* b = pool.Allocate();
  Record60* c = pool.Allocate();
  pool.Release(a);
  pool.Release(c);
  EXPECT_EQ(pool.Allocate(), c);
  EXPECT_EQ(pool.Allocate(), a);
  pool.Release(b);
  pool.Clear();
  EXPECT_EQ(pool.AvailablePagesSize(), 0);
  EXPECT_EQ(Live().size(), 0u);
}

// Pages of four slots: twenty slots fill five pages.
class DS_MemoryPoolSmallPages : public DS_MemoryPoolHooked {
 protected:
  static constexpr unsigned PAGE = 4 * DS_MemoryPool<Record64>::SLOT_SIZE;
  void SetUp() override {
    DS_MemoryPoolHooked::SetUp();
    pool = new DS_MemoryPool<Record64>(PAGE);
    for (int i = 0; i < 20; ++i) slots.push_back(pool->Allocate());
  }
  void TearDown() override {
    delete pool;
    DS_MemoryPoolHooked::TearDown();
  }
  DS_MemoryPool<Record64>* pool = nullptr;
  std::vector<Record64*> slots;
};

TEST_F(DS_MemoryPoolSmallPages, FreePageReturnsToTheSystemOnlyWithFourAvailablePages) {
  ASSERT_EQ(pool->SlotsPerPage(), 4u);
  ASSERT_EQ(pool->UnavailablePagesSize(), 5);
  ASSERT_EQ(pool->AvailablePagesSize(), 0);
  ASSERT_EQ(LiveBlocksOfSize(PAGE), 5);
  // One slot back on each of pages 0..3: four available pages, all partly used.
  for (int page = 0; page < 4; ++page) pool->Release(slots[page * 4]);
  EXPECT_EQ(pool->AvailablePagesSize(), 4);
  EXPECT_EQ(pool->UnavailablePagesSize(), 1);
  // Empty page 0 entirely: four available pages, so it goes.
  for (int i = 1; i < 4; ++i) pool->Release(slots[i]);
  EXPECT_EQ(pool->AvailablePagesSize(), 3);
  EXPECT_EQ(LiveBlocksOfSize(PAGE), 4);
  // Empty page 1: only three available pages now, so it stays.
  for (int i = 5; i < 8; ++i) pool->Release(slots[i]);
  EXPECT_EQ(pool->AvailablePagesSize(), 3);
  EXPECT_EQ(LiveBlocksOfSize(PAGE), 4);
  // Page 4 gets a free slot (four available), then page 2 empties: it goes.
  pool->Release(slots[16]);
  EXPECT_EQ(pool->AvailablePagesSize(), 4);
  for (int i = 9; i < 12; ++i) pool->Release(slots[i]);
  EXPECT_EQ(pool->AvailablePagesSize(), 3);
  EXPECT_EQ(LiveBlocksOfSize(PAGE), 3);
  // The rest: pages 1, 3 and 4 stay (never four available again).
  for (int i : {13, 14, 15, 17, 18, 19}) pool->Release(slots[i]);
  EXPECT_EQ(pool->AvailablePagesSize(), 3);
  EXPECT_EQ(pool->UnavailablePagesSize(), 0);
  EXPECT_EQ(LiveBlocksOfSize(PAGE), 3);
}

TEST_F(DS_MemoryPoolSmallPages, RefilledPagesLeaveAndRejoinTheRings) {
  // Free one slot on pages 4, 2 and 0 (in that order), then take them again: the first
  // available page (4) is served first and, once full, leaves for the unavailable ring.
  pool->Release(slots[19]);
  pool->Release(slots[9]);
  pool->Release(slots[1]);
  EXPECT_EQ(pool->AvailablePagesSize(), 3);
  EXPECT_EQ(pool->UnavailablePagesSize(), 2);
  EXPECT_EQ(pool->Allocate(), slots[19]);
  EXPECT_EQ(pool->Allocate(), slots[9]);
  EXPECT_EQ(pool->Allocate(), slots[1]);
  EXPECT_EQ(pool->AvailablePagesSize(), 0);
  EXPECT_EQ(pool->UnavailablePagesSize(), 5);
  // A full pool takes a sixth page.
  Record64* extra = pool->Allocate();
  EXPECT_EQ(LiveBlocksOfSize(PAGE), 6);
  EXPECT_EQ(pool->AvailablePagesSize(), 1);
  pool->Release(extra);
  for (Record64* slot : slots) pool->Release(slot);
  EXPECT_EQ(pool->AvailablePagesSize(), 3);
  EXPECT_EQ(LiveBlocksOfSize(PAGE), 3);
}

TEST_F(DS_MemoryPoolHooked, AllocationFailureReturnsNullAndLeaksNothing) {
  DS_MemoryPool<Record64> pool;
  for (int fail = 0; fail < 3; ++fail) {  // the page record, its stack, its block
    failAfter = fail;
    EXPECT_EQ(pool.Allocate(), nullptr) << "failing allocation " << fail;
    EXPECT_EQ(pool.AvailablePagesSize(), 0);
    EXPECT_TRUE(Live().empty());
  }
  failAfter = -1;
  Record64* slot = pool.Allocate();
  ASSERT_NE(slot, nullptr);
  failAfter = 0;  // a page with room needs no memory
  Record64* second = pool.Allocate();
  EXPECT_NE(second, nullptr);
  failAfter = -1;
  pool.Release(slot);
  pool.Release(second);
}

TEST(DS_MemoryPoolDeathTest, PagesOfOneSlotAreRefused) {
  DS_MemoryPool<Record64> pool(100);  // room for one 72-byte slot
  EXPECT_DEATH(pool.Allocate(), "availablePages->availableStackSize>1");
}

}  // namespace
}  // namespace qv
