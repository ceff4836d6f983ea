// PatchWorker: runs patch jobs on worker threads of its own and hands back the results.
//
// The application's thread queues jobs (AddJob) and collects finished ones (TakeResult);
// the worker thread takes them in order, runs each job's function and queues what it
// returns. An idle worker sleeps on two signals, one set per queued job and one set to
// stop, with no time-out: it costs nothing while nothing arrives. A thread that has just
// run a job looks for the next one before it sleeps again.
//
// Each queue has its own lock, and so has the count of threads inside a job; the count of
// live threads has a lock and a condition variable, on which Start and Stop wait for the
// threads to come up or to end (the threads are detached and never joined).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "autopatcher/PatchJob.h"
#include "autopatcher/WorkerEvents.h"
#include "platform/DS_Queue.h"
#include "platform/Mutex.h"

namespace qv {

// A job function: processes job and returns the job to report; it sets *returnOutput when
// that job is to be queued as a result (otherwise the function keeps it). perThreadData is
// the thread's own data, null in this system.
using PatchJobFunction = PatchJob* (*)(PatchJob* job, bool* returnOutput, void* perThreadData);

class PatchWorker {
 public:
  PatchWorker() = default;  // no threads yet; queues with room for 16 entries
  ~PatchWorker();           // stops the threads and releases every job still queued
  PatchWorker(const PatchWorker&) = delete;
  PatchWorker& operator=(const PatchWorker&) = delete;

  // Starts count threads and returns once all of them run. False, with every thread that
  // did start stopped again, when one cannot be created, or when threads already run.
  bool StartThreads(int count);
  // Asks the threads to end and returns once all have. A job in progress is finished and
  // its result queued; jobs not yet started stay queued. Does nothing when none run.
  void StopThreads();
  bool IsRunning() const { return runThreads_.load(std::memory_order_acquire); }  // between Start and Stop

  // Queues a job and wakes a thread. With no thread running, the job is run here, at once,
  // and its result queued, so that work still gets done when threads cannot be had.
  void AddJob(PatchJobFunction function, PatchJob* job);
  bool HasResult();       // a finished job waits
  PatchJob* TakeResult(); // the oldest finished job (now the caller's), or null
  // True while a job is queued, in progress, or finished but not taken.
  bool IsBusy();
  // Releases every job waiting in either queue, with its blocks. Only while no thread runs.
  void ReleaseQueuedJobs();

  // Worker threads of every PatchWorker in the process that have not yet returned (a thread
  // leaves a moment after StopThreads sees it stop). For diagnostics and tests.
  static int LiveThreads();

 private:
  static void WorkerLoop(void* worker);

  Mutex inputLock_;                    // guards jobFunctions_ and jobInputs_
  Mutex outputLock_;                   // guards results_
  Mutex workingLock_;                  // guards threadsWorking_
  DS_Queue<PatchJobFunction> jobFunctions_;  // one entry per queued job
  DS_Queue<PatchJob*> jobInputs_;            // parallel to jobFunctions_
  DS_Queue<PatchJob*> results_;              // finished jobs, oldest first
  std::atomic<bool> runThreads_{false};      // threads keep running while true
  std::mutex runningLock_;                   // guards threadsRunning_
  std::condition_variable runningChanged_;   // signalled whenever threadsRunning_ changes
  int threadsRunning_ = 0;                   // worker threads alive
  int threadsWorking_ = 0;                   // threads inside a job step
  WorkerEvents events_;                      // data (auto reset) and quit (manual reset)
};

}  // namespace qv
