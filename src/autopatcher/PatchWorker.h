// PatchWorker: runs patch jobs on worker threads of its own and hands back the results.
//
// The application's thread queues jobs (AddJob) and collects finished ones (TakeResult).
// Worker threads take jobs in order and run each job's function, several jobs at once when
// several threads run; results still come back in the order the jobs were queued, so a job
// that finishes early waits for those before it. A job that its function left with a pending
// write (PreparePatchJob does) joins the next commit batch: one thread at a time commits
// every pending write there is (CommitPatchJobs), and the jobs become results only then,
// once their files are on disk. While the batch is being committed, the other threads go on
// preparing, so the next batch grows by itself while the disk is slow. A batch holds at most
// PATCH_BATCH_MOST_FILES jobs or PATCH_BATCH_MOST_BYTES bytes; past that, threads commit
// before they take a new job.
//
// Patches in parallel hold their old and new content at once, and a patched file's new
// content stays with its job until the result is taken. So that memory stays near what one
// thread needs, a job that would take what the worker's jobs hold past
// PATCH_WORKER_MOST_HELD_BYTES waits (a job alone always runs, however large). A job counts
// from its start until its result can be taken: finished results behind an unfinished one
// still count, those the application may take are its own (it takes them at its next poll).
//
// An idle thread sleeps on a condition variable, with no time-out: it costs nothing while
// nothing arrives. The worker starts with the threads asked for and adds one, up to the limit
// given, whenever a job is queued while no thread is free for it. One lock guards the queues
// and counters. The threads are detached and never joined: Stop waits on a condition variable
// until every one has counted itself out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "autopatcher/PatchJob.h"

namespace qv {

// A job function: processes job and returns the job to report; it sets *returnOutput when
// that job is to be queued as a result (otherwise the function keeps it). perThreadData is
// the thread's own data, null in this system.
using PatchJobFunction = PatchJob* (*)(PatchJob* job, bool* returnOutput, void* perThreadData);

// Pending writes committed together, at most (each keeps its temporary and its folder open).
constexpr std::size_t PATCH_BATCH_MOST_FILES = 64;
constexpr std::size_t PATCH_BATCH_MOST_BYTES = std::size_t{32} << 20;  // bytes those writes hold, at most (32 MiB)
constexpr int PATCH_WORKER_MOST_THREADS = 4;                        // threads one worker grows to, at most
// Bytes that jobs started and not yet ready to be taken may hold beyond their received
// blocks (the content of patches being applied, or applied and waiting), unless one job
// alone holds more.
constexpr std::size_t PATCH_WORKER_MOST_HELD_BYTES = std::size_t{32} << 20;  // 32 MiB
// Received bytes of jobs queued and not yet started past which WaitForQueueRoom holds its
// caller: files then arrive no faster than they are written (with the peer's arrival limit
// holding the sender back in turn), and a fast link to a slow disk cannot fill the memory.
constexpr std::size_t PATCH_WORKER_MOST_QUEUED_BYTES = std::size_t{32} << 20;  // 32 MiB

// Threads a set's worker may grow to on this machine: PATCH_WORKER_MOST_THREADS, fewer when
// the processor has fewer cores, at least 1.
int PatchWorkerThreadLimit();

class PatchWorker {
 public:
  PatchWorker() = default;  // no threads yet
  ~PatchWorker();           // stops the threads and releases every job still queued
  PatchWorker(const PatchWorker&) = delete;
  PatchWorker& operator=(const PatchWorker&) = delete;

  // Starts count threads, and lets AddJob add more up to mostThreads (0: count). False, with
  // every thread that did start stopped again, when one cannot be created, or when threads
  // already run. A thread counts as running (and in LiveThreads) from its creation.
  bool StartThreads(int count, int mostThreads = 0);
  // Asks the threads to end and returns once all have. Jobs in progress are finished, the
  // pending writes among them committed, and their results queued; jobs not yet started stay
  // queued. Does nothing when none run.
  void StopThreads();
  bool IsRunning() const { return runThreads_.load(std::memory_order_acquire); }  // between Start and Stop

