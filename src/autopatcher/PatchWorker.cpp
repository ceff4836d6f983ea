#include "autopatcher/PatchWorker.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/Thread.h"

namespace qv {
namespace {

std::atomic<int> liveThreads{0};  // worker threads created and not yet returned, process-wide

}  // namespace

int PatchWorkerThreadLimit() {
  const unsigned cores = std::thread::hardware_concurrency();  // 0 when it cannot tell
  if (cores == 0) return 1;
  return static_cast<int>(std::min<unsigned>(cores, PATCH_WORKER_MOST_THREADS));
}

int PatchWorker::LiveThreads() { return liveThreads.load(std::memory_order_acquire); }

PatchWorker::~PatchWorker() {
  StopThreads();
  ReleaseQueuedJobs();
}

bool PatchWorker::StartThreads(int count, int mostThreads) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (count <= 0 || IsRunning()) return false;
    mostThreads_ = std::max(count, mostThreads);
    // Set before any thread starts: a thread tests it as soon as it runs, and the stop below
    // (after a failed start) must find it set.
    runThreads_.store(true, std::memory_order_release);
  }
  for (int started = 0; started < count; ++started) {
    if (!StartOneThread()) {
      StopThreads();
      return false;
    }
  }
  return true;
}

bool PatchWorker::StartOneThread() {
  // Counted before it exists, so that a Stop that comes before the thread has run still
  // waits for it.
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++threadsRunning_;
  }
  liveThreads.fetch_add(1, std::memory_order_acq_rel);
  if (StartDetachedThread(&PatchWorker::WorkerLoop, this) == 0) return true;
  liveThreads.fetch_sub(1, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> hold(lock_);
  --threadsRunning_;
  threadsChanged_.notify_all();
  return false;
}

void PatchWorker::StopThreads() {
  std::unique_lock<std::mutex> hold(lock_);
  // Changed under the lock, so that no thread can test it and then miss the wake-up.
  if (!runThreads_.exchange(false, std::memory_order_acq_rel)) return;
  wake_.notify_all();
  queueShrank_.notify_all();  // nobody is left to take the queue
  threadsChanged_.wait(hold, [&] { return threadsRunning_ == 0; });
}

void PatchWorker::AddJob(PatchJobFunction function, PatchJob* job) {
  std::unique_lock<std::mutex> hold(lock_);
  const std::uint64_t sequence = nextSequence_++;
  results_.emplace_back();
  if (!IsRunning()) {
    hold.unlock();
    bool returnOutput = false;
    PatchJob* output = function(job, &returnOutput, nullptr);
    if (returnOutput && output != nullptr && output->pendingWrite != nullptr) CommitPatchJobs(&output, 1);
    hold.lock();
    Finish(returnOutput ? output : nullptr, sequence);
    return;
  }
  input_.push_back({function, job, sequence});
  queuedBytes_ += job->onFileStruct.dataLength;
  // More jobs waiting than threads outside a job: nobody is free for this one.
  const bool grow = threadsRunning_ < mostThreads_ &&
                    input_.size() > static_cast<std::size_t>(threadsRunning_ - threadsWorking_);
  wake_.notify_one();
  hold.unlock();
  if (grow) StartOneThread();  // a thread fewer is no failure: the others take the job
}

void PatchWorker::WaitForQueueRoom() {
  std::unique_lock<std::mutex> hold(lock_);
  queueShrank_.wait(hold, [&] { return !IsRunning() || queuedBytes_ < PATCH_WORKER_MOST_QUEUED_BYTES; });
}

bool PatchWorker::HasResult() {
  std::lock_guard<std::mutex> hold(lock_);
  return !results_.empty() && results_.front().finished;
}

PatchJob* PatchWorker::TakeResult() {
  std::lock_guard<std::mutex> hold(lock_);
  if (results_.empty() || !results_.front().finished) return nullptr;
  PatchJob* job = results_.front().job;  // what it held was counted off when it became ready
  results_.pop_front();
  ++firstResult_;
  PopKeptResults();
  return job;
}

bool PatchWorker::IsBusy() {
  // Every job queued holds its result slot from AddJob until it is taken (or kept by its
  // function), through every stage in between.
  std::lock_guard<std::mutex> hold(lock_);
  return !results_.empty();
}

void PatchWorker::ReleaseQueuedJobs() {
  if (IsRunning()) return;
  std::lock_guard<std::mutex> hold(lock_);
  for (const QueuedJob& queued : input_) ReleasePatchJob(queued.job);
  input_.clear();
  queuedBytes_ = 0;
  for (const PendingJob& pending : batch_) ReleasePatchJob(pending.job);
  batch_.clear();
  batchBytes_ = 0;
  for (const ResultSlot& slot : results_) ReleasePatchJob(slot.job);
  results_.clear();
  heldBytes_ = 0;
  firstResult_ = nextSequence_;
}

