#include "platform/SocketWaiter.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qv {

SocketWaiter::SocketWaiter() : wakeHandle_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SocketWaiter::~SocketWaiter() {
  if (wakeHandle_ >= 0) ::close(wakeHandle_);
}

void SocketWaiter::Wake() {
  if (wakeHandle_ < 0) return;
  const std::uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(wakeHandle_, &one, sizeof(one));
  } while (written < 0 && errno == EINTR);
  // EAGAIN means the counter is saturated: a wake is already pending, which is all we need.
}

WaitOutcome SocketWaiter::Wait(const SocketHandle* sockets, unsigned count, int timeoutMs) {
  fds_.clear();
  if (wakeHandle_ >= 0) fds_.push_back(pollfd{wakeHandle_, POLLIN, 0});
  const std::size_t firstSocket = fds_.size();
  for (unsigned i = 0; i < count; ++i) {
    if (sockets[i] != INVALID_SOCKET_HANDLE) fds_.push_back(pollfd{sockets[i], POLLIN, 0});
  }
  const int ready = ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), timeoutMs);
  if (ready < 0) return errno == EINTR ? WaitOutcome::WAIT_TIMED_OUT : WaitOutcome::WAIT_FAILED;
  if (ready == 0) return WaitOutcome::WAIT_TIMED_OUT;
  if (firstSocket == 1 && fds_[0].revents != 0) {
    std::uint64_t pending = 0;
    // Reading resets the counter: any number of wakes since the last wait count as one.
    (void)::read(wakeHandle_, &pending, sizeof(pending));
    return WaitOutcome::WAIT_WOKEN;
  }
  // POLLERR and POLLHUP count as ready too, so the caller's receive consumes the error
  // instead of the next wait returning at once forever.
  for (std::size_t i = firstSocket; i < fds_.size(); ++i) {
    if (fds_[i].revents != 0) return WaitOutcome::WAIT_SOCKET_READY;
  }
  return WaitOutcome::WAIT_TIMED_OUT;
}

}  // namespace qv
