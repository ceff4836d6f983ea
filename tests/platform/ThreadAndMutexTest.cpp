/*
 * Checks the platform layer's threads, re-entrant mutex, replaceable memory functions and
 * assertion report. The memory hooks are process-wide state, so each test that replaces them
 * passes null afterwards to bring the defaults back for later tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "platform/Assert.h"
#include "platform/Clock.h"
#include "platform/MemoryHooks.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"

namespace qv {
namespace {

struct Counter {
  Mutex mutex;
  long value = 0;
  std::atomic<int> finished{0};
};

void AddMany(void* raw) {
  auto* counter = static_cast<Counter*>(raw);
  for (int i = 0; i < 20000; ++i) {
    // Both locks are released at the end of each pass, inner first, so the other thread can get in
    // between passes. A mutex that is not re-entrant would block on the second lock.
    MutexLock outer(counter->mutex);
    MutexLock inner(counter->mutex);  // re-entrant: the holder may lock again
    ++counter->value;
  }
  // Comes after the last unlock and is the thread's final use of the counter. The release pairs
  // with the acquire load in the test's waiting loop.
  counter->finished.fetch_add(1, std::memory_order_release);
}

TEST(Threaded, DetachedThreadsRunTheirEntryUnderOneMutex) {
  Counter counter;
  ASSERT_EQ(StartDetachedThread(&AddMany, &counter), 0);
  ASSERT_EQ(StartDetachedThread(&AddMany, &counter), 0);
  const TimeMs start = MonotonicMilliseconds();
  while (counter.finished.load(std::memory_order_acquire) < 2) {
    ASSERT_LT(MonotonicMilliseconds() - start, 60000u) << "threads did not finish";
    SleepMilliseconds(1);
  }
  MutexLock lock(counter.mutex);
  // Two threads with 20000 passes each; value is a plain long, so increments outside the mutex
  // could get lost.
  EXPECT_EQ(counter.value, 40000);
}

struct CountingHeap {
  static inline int allocations = 0, releases = 0;
  static void* Allocate(std::size_t n) { ++allocations; return std::malloc(n); }
  static void* Reallocate(void* p, std::size_t n) { return std::realloc(p, n); }
  static void Release(void* p) { ++releases; std::free(p); }
};

TEST(MemoryHooks, SlotsCanBeReplacedAndRestored) {
  SetAllocationFunctions(&CountingHeap::Allocate, &CountingHeap::Reallocate, &CountingHeap::Release);
  void* block = AllocateBlock(10);
  ReleaseBlock(block);
  ReleaseBlock(nullptr);  // ignored, not counted
  SetAllocationFunctions(nullptr, nullptr, nullptr);
  EXPECT_EQ(CountingHeap::allocations, 1);
  EXPECT_EQ(CountingHeap::releases, 1);
  block = AllocateBlock(10);  // defaults again
  ReleaseBlock(block);
  EXPECT_EQ(CountingHeap::allocations, 1);
}

TEST(MemoryHooks, OutOfMemoryNotificationReachesReplacement) {
  // These are static because a lambda converts to a plain function pointer only if it captures
  // nothing.
  static const char* seenFile = nullptr;
  static int seenLine = 0;
  SetOutOfMemoryFunction([](const char* file, int line) { seenFile = file; seenLine = line; });
  NotifyOutOfMemory("Somewhere", 42);
  SetOutOfMemoryFunction(nullptr);
  NotifyOutOfMemory("Elsewhere", 7);  // default does nothing
  EXPECT_STREQ(seenFile, "Somewhere");
  EXPECT_EQ(seenLine, 42);
}

TEST(AssertDeathTest, ReportsConditionSourceAndLine) {
  // The statement runs in a child process whose error output must match the pattern. The plus sign
  // is escaped because it is an operator in regular expressions, and the line number is left open
  // so that edits above do not break the test.
  EXPECT_DEATH(QV_ASSERT(1 + 1 == 3), "Assertion \"1 \\+ 1 == 3\" failed in ThreadAndMutexTest line [0-9]+");
}

}  // namespace
}  // namespace qv
