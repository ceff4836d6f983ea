// The one lock type of the system: re-entrant, like a critical section.
#pragma once

#include <mutex>

namespace qv {

class Mutex {
 public:
  void Lock() { mutex_.lock(); }      // enters; the holder may enter again
  void Unlock() { mutex_.unlock(); }  // leaves once per Lock

  // Standard lockable names, so std::lock_guard and std::unique_lock work too.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a Mutex for the lifetime of a scope.
class MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace qv
