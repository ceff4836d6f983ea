// WorkerEvents: the two wake-up signals a patch worker thread sleeps on.
//
// `data` is set once per queued job and consumed by the wait it ends (an auto-reset
// event): jobs queued while the worker is busy coalesce into one wake-up, and the worker
// drains the queue before it waits again. `quit` stays set once set (a manual-reset
// event), so a worker that checks it late still sees it. One lock and one condition
// variable serve both, which is what lets a thread wait for either without a time-out.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qv {

class WorkerEvents {
 public:
  // Clears both signals (before threads start).
  void Reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    quit_ = false;
    data_ = false;
  }
  // Wakes one waiter; stays set until a wait consumes it.
  void SetData() {
    std::lock_guard<std::mutex> hold(mutex_);
    data_ = true;
    changed_.notify_one();
  }
  // Wakes every waiter, now and later.
  void SetQuit() {
    std::lock_guard<std::mutex> hold(mutex_);
    quit_ = true;
    changed_.notify_all();
  }
  // Blocks until either signal is set. Quit wins when both are; a data wake-up clears data.
  void WaitForAny() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return quit_ || data_; });
    if (!quit_) data_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;  // manual reset: set by SetQuit, cleared only by Reset
  bool data_ = false;  // auto reset: set by SetData, cleared by the wait it ends
};

}  // namespace qv
