// PatchWorker: jobs run on the worker thread in order, results come back one at a time in
// the same order, IsBusy covers every stage, and stopping leaves unstarted jobs to be
// released. Runs under ThreadSanitizer (suite name).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AutopatcherTestSupport.h"
#include "autopatcher/PatchWorker.h"

namespace qv {
namespace {

using aptest::BlockCounter;
using aptest::Eventually;

std::atomic<int> runOrder{0};                   // next order stamp
std::atomic<bool> releaseBlocked{false};        // lets BlockUntilReleased return
std::atomic<bool> blockedJobStarted{false};     // set by the blocking functions when they begin
std::atomic<PatchWorker*> workerUnderTest{nullptr};
std::mutex keptLock;
std::vector<PatchJob*> kept;                    // jobs KeepJob held back

// A job carrying a data block (so that a leak would show) and its position.
PatchJob* NewJob(std::uint32_t index) {
  OnFileStruct file;
  std::memset(&file, 0, sizeof file);
  file.indexInSet = index;
  file.data = static_cast<unsigned char*>(AllocateBlock(16));
  file.dataLength = 16;
  PatchJob* job = CreatePatchJob(file, "dir/");
  job->newLength = 0xFFFFFFFFu;  // "never ran"
  return job;
}

PatchJob* Stamp(PatchJob* job, bool* returnOutput, void*) {
  job->newLength = static_cast<std::uint32_t>(runOrder.fetch_add(1));
  *returnOutput = true;
  return job;
}
PatchJob* BlockUntilReleased(PatchJob* job, bool* returnOutput, void* data) {
  blockedJobStarted = true;
  while (!releaseBlocked.load()) std::this_thread::yield();
  return Stamp(job, returnOutput, data);
}
PatchJob* BlockUntilStopped(PatchJob* job, bool* returnOutput, void* data) {
  blockedJobStarted = true;
  while (workerUnderTest.load()->IsRunning()) std::this_thread::yield();
  return Stamp(job, returnOutput, data);
}
std::atomic<bool> laterJobDone{false};  // set by FinishFirst as it returns
std::atomic<int> patchesRunning{0};     // waiting inside ProducePatch now
std::atomic<int> patchesStarted{0};     // entered ProduceNow so far
PatchJob* WaitForTheLaterJob(PatchJob* job, bool* returnOutput, void* data) {
  blockedJobStarted = true;
  while (!laterJobDone.load() || !releaseBlocked.load()) std::this_thread::yield();
  return Stamp(job, returnOutput, data);
}
PatchJob* FinishFirst(PatchJob* job, bool* returnOutput, void* data) {
  Stamp(job, returnOutput, data);
  laterJobDone = true;
  return job;
}
PatchJob* KeepJob(PatchJob* job, bool* returnOutput, void*) {
  (void)returnOutput;  // left unset: the job is not a result
  std::lock_guard<std::mutex> hold(keptLock);
  kept.push_back(job);
  return nullptr;
}

class PatchWorkerThreadedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BlockCounter::Install();
    runOrder = 0;
    releaseBlocked = false;
    blockedJobStarted = false;
    laterJobDone = false;
    patchesRunning = 0;
    patchesStarted = 0;
  }
  void TearDown() override {
    releaseBlocked = true;  // a case that failed half-way must not leave a thread held for ever
    worker.reset();
    EXPECT_EQ(BlockCounter::Live().load(), 0) << "job blocks left allocated";
    BlockCounter::Uninstall();
    EXPECT_TRUE(Eventually([] { return PatchWorker::LiveThreads() == 0; })) << "a worker thread is left";
  }

  std::unique_ptr<PatchWorker> worker = std::make_unique<PatchWorker>();
};

TEST_F(PatchWorkerThreadedTest, ResultsComeBackOneAtATimeInArrivalOrder) {
  ASSERT_TRUE(worker->StartThreads(1));
  EXPECT_EQ(PatchWorker::LiveThreads(), 1);
  constexpr std::uint32_t JOBS = 200;  // past the queues' first growth
  for (std::uint32_t i = 0; i < JOBS; ++i) worker->AddJob(&Stamp, NewJob(i));
  std::vector<PatchJob*> results;
  ASSERT_TRUE(Eventually([&] {
    if (PatchJob* job = worker->TakeResult()) results.push_back(job);
    return results.size() == JOBS;
  }));
  for (std::uint32_t i = 0; i < JOBS; ++i) {
    EXPECT_EQ(results[i]->onFileStruct.indexInSet, i);
    EXPECT_EQ(results[i]->newLength, i);  // and they ran in that order
    ReleasePatchJob(results[i]);
  }
  EXPECT_FALSE(worker->HasResult());
  EXPECT_EQ(worker->TakeResult(), nullptr);
  EXPECT_FALSE(worker->IsBusy());
  worker->StopThreads();
  EXPECT_FALSE(worker->IsRunning());
}

