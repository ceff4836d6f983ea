// Detached threads.
//
// A thread started here is never joined: its owner asks it to stop through a flag of its
// own (an std::atomic) and waits until the thread signals that it has ended.
#pragma once

namespace qv {

using ThreadEntry = void (*)(void* argument);

constexpr unsigned long THREAD_STACK_BYTES = 2u * 1024u * 1024u;  // stack size of every thread

// Starts entry(argument) on a new detached thread with a 2 MiB stack.
// Returns 0 on success and 1 when the thread cannot be created.
int StartDetachedThread(ThreadEntry entry, void* argument);

}  // namespace qv