bool PatchWorker::BatchFull() const {
  return batch_.size() >= PATCH_BATCH_MOST_FILES || batchBytes_ >= PATCH_BATCH_MOST_BYTES;
}

bool PatchWorker::CanPrepare() const {
  if (input_.empty() || BatchFull()) return false;
  const std::size_t needed = ExpectedWorkingBytes(*input_.front().job);
  return heldBytes_ == 0 || needed <= PATCH_WORKER_MOST_HELD_BYTES - std::min(heldBytes_, PATCH_WORKER_MOST_HELD_BYTES);
}

bool PatchWorker::BatchDue() const {
  // No waiting for a batch to grow: it is committed as soon as nothing else can be done (the
  // jobs behind it may wait for its results to be taken), and grows while an earlier one is
  // being committed.
  return !batch_.empty() && !committing_ && !CanPrepare();
}

void PatchWorker::PopKeptResults() {
  // Jobs their functions kept are no results: they leave as soon as they reach the front.
  while (!results_.empty() && results_.front().finished && results_.front().job == nullptr) {
    heldBytes_ -= results_.front().held;
    results_.pop_front();
    ++firstResult_;
  }
}

void PatchWorker::Finish(PatchJob* job, std::uint64_t sequence) {
  ResultSlot& slot = SlotOf(sequence);
  slot.job = job;
  slot.finished = true;
  PopKeptResults();
  // Results that can be taken now are the application's to take, as soon as it polls; what
  // they hold no longer stops the next job. Those behind an unfinished one still count.
  bool freed = false;
  for (ResultSlot& ready : results_) {
    if (!ready.finished) break;
    freed = freed || ready.held > 0;
    heldBytes_ -= ready.held;
    ready.held = 0;
  }
  if (freed) wake_.notify_all();
}

void PatchWorker::Route(PatchJob* output, bool returnOutput, std::uint64_t sequence) {
  if (returnOutput && output != nullptr && output->pendingWrite != nullptr) {
    batch_.push_back({output, sequence});
    batchBytes_ += PendingWriteBytes(*output);
  } else {
    Finish(returnOutput ? output : nullptr, sequence);
  }
}

void PatchWorker::PrepareOne(std::unique_lock<std::mutex>& hold) {
  const QueuedJob queued = input_.front();
  input_.pop_front();
  queuedBytes_ -= queued.job->onFileStruct.dataLength;
  queueShrank_.notify_all();
  const std::size_t expected = ExpectedWorkingBytes(*queued.job);
  heldBytes_ += expected;
  ++threadsWorking_;
  hold.unlock();
  bool returnOutput = false;
  PatchJob* output = queued.function(queued.job, &returnOutput, nullptr);
  const std::size_t produced = returnOutput && output != nullptr ? ProducedBytes(*output) : 0;
  hold.lock();
  --threadsWorking_;
  heldBytes_ = heldBytes_ - expected + produced;
  SlotOf(queued.sequence).held = produced;
  if (produced < expected) wake_.notify_all();  // what the job did not need is free again
  Route(output, returnOutput, queued.sequence);
}

void PatchWorker::CommitBatch(std::unique_lock<std::mutex>& hold) {
  std::vector<PendingJob> taken;
  taken.swap(batch_);
  batchBytes_ = 0;
  committing_ = true;
  ++threadsWorking_;
  hold.unlock();
  // In the order they were queued: two entries for one name land as they were sent.
  std::sort(taken.begin(), taken.end(),
            [](const PendingJob& a, const PendingJob& b) { return a.sequence < b.sequence; });
  std::vector<PatchJob*> jobs;
  jobs.reserve(taken.size());
  for (const PendingJob& pending : taken) jobs.push_back(pending.job);
  CommitPatchJobs(jobs.data(), jobs.size());
  hold.lock();
  --threadsWorking_;
  committing_ = false;
  for (const PendingJob& pending : taken) Finish(pending.job, pending.sequence);
  wake_.notify_all();  // threads held back by a full batch may go on
}

void PatchWorker::WorkerLoop(void* argument) {
  auto* worker = static_cast<PatchWorker*>(argument);
  {
    std::unique_lock<std::mutex> hold(worker->lock_);
    for (;;) {
      const bool running = worker->IsRunning();
      // Once stopping, what was prepared is still committed, so that every job that began
      // ends with its file in place and its result queued.
      const bool stoppingWithBatch = !running && !worker->batch_.empty() && !worker->committing_;
      if (worker->BatchDue() || stoppingWithBatch) {
        worker->CommitBatch(hold);
      } else if (running && worker->CanPrepare()) {
        worker->PrepareOne(hold);
      } else if (!running) {
        break;
      } else {
        worker->wake_.wait(hold);
      }
    }
    // The owner may destroy the worker as soon as it sees the count reach 0; notifying under
    // the lock keeps this the thread's last touch of it.
    --worker->threadsRunning_;
    worker->threadsChanged_.notify_all();
  }
  liveThreads.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace qv