// A job whose received block counts as bytes (its data stays 16 bytes).
PatchJob* NewJobOf(std::uint32_t index, std::uint32_t bytes) {
  PatchJob* job = NewJob(index);
  job->onFileStruct.dataLength = bytes;
  return job;
}

TEST_F(PatchWorkerThreadedTest, ARoomWaitHoldsTheCallerWhileTheQueueIsFullAndEndsAsItDrains) {
  ASSERT_TRUE(worker->StartThreads(1, 1));
  constexpr std::uint32_t QUARTER = PATCH_WORKER_MOST_QUEUED_BYTES / 4;
  worker->AddJob(&BlockUntilReleased, NewJobOf(0, QUARTER));  // taken by the one thread at once
  ASSERT_TRUE(Eventually([] { return blockedJobStarted.load(); }));
  for (std::uint32_t i = 1; i <= 3; ++i) worker->AddJob(&Stamp, NewJobOf(i, QUARTER));
  worker->WaitForQueueRoom();  // three quarters queued: room, no wait
  worker->AddJob(&Stamp, NewJobOf(4, QUARTER));  // now full
  std::atomic<bool> waited{false};
  std::thread caller([&] {
    worker->WaitForQueueRoom();
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(waited.load()) << "a full queue must hold the caller";
  releaseBlocked = true;  // the thread goes on and takes the queued jobs one by one
  EXPECT_TRUE(Eventually([&] { return waited.load(); }));
  caller.join();
  std::vector<PatchJob*> results;
  ASSERT_TRUE(Eventually([&] {
    if (PatchJob* job = worker->TakeResult()) results.push_back(job);
    return results.size() == 5;
  }));
  for (PatchJob* job : results) ReleasePatchJob(job);

  // Stopping ends a wait too: nobody is left to take the queue.
  releaseBlocked = false;
  blockedJobStarted = false;
  worker->AddJob(&BlockUntilReleased, NewJobOf(5, QUARTER));
  ASSERT_TRUE(Eventually([] { return blockedJobStarted.load(); }));
  for (std::uint32_t i = 6; i <= 9; ++i) worker->AddJob(&Stamp, NewJobOf(i, QUARTER));
  std::thread stopped([&] { worker->WaitForQueueRoom(); });
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    releaseBlocked = true;
    worker->StopThreads();
  });
  stopped.join();
  stopper.join();
  worker->ReleaseQueuedJobs();
}

TEST_F(PatchWorkerThreadedTest, BusyWhileAJobIsQueuedRunningOrNotTaken) {
  ASSERT_TRUE(worker->StartThreads(1));
  EXPECT_FALSE(worker->IsBusy());
  worker->AddJob(&BlockUntilReleased, NewJob(0));
  EXPECT_TRUE(worker->IsBusy());  // queued
  ASSERT_TRUE(Eventually([] { return blockedJobStarted.load(); }));
  EXPECT_TRUE(worker->IsBusy());  // running
  EXPECT_FALSE(worker->HasResult());
  releaseBlocked = true;
  ASSERT_TRUE(Eventually([&] { return worker->HasResult(); }));
  EXPECT_TRUE(worker->IsBusy());  // finished, not taken
  ReleasePatchJob(worker->TakeResult());
  EXPECT_FALSE(worker->IsBusy());
}

TEST_F(PatchWorkerThreadedTest, StopFinishesTheRunningJobAndLeavesTheRestForRelease) {
  workerUnderTest = worker.get();
  ASSERT_TRUE(worker->StartThreads(1));
  worker->AddJob(&BlockUntilStopped, NewJob(0));
  for (std::uint32_t i = 1; i <= 3; ++i) worker->AddJob(&Stamp, NewJob(i));
  ASSERT_TRUE(Eventually([] { return blockedJobStarted.load(); }));
  worker->StopThreads();  // returns only once the running job ended and the thread left its loop
  EXPECT_EQ(runOrder.load(), 1);  // the three queued jobs never ran
  PatchJob* finished = worker->TakeResult();
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->onFileStruct.indexInSet, 0u);
  ReleasePatchJob(finished);
  EXPECT_TRUE(worker->IsBusy());  // three still queued
  // TearDown destroys the worker, which releases them (the block count shows it).
}

TEST_F(PatchWorkerThreadedTest, DestroyingARunningWorkerStopsItAndReleasesResults) {
  ASSERT_TRUE(worker->StartThreads(1));
  for (std::uint32_t i = 0; i < 5; ++i) worker->AddJob(&Stamp, NewJob(i));
  ASSERT_TRUE(Eventually([&] { return runOrder.load() == 5; }));
  worker.reset();  // five results never taken
  EXPECT_EQ(BlockCounter::Live().load(), 0);
}

