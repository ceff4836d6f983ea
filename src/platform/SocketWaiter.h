// SocketWaiter: blocks a thread until one of its sockets is readable, a time-out passes,
// or another thread wakes it.
//
// The peer's update thread waits here between cycles instead of spinning, and the
// application thread calls Wake when it queues work (a send, a connection attempt, a stop)
// so the cycle runs at once. A wake made while nobody waits is kept for the next Wait.
#pragma once

#include <poll.h>

#include <vector>

#include "platform/Socket.h"

namespace qv {

enum class WaitOutcome {
  WAIT_SOCKET_READY,  // at least one socket has a datagram (or an error) to read
  WAIT_WOKEN,         // Wake was called (the pending wake is now consumed)
  WAIT_TIMED_OUT,     // the time-out passed (or a signal interrupted the wait)
  WAIT_FAILED,        // the platform's wait failed
};

class SocketWaiter {
 public:
  SocketWaiter();   // makes the wake descriptor (eventfd)
  ~SocketWaiter();  // closes it
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  // False when the wake descriptor could not be made: Wait then only watches sockets.
  bool CanWake() const { return wakeHandle_ >= 0; }

  // Waits on count sockets (invalid handles are skipped) for at most timeoutMs
  // milliseconds (0 = just look, negative = no limit). One thread waits at a time.
  WaitOutcome Wait(const SocketHandle* sockets, unsigned count, int timeoutMs);

  // Makes the current or next Wait return WAIT_WOKEN. Safe from any thread.
  void Wake();

 private:
  int wakeHandle_;                // eventfd, -1 when it could not be made
  std::vector<pollfd> fds_;       // reused between waits so a cycle does not allocate
};

}  // namespace qv
