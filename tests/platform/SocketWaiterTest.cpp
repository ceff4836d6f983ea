#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "platform/Socket.h"
#include "platform/SocketWaiter.h"

namespace qv {
namespace {

class SocketWaiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockets_[0] = INVALID_SOCKET_HANDLE;  // skipped by Wait
    sockets_[1] = OpenBoundSocket(0, "127.0.0.1");
    ASSERT_NE(sockets_[1], INVALID_SOCKET_HANDLE);
    ASSERT_TRUE(waiter_.CanWake());
  }
  void TearDown() override { CloseSocket(sockets_[1]); }

  SocketHandle sockets_[2];
  SocketWaiter waiter_;
};

TEST_F(SocketWaiterTest, ReturnsWhenADatagramArrives) {
  const unsigned char byte = 1;
  ASSERT_EQ(SocketSend(sockets_[1], &byte, 1, htonl(INADDR_LOOPBACK), LocalPortOf(sockets_[1])), 0);
  EXPECT_EQ(waiter_.Wait(sockets_, 2, 5000), WaitOutcome::WAIT_SOCKET_READY);
  // Still ready until the datagram is read.
  EXPECT_EQ(waiter_.Wait(sockets_, 2, 0), WaitOutcome::WAIT_SOCKET_READY);
}

TEST_F(SocketWaiterTest, TimesOutWithNothingToRead) {
  EXPECT_EQ(waiter_.Wait(sockets_, 2, 0), WaitOutcome::WAIT_TIMED_OUT);
  EXPECT_EQ(waiter_.Wait(sockets_, 2, 5), WaitOutcome::WAIT_TIMED_OUT);
  EXPECT_EQ(waiter_.Wait(nullptr, 0, 0), WaitOutcome::WAIT_TIMED_OUT);
}

TEST_F(SocketWaiterTest, WakeBeforeWaitIsKeptAndConsumedOnce) {
  waiter_.Wake();
  waiter_.Wake();  // wakes do not pile up
  EXPECT_EQ(waiter_.Wait(sockets_, 2, 5000), WaitOutcome::WAIT_WOKEN);
  EXPECT_EQ(waiter_.Wait(sockets_, 2, 0), WaitOutcome::WAIT_TIMED_OUT);
}

using ThreadedSocketWaiterTest = SocketWaiterTest;

TEST_F(ThreadedSocketWaiterTest, WakeFromAnotherThreadEndsAWait) {
  // The wake lands either while the wait blocks or just before it: both must end the
  // wait promptly with WAIT_WOKEN, never by the 10-second limit.
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> waiting{false};
    std::thread waker([&] {
      while (!waiting.load(std::memory_order_acquire)) std::this_thread::yield();
      waiter_.Wake();
    });
    waiting.store(true, std::memory_order_release);
    const WaitOutcome outcome = waiter_.Wait(sockets_, 2, 10000);
    waker.join();
    ASSERT_EQ(outcome, WaitOutcome::WAIT_WOKEN) << "round " << round;
  }
}

}  // namespace
}  // namespace qv