TEST_F(PatchWorkerThreadedTest, WithoutAThreadJobsRunAtOnceOnTheCaller) {
  worker->AddJob(&Stamp, NewJob(7));
  EXPECT_TRUE(worker->HasResult());
  PatchJob* job = worker->TakeResult();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->newLength, 0u);
  ReleasePatchJob(job);
  EXPECT_FALSE(worker->IsBusy());
}

TEST_F(PatchWorkerThreadedTest, StartsAndStopsAgain) {
  EXPECT_FALSE(worker->StartThreads(0));
  worker->StopThreads();  // nothing runs: nothing to do
  ASSERT_TRUE(worker->StartThreads(1));
  EXPECT_FALSE(worker->StartThreads(1));  // already running
  worker->StopThreads();
  worker->StopThreads();
  // The thread has left its loop; it returns a moment later.
  EXPECT_TRUE(Eventually([] { return PatchWorker::LiveThreads() == 0; }));

  ASSERT_TRUE(worker->StartThreads(2));
  EXPECT_EQ(PatchWorker::LiveThreads(), 2);
  for (std::uint32_t i = 0; i < 10; ++i) worker->AddJob(&Stamp, NewJob(i));
  int taken = 0;
  ASSERT_TRUE(Eventually([&] {
    if (PatchJob* job = worker->TakeResult()) {
      ReleasePatchJob(job);
      ++taken;
    }
    return taken == 10;
  }));
  worker->StopThreads();
  EXPECT_TRUE(Eventually([] { return PatchWorker::LiveThreads() == 0; }));
}

// With more than one thread a later job may finish first; it still waits for the earlier
// one, so results come back in the order the jobs were queued.
TEST_F(PatchWorkerThreadedTest, ALaterJobFinishingFirstWaitsForTheEarlierOne) {
  ASSERT_TRUE(worker->StartThreads(1, 2));  // the second job finds the first thread busy: a second starts
  worker->AddJob(&WaitForTheLaterJob, NewJob(0));
  worker->AddJob(&FinishFirst, NewJob(1));
  ASSERT_TRUE(Eventually([] { return laterJobDone.load(); }));
  EXPECT_EQ(PatchWorker::LiveThreads(), 2);
  // The later job is done; given time to become a result, it must not come out first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(worker->HasResult());
    ASSERT_EQ(worker->TakeResult(), nullptr);
    std::this_thread::yield();
  }
  EXPECT_TRUE(worker->IsBusy());
  releaseBlocked = true;
  std::vector<PatchJob*> results;
  ASSERT_TRUE(Eventually([&] {
    if (PatchJob* job = worker->TakeResult()) results.push_back(job);
    return results.size() == 2;
  }));
  EXPECT_EQ(results[0]->onFileStruct.indexInSet, 0u);
  EXPECT_EQ(results[1]->onFileStruct.indexInSet, 1u);
  EXPECT_EQ(results[1]->newLength, 0u);  // it ran first
  EXPECT_EQ(results[0]->newLength, 1u);
  for (PatchJob* job : results) ReleasePatchJob(job);
  EXPECT_FALSE(worker->IsBusy());
}

// A worker grows by a thread only while jobs wait with no thread free, and never past its
// limit.
TEST_F(PatchWorkerThreadedTest, GrowsOnlyWhileJobsWaitAndUpToItsLimit) {
  ASSERT_TRUE(worker->StartThreads(1, 3));
  worker->AddJob(&Stamp, NewJob(0));
  ASSERT_TRUE(Eventually([&] { return worker->HasResult(); }));
  ReleasePatchJob(worker->TakeResult());
  EXPECT_EQ(PatchWorker::LiveThreads(), 1);  // the one thread was free each time
  for (std::uint32_t i = 1; i <= 6; ++i) worker->AddJob(&BlockUntilReleased, NewJob(i));
  ASSERT_TRUE(Eventually([] { return PatchWorker::LiveThreads() == 3; }));
  releaseBlocked = true;
  int taken = 0;
  ASSERT_TRUE(Eventually([&] {
    if (PatchJob* job = worker->TakeResult()) {
      EXPECT_EQ(job->onFileStruct.indexInSet, static_cast<std::uint32_t>(taken + 1));
      ReleasePatchJob(job);
      ++taken;
    }
    return taken == 6;
  }));
  EXPECT_EQ(PatchWorker::LiveThreads(), 3);
}