  // Queues a job and wakes a thread (starting one when none is free and the limit allows).
  // With no thread running, the job is run here, at once (and committed), and its result
  // queued, so that work still gets done when threads cannot be had.
  void AddJob(PatchJobFunction function, PatchJob* job);
  // Blocks while the jobs queued and not yet started hold PATCH_WORKER_MOST_QUEUED_BYTES of
  // received data or more, and threads run to take them. Returns at once otherwise.
  void WaitForQueueRoom();
  bool HasResult();       // the oldest job queued has finished and waits to be taken
  PatchJob* TakeResult(); // that job (now the caller's), or null while it has not finished
  // True while a job is queued, in progress, waiting for its commit, or finished but not taken.
  bool IsBusy();
  // Releases every job waiting in any queue, with its blocks. Only while no thread runs.
  void ReleaseQueuedJobs();

  // Worker threads of every PatchWorker in the process that have not yet returned (a thread
  // leaves a moment after StopThreads sees it stop). For diagnostics and tests.
  static int LiveThreads();

 private:
  struct QueuedJob {
    PatchJobFunction function;  // what to run
    PatchJob* job;              // on what
    std::uint64_t sequence;     // its place in the order of AddJob
  };
  struct PendingJob {
    PatchJob* job;              // prepared, its write waiting for a commit
    std::uint64_t sequence;     // its place in the order of AddJob
  };
  struct ResultSlot {
    PatchJob* job = nullptr;    // the finished job, or null
    bool finished = false;      // the job is done (with job null: its function kept it)
    std::size_t held = 0;       // bytes it counts for in heldBytes_, until it can be taken
  };

  static void WorkerLoop(void* worker);
  bool StartOneThread();
  // A thread's next step, under lock_: true when a batch should be committed now.
  bool BatchDue() const;
  bool BatchFull() const;
  bool CanPrepare() const;
  // Runs one job or one batch with lock held on entry and exit (released while it works).
  void PrepareOne(std::unique_lock<std::mutex>& hold);
  void CommitBatch(std::unique_lock<std::mutex>& hold);
  ResultSlot& SlotOf(std::uint64_t sequence) { return results_[static_cast<std::size_t>(sequence - firstResult_)]; }
  // Puts a finished job (null: kept by its function) in its result slot. Under lock_.
  void Finish(PatchJob* job, std::uint64_t sequence);
  void PopKeptResults();  // drops the slots of kept jobs from the front. Under lock_.
  // Routes what a job function returned: to the batch, or to its result slot. Under lock_.
  void Route(PatchJob* output, bool returnOutput, std::uint64_t sequence);

  std::mutex lock_;                          // guards everything below but runThreads_
  std::condition_variable wake_;             // a job or a batch to take, or the stop
  std::condition_variable threadsChanged_;   // threadsRunning_ went down
  std::condition_variable queueShrank_;      // a job left input_, or the threads stop
  std::deque<QueuedJob> input_;              // jobs not yet started, oldest first
  std::size_t queuedBytes_ = 0;              // received bytes of the jobs in input_
  std::vector<PendingJob> batch_;            // prepared jobs whose writes wait for a commit
  std::size_t batchBytes_ = 0;               // bytes the writes in batch_ hold
  bool committing_ = false;                  // a thread is committing a batch
  std::size_t heldBytes_ = 0;                // bytes held by jobs started and not ready (see ResultSlot)
  std::deque<ResultSlot> results_;           // one per job queued and not yet taken, in queued order
  std::uint64_t firstResult_ = 0;            // sequence of results_.front()
  std::uint64_t nextSequence_ = 0;           // sequence of the next job queued
  std::atomic<bool> runThreads_{false};      // threads keep running while true
  int threadsRunning_ = 0;                   // worker threads alive (counted from their creation)
  int threadsWorking_ = 0;                   // of them, inside a job or a commit
  int mostThreads_ = 0;                      // AddJob starts threads up to this many
};

}  // namespace qv
