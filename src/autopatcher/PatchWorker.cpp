#include "autopatcher/PatchWorker.h"

#include "platform/Thread.h"

namespace qv {
namespace {

std::atomic<int> liveThreads{0};  // worker loops entered and not yet returned, process-wide

}  // namespace

int PatchWorker::LiveThreads() { return liveThreads.load(std::memory_order_acquire); }

PatchWorker::~PatchWorker() {
  StopThreads();
  ReleaseQueuedJobs();
}

bool PatchWorker::StartThreads(int count) {
  if (count <= 0 || IsRunning()) return false;
  events_.Reset();
  {
    MutexLock hold(workingLock_);
    threadsWorking_ = 0;
  }
  // Set before any thread starts: a thread may test it as soon as it runs, and the stop
  // below (after a failed start) must find it set.
  runThreads_.store(true, std::memory_order_release);
  int started = 0;
  while (started < count && StartDetachedThread(&PatchWorker::WorkerLoop, this) == 0) ++started;
  {
    std::unique_lock<std::mutex> hold(runningLock_);
    runningChanged_.wait(hold, [&] { return threadsRunning_ == started; });
  }
  if (started < count) {
    StopThreads();
    return false;
  }
  return true;
}

void PatchWorker::StopThreads() {
  if (!runThreads_.exchange(false, std::memory_order_acq_rel)) return;
  events_.SetQuit();
  std::unique_lock<std::mutex> hold(runningLock_);
  runningChanged_.wait(hold, [&] { return threadsRunning_ == 0; });
}

void PatchWorker::AddJob(PatchJobFunction function, PatchJob* job) {
  if (!IsRunning()) {
    bool returnOutput = false;
    PatchJob* output = function(job, &returnOutput, nullptr);
    if (returnOutput) {
      MutexLock hold(outputLock_);
      results_.Push(output);
    }
    return;
  }
  {
    MutexLock hold(inputLock_);
    jobFunctions_.Push(function);
    jobInputs_.Push(job);
  }
  events_.SetData();
}

bool PatchWorker::HasResult() {
  MutexLock hold(outputLock_);
  return !results_.IsEmpty();
}

PatchJob* PatchWorker::TakeResult() {
  MutexLock hold(outputLock_);
  return results_.IsEmpty() ? nullptr : results_.Pop();
}

bool PatchWorker::IsBusy() {
  // Looked at in the order a job travels: queued, in progress, finished. A thread counts
  // itself working before it takes a job and queues the result before it stops counting,
  // so once the input queue is seen empty (only this thread adds to it) a job can no longer
  // slip past the later tests unseen.
  {
    MutexLock hold(inputLock_);
    if (!jobFunctions_.IsEmpty()) return true;
  }
  {
    MutexLock hold(workingLock_);
    if (threadsWorking_ != 0) return true;
  }
  MutexLock hold(outputLock_);
  return !results_.IsEmpty();
}

void PatchWorker::ReleaseQueuedJobs() {
  if (IsRunning()) return;
  {
    MutexLock hold(inputLock_);
    while (!jobInputs_.IsEmpty()) ReleasePatchJob(jobInputs_.Pop());
    jobFunctions_.Clear();
  }
  MutexLock hold(outputLock_);
  while (!results_.IsEmpty()) ReleasePatchJob(results_.Pop());
}

void PatchWorker::WorkerLoop(void* argument) {
  auto* worker = static_cast<PatchWorker*>(argument);
  liveThreads.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> hold(worker->runningLock_);
    ++worker->threadsRunning_;
    worker->runningChanged_.notify_all();
  }
  bool ranJob = false;
  for (;;) {
    if (!ranJob) worker->events_.WaitForAny();
    if (!worker->runThreads_.load(std::memory_order_acquire)) break;
    {
      MutexLock hold(worker->workingLock_);
      ++worker->threadsWorking_;
    }
    PatchJobFunction function = nullptr;
    PatchJob* job = nullptr;
    {
      MutexLock hold(worker->inputLock_);
      if (!worker->jobFunctions_.IsEmpty()) {
        function = worker->jobFunctions_.Pop();
        job = worker->jobInputs_.Pop();
      }
    }
    ranJob = function != nullptr;
    if (ranJob) {
      bool returnOutput = false;
      PatchJob* output = function(job, &returnOutput, nullptr);
      if (returnOutput) {
        MutexLock hold(worker->outputLock_);
        worker->results_.Push(output);
      }
    }
    {
      MutexLock hold(worker->workingLock_);
      --worker->threadsWorking_;
    }
  }
  {
    // The owner may destroy the worker as soon as it sees the count reach 0; notifying under
    // the lock keeps this the thread's last touch of it.
    std::lock_guard<std::mutex> hold(worker->runningLock_);
    --worker->threadsRunning_;
    worker->runningChanged_.notify_all();
  }
  liveThreads.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace qv
