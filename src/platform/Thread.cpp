/*
 * Starts detached threads, handing the entry and its argument over in a heap record that the new
 * thread frees.
 */
#include "platform/Thread.h"

#include <pthread.h>

#include <new>

namespace qv {
namespace {

struct StartRecord {
  ThreadEntry entry;
  void* argument;
};

void* RunThread(void* raw) {
  // Copied and freed before the entry runs, so nothing leaks if the entry ends the thread itself.
  StartRecord record = *static_cast<StartRecord*>(raw);
  delete static_cast<StartRecord*>(raw);
  record.entry(record.argument);
  return nullptr;
}

}  // namespace

int StartDetachedThread(ThreadEntry entry, void* argument) {
  auto* record = new (std::nothrow) StartRecord{entry, argument};
  if (record == nullptr) return 1;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete record;
    return 1;
  }
  pthread_attr_setstacksize(&attributes, THREAD_STACK_BYTES);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int result = pthread_create(&thread, &attributes, &RunThread, record);
  pthread_attr_destroy(&attributes);
  // RunThread will not run, so the record is still ours; after a success it may already be gone.
  if (result != 0) {
    delete record;
    return 1;
  }
  return 0;
}

}  // namespace qv