// A job announcing a patch of listedLength bytes (so it is expected to hold twice that).
PatchJob* NewPatchJob(std::uint32_t index, std::int64_t listedLength) {
  PatchJob* job = NewJob(index);
  job->onFileStruct.context = PC_HASH_WITH_PATCH;
  job->listedLength = listedLength;
  return job;
}
// Stands for applying a patch: produces new content of the listed length.
PatchJob* ProduceNow(PatchJob* job, bool* returnOutput, void* data) {
  patchesStarted.fetch_add(1);
  job->newData = static_cast<unsigned char*>(AllocateBlock(static_cast<std::size_t>(job->listedLength)));
  Stamp(job, returnOutput, data);
  job->newLength = static_cast<std::uint32_t>(job->listedLength);
  return job;
}
// The same, once released.
PatchJob* ProducePatch(PatchJob* job, bool* returnOutput, void* data) {
  patchesRunning.fetch_add(1);
  while (!releaseBlocked.load()) std::this_thread::yield();
  patchesRunning.fetch_sub(1);
  return ProduceNow(job, returnOutput, data);
}

// Patches run side by side only while what they hold stays within the worker's bound; a
// patch alone runs however large it is.
TEST_F(PatchWorkerThreadedTest, PatchesRunSideBySideOnlyWithinTheHeldBytes) {
  constexpr std::int64_t MOST = static_cast<std::int64_t>(PATCH_WORKER_MOST_HELD_BYTES);
  struct Case {
    const char* what;
    std::int64_t listedLength;  // each patch is expected to hold twice this while it runs
    int atOnce;                 // patches that run together
  } cases[] = {
      {"two would pass the bound", MOST / 3, 1},
      {"four fit", MOST / 8, 4},
      {"one alone is larger than the bound", MOST, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    worker = std::make_unique<PatchWorker>();
    ASSERT_TRUE(worker->StartThreads(1, 4));
    for (std::uint32_t i = 0; i < 4; ++i) worker->AddJob(&ProducePatch, NewPatchJob(i, c.listedLength));
    ASSERT_TRUE(Eventually([&] { return patchesRunning.load() == c.atOnce; }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(patchesRunning.load(), c.atOnce);  // no more join while the first hold
      std::this_thread::yield();
    }
    releaseBlocked = true;
    std::uint32_t taken = 0;
    ASSERT_TRUE(Eventually([&] {
      if (PatchJob* job = worker->TakeResult()) {
        EXPECT_EQ(job->onFileStruct.indexInSet, taken++);
        ReleasePatchJob(job);
      }
      return taken == 4;
    }));
    worker->StopThreads();
  }
}

// Finished patches behind an unfinished job cannot be taken yet, so what they hold still
// counts: the bound holds even while one slow job keeps every later result waiting.
TEST_F(PatchWorkerThreadedTest, ResultsWaitingBehindASlowJobStillCountAgainstTheBound) {
  constexpr std::int64_t QUARTER = static_cast<std::int64_t>(PATCH_WORKER_MOST_HELD_BYTES / 4);
  ASSERT_TRUE(worker->StartThreads(1, 2));
  worker->AddJob(&BlockUntilReleased, NewJob(0));  // holds nothing, but keeps the rest waiting
  ASSERT_TRUE(Eventually([] { return blockedJobStarted.load(); }));
  // Each expected to hold half the bound while it runs and a quarter once done: three fit
  // one after another beside the two before them (a quarter + a half, then a half + a half),
  // the fourth does not until the first job's results can be taken.
  for (std::uint32_t i = 1; i <= 4; ++i) worker->AddJob(&ProduceNow, NewPatchJob(i, QUARTER));
  ASSERT_TRUE(Eventually([] { return patchesStarted.load() == 3; }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(patchesStarted.load(), 3);
    std::this_thread::yield();
  }
  EXPECT_FALSE(worker->HasResult());
  releaseBlocked = true;
  std::uint32_t taken = 0;
  ASSERT_TRUE(Eventually([&] {
    if (PatchJob* job = worker->TakeResult()) {
      EXPECT_EQ(job->onFileStruct.indexInSet, taken++);
      ReleasePatchJob(job);
    }
    return taken == 5;
  }));
  EXPECT_EQ(patchesStarted.load(), 4);
}

TEST_F(PatchWorkerThreadedTest, AJobKeptByItsFunctionIsNoResult) {
  ASSERT_TRUE(worker->StartThreads(1));
  worker->AddJob(&KeepJob, NewJob(0));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> hold(keptLock);
    return kept.size() == 1;
  }));
  ASSERT_TRUE(Eventually([&] { return !worker->IsBusy(); }));
  EXPECT_FALSE(worker->HasResult());
  std::lock_guard<std::mutex> hold(keptLock);
  ReleasePatchJob(kept.back());
  kept.clear();
}

}  // namespace
}  // namespace qv
