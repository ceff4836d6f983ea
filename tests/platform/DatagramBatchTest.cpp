/*
 * Sends UDP datagrams over real loopback sockets and checks that what a SendBatch queues reaches
 * the right port through a ReceiveBatch, whole and in order, in the send and read modes listed in
 * the tables. Content comes from Tagged, goes through Add and Flush into the kernel, and is read
 * back into a RecordingHandler, whose records are compared with what was sent. Everything runs on
 * one thread and a socket is filled before it is read, so the kernel's receive buffer has to hold
 * all that a test sends to it. Receive counts datagrams it discards as well as those it hands on,
 * which lets Receiver know when a socket should be empty. Splitting a received message is also
 * tested alone, without sockets.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/DatagramBatch.h"
#include "platform/SocketWaiter.h"

namespace qv {
namespace {

// Network byte order, so it can go into sin_addr.s_addr unchanged. Ports are in host order
// throughout and need htons wherever a sockaddr_in is filled by hand.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr std::uint32_t kFull = 1464;  // what the peer's bulk datagrams hold at the largest MTU
constexpr int kWaitMs = 5000;          // longest wait for loopback datagrams that should be there

struct Seen {
  std::uint16_t port;
  std::vector<unsigned char> bytes;
  std::uint32_t bindingIndex;
};

class RecordingHandler : public DatagramHandler {
 public:
  void HandleDatagram(std::uint32_t address, std::uint16_t port, const unsigned char* data, std::uint32_t length,
                      std::uint32_t bindingIndex) override {
    // Checked here rather than in each test, so a wrong source address fails whichever test
    // receives it.
    EXPECT_EQ(address, kLoopback);
    // The bytes are copied, because tests compare them after further reads have taken place.
    seen.push_back(Seen{port, std::vector<unsigned char>(data, data + length), bindingIndex});
  }
  std::vector<Seen> seen;
};

// Bytes that tell datagram number `tag` apart from its neighbours, whatever its length.
std::vector<unsigned char> Tagged(unsigned tag, std::uint32_t length) {
  std::vector<unsigned char> bytes(length);
  // The factor 37 is odd, so the first byte alone differs for 256 tags in a row and even one-byte
  // datagrams can be told apart: tag 7 starts with 7 * 37 + 5 = 264, stored as 8, and tag 15 with
  // 560, stored as 48. The step of 11 per byte makes shifted content show as well.
  for (std::uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(tag * 37u + i * 11u + 5u);
  return bytes;
}

std::vector<std::uint32_t> LengthsOf(const std::vector<Seen>& seen) {
  std::vector<std::uint32_t> lengths;
  for (const Seen& s : seen) lengths.push_back(static_cast<std::uint32_t>(s.bytes.size()));
  return lengths;
}

bool CanSegment() {
  const SocketHandle probe = OpenBoundSocket(0, "127.0.0.1");
  SendBatch batch(probe);
  // The mode is read before anything is sent, so it is the one the batch starts in on this kernel.
  const bool can = batch.Mode() == BatchSendMode::SEND_SEGMENTED;
  CloseSocket(probe);
  return can;
}

// A receiving socket and how it is read.
enum class ReadKind {
  COALESCING,  // receive coalescing on, read by a coalescing batch
  MULTIPLE,    // a plain socket, recvmmsg into datagram-sized room
  SINGLE,      // a plain socket, one recvmsg per call
};

struct Receiver {
  SocketHandle socket = INVALID_SOCKET_HANDLE;
  std::uint16_t port = 0;
  std::unique_ptr<ReceiveBatch> batch;
  RecordingHandler handler;
  // A running total over the receiver's life, discarded datagrams included. A second ReadUntil on
  // the same receiver would need the new total, not the increase.
  std::uint32_t datagramsRead = 0;

  // Port 0 lets the kernel choose a free port, which LocalPortOf then reads back. This needs
  // socket to be declared before port, since members are initialised in declaration order.
  explicit Receiver(ReadKind kind) : socket(OpenBoundSocket(0, "127.0.0.1")), port(LocalPortOf(socket)) {
    // The result is ignored here. The one test that depends on a coalesced message calls this
    // again and skips when it fails.
    if (kind == ReadKind::COALESCING) EnableReceiveCoalescing(socket);
    // A coalescing receiver also reads several messages per call, so one call may bring several
    // runs, each holding several datagrams.
    batch = std::make_unique<ReceiveBatch>(kind == ReadKind::COALESCING, kind == ReadKind::SINGLE
                                                                             ? BatchReceiveMode::RECEIVE_SINGLE
                                                                             : BatchReceiveMode::RECEIVE_MULTIPLE);
  }
  ~Receiver() { CloseSocket(socket); }

  // Reads until `datagrams` datagrams (handed on or discarded) have come, waiting at most
  // kWaitMs for each call's worth; then checks nothing more waits.
  void ReadUntil(std::uint32_t datagrams, std::uint32_t bindingIndex = 3) {
    SocketWaiter waiter;
    while (datagramsRead < datagrams) {
      // A failed ASSERT leaves only ReadUntil, not the test that called it. Callers therefore
      // check the number of recorded datagrams before they index into them.
      ASSERT_EQ(waiter.Wait(&socket, 1, kWaitMs), WaitOutcome::WAIT_SOCKET_READY)
          << "only " << datagramsRead << " of " << datagrams << " datagrams came";
      datagramsRead += batch->Receive(socket, handler, bindingIndex).datagrams;
    }
    EXPECT_EQ(datagramsRead, datagrams);
    // Relies on Receive returning at once with 0 when nothing waits; a blocking read would hang
    // here.
    EXPECT_EQ(batch->Receive(socket, handler, bindingIndex).datagrams, 0u) << "more came than was sent";
  }
};

// ---- a batch of mixed lengths and destinations, every way of sending and reading ----

struct Planned {
  int receiver;          // 0 or 1
  std::uint32_t length;  // 1..MAX_DATAGRAM_BYTES
};

// Runs with a shorter last datagram, a longer datagram after a run, two destinations taking
// turns, the shortest and longest datagrams, and a run too long for one segmented send (44
// full datagrams fill one): more than one batch's worth in all, so Add flushes on its own.
std::vector<Planned> MixedPlan() {
  // The kernel takes a segmented send only for one destination and with equal lengths, except that
  // the last may be shorter. So the 900 can close the first run but the full datagram after it
  // must start another, and the 700 for receiver 0 cannot join the four 700s for receiver 1. With
  // the entries added below, the plan has 78 datagrams: 70 for receiver 0 and 8 for receiver 1.
  std::vector<Planned> plan = {{0, kFull}, {0, kFull}, {0, kFull}, {0, 900}, {0, kFull}, {1, kFull}, {1, kFull},
                               {0, 1},     {0, MAX_DATAGRAM_BYTES},           {0, MAX_DATAGRAM_BYTES},
                               {1, 700},   {1, 700},   {1, 700},   {1, 700},  {0, 700}, {1, 1}};
  // 60 * 1464 = 87840 bytes, more than the 65507 that one IPv4 UDP send can carry. 44 datagrams
  // make 64416 bytes and a 45th would make 65880, so this stretch has to be cut.
  for (int i = 0; i < 60; ++i) plan.push_back({0, kFull});
  plan.push_back({0, 12});
  plan.push_back({1, kFull});
  return plan;
}

struct MixedCase {
  const char* name;
  BatchSendMode fastest;       // what the batch may use
  bool refuseSegments;         // the sender's socket makes segmented sends fail at run time
  ReadKind read;
  BatchSendMode expectedMode;  // the batch's mode after sending
};

class MixedBatch : public ::testing::TestWithParam<MixedCase> {};

TEST_P(MixedBatch, ArrivesCompleteAndInOrderAtEachDestination) {
  const MixedCase& c = GetParam();
  if (c.expectedMode == BatchSendMode::SEND_SEGMENTED && !CanSegment()) GTEST_SKIP() << "no segmented sends here";
  const SocketHandle sender = OpenBoundSocket(0, "127.0.0.1");
  ASSERT_NE(sender, INVALID_SOCKET_HANDLE);
  if (c.refuseSegments) {
    // Without checksums the kernel cannot segment a run: it refuses with EINVAL.
    const int on = 1;
    ASSERT_EQ(::setsockopt(sender, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
  }
  // Each element is built in place from its initialiser. Receiver can be neither copied nor moved,
  // and a temporary's destructor would close the socket that the array element still uses.
  Receiver receivers[2] = {Receiver(c.read), Receiver(c.read)};
  SendBatch batch(sender, c.fastest);

  const std::vector<Planned> plan = MixedPlan();
  std::vector<std::vector<unsigned char>> expected[2];
  for (unsigned i = 0; i < plan.size(); ++i) {
    // These bytes are gone at the end of the iteration, while the datagram may still be queued.
    // The comparison at the end can hold only if Add does not go on using the caller's pointer.
    const std::vector<unsigned char> bytes = Tagged(i, plan[i].length);
    expected[plan[i].receiver].push_back(bytes);
    ASSERT_TRUE(batch.Add(bytes.data(), plan[i].length, kLoopback, receivers[plan[i].receiver].port));
  }
  ASSERT_GT(plan.size(), SEND_BATCH_DATAGRAMS);
  // A remainder of exactly this size means one automatic flush took SEND_BATCH_DATAGRAMS and the
  // later datagrams are still waiting.
  EXPECT_EQ(batch.QueuedCount(), plan.size() - SEND_BATCH_DATAGRAMS) << "a full batch goes at once";
  // Flush returns how many datagrams were refused, not how many went out.
  EXPECT_EQ(batch.Flush(), 0u);
  EXPECT_EQ(batch.QueuedCount(), 0u);
  EXPECT_EQ(batch.Mode(), c.expectedMode);
  EXPECT_EQ(batch.Counters().datagrams, plan.size());
  // Two flushes; a refused segmented send costs one more call before the slower way.
  if (c.expectedMode == BatchSendMode::SEND_SINGLE) {
    // One call per datagram, 78 for this plan, however they were divided between the two flushes.
    EXPECT_EQ(batch.Counters().systemCalls, plan.size());
  } else {
    // Two calls for this plan also show that one call carries several runs and both destinations.
    // With refused segments the first flush takes two calls and the second only one, because the
    // batch stays in the slower mode; trying segments again would make it 4.
    EXPECT_EQ(batch.Counters().systemCalls, c.refuseSegments ? 3u : 2u);
  }

  const std::uint16_t senderPort = LocalPortOf(sender);
  for (int r = 0; r < 2; ++r) {
    receivers[r].ReadUntil(static_cast<std::uint32_t>(expected[r].size()));
    const std::vector<Seen>& seen = receivers[r].handler.seen;
    ASSERT_EQ(seen.size(), expected[r].size()) << "receiver " << r;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].bytes, expected[r][i]) << "receiver " << r << ", datagram " << i;
      EXPECT_EQ(seen[i].port, senderPort);
      EXPECT_EQ(seen[i].bindingIndex, 3u);
    }
  }
  CloseSocket(sender);
}

// The name field becomes part of the test's name, so it has to be unique within the table and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    SendAndReadWays, MixedBatch,
    ::testing::Values(
        MixedCase{"SegmentedToCoalescing", BatchSendMode::SEND_SEGMENTED, false, ReadKind::COALESCING,
                  BatchSendMode::SEND_SEGMENTED},
        MixedCase{"SegmentedToMultiple", BatchSendMode::SEND_SEGMENTED, false, ReadKind::MULTIPLE,
                  BatchSendMode::SEND_SEGMENTED},
        MixedCase{"SegmentedToSingle", BatchSendMode::SEND_SEGMENTED, false, ReadKind::SINGLE,
                  BatchSendMode::SEND_SEGMENTED},
        MixedCase{"RefusedSegmentsFallBackToMultiple", BatchSendMode::SEND_SEGMENTED, true, ReadKind::COALESCING,
                  BatchSendMode::SEND_MULTIPLE},
        MixedCase{"MultipleToCoalescing", BatchSendMode::SEND_MULTIPLE, false, ReadKind::COALESCING,
                  BatchSendMode::SEND_MULTIPLE},
        MixedCase{"MultipleToMultiple", BatchSendMode::SEND_MULTIPLE, false, ReadKind::MULTIPLE,
                  BatchSendMode::SEND_MULTIPLE},
        MixedCase{"SingleToCoalescing", BatchSendMode::SEND_SINGLE, false, ReadKind::COALESCING,
                  BatchSendMode::SEND_SINGLE},
        MixedCase{"SingleToSingle", BatchSendMode::SEND_SINGLE, false, ReadKind::SINGLE, BatchSendMode::SEND_SINGLE}),
    [](const ::testing::TestParamInfo<MixedCase>& param) { return std::string(param.param.name); });

// ---- segmented runs seen by receivers of either kind ----

class SegmentedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanSegment()) GTEST_SKIP() << "no segmented sends here";
    sender_ = OpenBoundSocket(0, "127.0.0.1");
    ASSERT_NE(sender_, INVALID_SOCKET_HANDLE);
  }
  // Also runs after SetUp has skipped, in which case sender_ is still INVALID_SOCKET_HANDLE.
  void TearDown() override { CloseSocket(sender_); }

  // Ten full datagrams and a shorter last one, to port, in one segmented send.
  void SendRun(std::uint16_t port) {
    // A fresh batch for each run, so its counters start at zero and the checks below concern this
    // run alone.
    SendBatch batch(sender_);
    for (unsigned i = 0; i < kRunLengths.size(); ++i) {
      const std::vector<unsigned char> bytes = Tagged(i, kRunLengths[i]);
      ASSERT_TRUE(batch.Add(bytes.data(), kRunLengths[i], kLoopback, port));
    }
    ASSERT_EQ(batch.Flush(), 0u);
    ASSERT_EQ(batch.Counters().systemCalls, 1u);
    // One system call is not enough to prove a segmented send, since sendmmsg would also pass all
    // eleven datagrams in one call. The mode settles it.
    ASSERT_EQ(batch.Mode(), BatchSendMode::SEND_SEGMENTED);
  }

  void ExpectTheRun(const std::vector<Seen>& seen) {
    // Lengths are compared first: a run cut in the wrong places then fails with a readable list,
    // and the index into kRunLengths below stays in range.
    ASSERT_EQ(LengthsOf(seen), kRunLengths);
    for (unsigned i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].bytes, Tagged(i, kRunLengths[i])) << i;
  }

  // 10 * 1464 + 333 = 14973 bytes, well within one UDP send, so nothing but the batch itself could
  // split the run.
  const std::vector<std::uint32_t> kRunLengths = {kFull, kFull, kFull, kFull, kFull, kFull,
                                                  kFull, kFull, kFull, kFull, 333};
  SocketHandle sender_ = INVALID_SOCKET_HANDLE;
};

TEST_F(SegmentedRun, ReachesAPlainReceiverAsSeparateDatagramsOfTheRightLengths) {
  // What a program that knows nothing of batches sees (the udp-impair relay, say).
  const SocketHandle receiver = OpenBoundSocket(0, "127.0.0.1");
  SendRun(LocalPortOf(receiver));
  RecordingHandler handler;
  SocketWaiter waiter;
  int errorCode = 0;
  while (handler.seen.size() < kRunLengths.size()) {
    ASSERT_EQ(waiter.Wait(&receiver, 1, kWaitMs), WaitOutcome::WAIT_SOCKET_READY);
    // SocketReceive gives 1 while a datagram waits and 0 once the socket is empty, which the check
    // after the loop uses to show that no twelfth datagram came.
    ASSERT_EQ(SocketReceive(receiver, handler, &errorCode, 0), 1);
  }
  EXPECT_EQ(SocketReceive(receiver, handler, &errorCode, 0), 0);
  ExpectTheRun(handler.seen);
  CloseSocket(receiver);
}

TEST_F(SegmentedRun, ReachesACoalescingReceiverInOneMessageSplitIntoItsDatagrams) {
  Receiver receiver(ReadKind::COALESCING);
  // The constructor has already asked for coalescing; asking again gives the result it ignored.
  if (!EnableReceiveCoalescing(receiver.socket)) GTEST_SKIP() << "no receive coalescing here";
  // One message per call: the whole run in one call shows it came coalesced.
  receiver.batch = std::make_unique<ReceiveBatch>(true, BatchReceiveMode::RECEIVE_SINGLE);
  SendRun(receiver.port);
  SocketWaiter waiter;
  ASSERT_EQ(waiter.Wait(&receiver.socket, 1, kWaitMs), WaitOutcome::WAIT_SOCKET_READY);
  const ReceiveOutcome outcome = receiver.batch->Receive(receiver.socket, receiver.handler, 0);
  EXPECT_EQ(outcome.datagrams, kRunLengths.size());
  // The flag says that the call used all its message slots, not that more is waiting. With a
  // single slot it is true here although the socket is now empty.
  EXPECT_TRUE(outcome.full);
  ExpectTheRun(receiver.handler.seen);
  EXPECT_EQ(receiver.batch->Counters().systemCalls, 1u);
  EXPECT_EQ(receiver.batch->Counters().datagrams, kRunLengths.size());
}

TEST_F(SegmentedRun, OfOversizedSegmentsIsDiscardedWholeAndHidesNothingAfterIt) {
  Receiver receiver(ReadKind::COALESCING);
  // A run the peer never sends, but a stranger may: three 1600-byte segments.
  std::vector<unsigned char> bytes(3 * 1600, 0x5A);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = kLoopback;
  to.sin_port = htons(receiver.port);
  iovec part{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof(to);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // Aligned for cmsghdr because CMSG_FIRSTHDR returns a pointer to one inside this array.
  // CMSG_SPACE includes the padding after the value, while cmsg_len below takes CMSG_LEN, which
  // leaves it out.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  // Has to follow the assignments to msg_control and msg_controllen: CMSG_FIRSTHDR reads both and
  // gives null when there is no room for a header.
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t segment = 1600;
  // Copied bytewise, since CMSG_DATA is not guaranteed to be aligned for the value's type.
  std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
  ASSERT_EQ(::sendmsg(sender_, &message, 0), static_cast<ssize_t>(bytes.size()));
  const std::vector<unsigned char> after = Tagged(1, 20);
  ASSERT_EQ(SocketSend(sender_, after.data(), 20, kLoopback, receiver.port), 0);

  // Three discarded segments plus the short datagram make 4. The count is the same whether the
  // kernel delivers the 4800 bytes as one message or as three datagrams.
  receiver.ReadUntil(4);
  ASSERT_EQ(receiver.handler.seen.size(), 1u);
  EXPECT_EQ(receiver.handler.seen[0].bytes, after);
}

// ---- what a batch receive discards, as SocketReceive does ----

struct DiscardCase {
  const char* name;
  ReadKind read;
};

class DiscardedInABatch : public ::testing::TestWithParam<DiscardCase> {};

TEST_P(DiscardedInABatch, ZeroLengthAndOversizedDatagramsReachNobodyAndHideNothing) {
  Receiver receiver(GetParam().read);
  const SocketHandle sender = OpenBoundSocket(0, "127.0.0.1");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = kLoopback;
  to.sin_port = htons(receiver.port);
  // length 0 is an empty datagram; the tags say which ones must come through.
  const std::uint32_t lengths[] = {10, 0, MAX_DATAGRAM_BYTES + 1, MAX_DATAGRAM_BYTES, 0, 4000, 1};
  std::vector<std::vector<unsigned char>> delivered;
  for (unsigned i = 0; i < std::size(lengths); ++i) {
    const std::vector<unsigned char> bytes = Tagged(i, lengths[i]);
    ASSERT_EQ(::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
    if (lengths[i] >= 1 && lengths[i] <= MAX_DATAGRAM_BYTES) delivered.push_back(bytes);
  }
  receiver.ReadUntil(static_cast<std::uint32_t>(std::size(lengths)));
  ASSERT_EQ(receiver.handler.seen.size(), delivered.size());
  for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(receiver.handler.seen[i].bytes, delivered[i]) << i;
  CloseSocket(sender);
}

INSTANTIATE_TEST_SUITE_P(ReadWays, DiscardedInABatch,
                         ::testing::Values(DiscardCase{"Coalescing", ReadKind::COALESCING},
                                           DiscardCase{"Multiple", ReadKind::MULTIPLE},
                                           DiscardCase{"Single", ReadKind::SINGLE}),
                         [](const ::testing::TestParamInfo<DiscardCase>& param) {
                           return std::string(param.param.name);
                         });

// ---- batch bookkeeping ----

TEST(ReceiveBatch, AFullCallSaysMoreMayWaitAndACallWithRoomToSpareEmptiedTheSocket) {
  Receiver receiver(ReadKind::MULTIPLE);
  const SocketHandle sender = OpenBoundSocket(0, "127.0.0.1");
  // Three more than one call has slots for, so the first call fills up and the second has room to
  // spare.
  const unsigned count = RECEIVE_BATCH_MESSAGES + 3;
  for (unsigned i = 0; i < count; ++i) {
    const std::vector<unsigned char> bytes = Tagged(i, 50);
    ASSERT_EQ(SocketSend(sender, bytes.data(), 50, kLoopback, receiver.port), 0);
  }
  SocketWaiter waiter;
  // Shows only that something has come. The exact counts below rely on loopback having queued all
  // the datagrams by now.
  ASSERT_EQ(waiter.Wait(&receiver.socket, 1, kWaitMs), WaitOutcome::WAIT_SOCKET_READY);
  const ReceiveOutcome first = receiver.batch->Receive(receiver.socket, receiver.handler, 0);
  EXPECT_EQ(first.datagrams, RECEIVE_BATCH_MESSAGES);
  EXPECT_TRUE(first.full);
  const ReceiveOutcome second = receiver.batch->Receive(receiver.socket, receiver.handler, 0);
  EXPECT_EQ(second.datagrams, 3u);
  // False tells a reader that it can stop without making another call just to find the socket
  // empty.
  EXPECT_FALSE(second.full);
  const ReceiveOutcome empty = receiver.batch->Receive(receiver.socket, receiver.handler, 0);
  EXPECT_EQ(empty.datagrams, 0u);
  EXPECT_FALSE(empty.full);
  ASSERT_EQ(receiver.handler.seen.size(), count);
  for (unsigned i = 0; i < count; ++i) EXPECT_EQ(receiver.handler.seen[i].bytes, Tagged(i, 50)) << i;
  // The read that found nothing is counted as a call too, though it adds no datagrams.
  EXPECT_EQ(receiver.batch->Counters().systemCalls, 3u);
  EXPECT_EQ(receiver.batch->Counters().datagrams, count);
  CloseSocket(sender);
}

TEST(ReceiveBatch, AnInvalidSocketReadsNothing) {
  ReceiveBatch batch(true);
  RecordingHandler handler;
  const ReceiveOutcome outcome = batch.Receive(INVALID_SOCKET_HANDLE, handler, 0);
  EXPECT_EQ(outcome.datagrams, 0u);
  // Not full, so a loop that reads until a call has room to spare ends here as well.
  EXPECT_FALSE(outcome.full);
  EXPECT_TRUE(handler.seen.empty());
}

TEST(SendBatch, LengthsOutOfRangeAreRefusedAndQueueNothing) {
  const SocketHandle sender = OpenBoundSocket(0, "127.0.0.1");
  SendBatch batch(sender);
  // As long as the largest length tried below, so an Add that wrongly accepted it would still read
  // inside the buffer.
  const std::vector<unsigned char> bytes = Tagged(0, MAX_DATAGRAM_BYTES + 1);
  EXPECT_FALSE(batch.Add(bytes.data(), 0, kLoopback, 9));
  EXPECT_FALSE(batch.Add(bytes.data(), MAX_DATAGRAM_BYTES + 1, kLoopback, 9));
  EXPECT_FALSE(batch.Add(nullptr, 5, kLoopback, 9));
  EXPECT_EQ(batch.QueuedCount(), 0u);
  EXPECT_EQ(batch.Flush(), 0u);
  EXPECT_EQ(batch.Counters().systemCalls, 0u) << "an empty flush calls nobody";
  CloseSocket(sender);
}

TEST(SendBatch, ARefusedDatagramIsCountedAndTheRestStillGoInOrder) {
  // The platform refuses a datagram to port 0; it sits between two runs.
  for (BatchSendMode mode : {BatchSendMode::SEND_SEGMENTED, BatchSendMode::SEND_MULTIPLE, BatchSendMode::SEND_SINGLE}) {
    // New for each mode, so the count that ReadUntil expects starts from zero again.
    Receiver receiver(ReadKind::COALESCING);
    const SocketHandle sender = OpenBoundSocket(0, "127.0.0.1");
    SendBatch batch(sender, mode);
    // Taken from the batch instead of the loop variable, because a kernel without segmented sends
    // may make it start in a slower mode than the one asked for.
    const BatchSendMode before = batch.Mode();
    std::vector<std::vector<unsigned char>> expected;
    for (unsigned i = 0; i < 5; ++i) {
      const std::vector<unsigned char> bytes = Tagged(i, kFull);
      const bool refused = i == 2;
      // Add accepts port 0 and returns true; the refusal appears only in the result of Flush.
      // Datagrams 0 and 1 lie before it and 3 and 4 after it, so sending has to resume past the
      // failure.
      ASSERT_TRUE(batch.Add(bytes.data(), kFull, kLoopback, refused ? 0 : receiver.port));
      if (!refused) expected.push_back(bytes);
    }
    EXPECT_EQ(batch.Flush(), 1u);
    EXPECT_EQ(batch.Mode(), before) << "a lone refused datagram is no reason to send slower";
    receiver.ReadUntil(4);
    ASSERT_EQ(receiver.handler.seen.size(), 4u);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(receiver.handler.seen[i].bytes, expected[i]) << i;
    CloseSocket(sender);
  }
}

// ---- splitting a received message ----

struct SplitCase {
  const char* name;
  std::uint32_t length;
  std::uint32_t segmentBytes;
  // Includes the pieces that are discarded, so it can be larger than the number of lengths in
  // handedOn.
  std::uint32_t datagrams;               // what the split counts
  std::vector<std::uint32_t> handedOn;  // the lengths handed to the handler, in order
};

// 44 * 1464 + 3 = 64419 bytes, cut into 45 pieces of which the last has 3 bytes.
std::vector<std::uint32_t> LongestRunPieces() {
  std::vector<std::uint32_t> pieces(44, kFull);
  pieces.push_back(3);
  return pieces;
}

class SplitMessage : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitMessage, CutsAtTheSegmentSizeAndHandsOnOnlyWhatFits) {
  const SplitCase& c = GetParam();
  std::vector<unsigned char> bytes(c.length);
  // The pattern repeats every 256 bytes, and neither 1000 nor 1464 is a multiple of that, so a
  // piece taken from the wrong segment has different content.
  for (std::uint32_t i = 0; i < c.length; ++i) bytes[i] = static_cast<unsigned char>(i * 13u + 1u);
  RecordingHandler handler;
  EXPECT_EQ(SplitReceivedMessage(bytes.data(), c.length, c.segmentBytes, kLoopback, 77, handler, 2), c.datagrams);
  ASSERT_EQ(LengthsOf(handler.seen), c.handedOn);
  // Each piece handed on is the next stretch of the message.
  std::size_t offset = 0;
  // Adding up only the recorded lengths gives the right offsets because no row hands on a piece
  // after a discarded one.
  for (const Seen& s : handler.seen) {
    // Has to stop the test here, since the iterators built in the next step would otherwise run
    // past the end of bytes.
    ASSERT_LE(offset + s.bytes.size(), bytes.size());
    EXPECT_EQ(s.bytes, std::vector<unsigned char>(bytes.begin() + offset, bytes.begin() + offset + s.bytes.size()));
    EXPECT_EQ(s.port, 77);
    EXPECT_EQ(s.bindingIndex, 2u);
    offset += s.bytes.size();
  }
}

// A segment size of 0 means the message is a single datagram. An empty message still counts as 1
// but is not handed on, with or without a segment size. OversizedSegments has 4700 bytes, cut as
// 1600, 1600 and 1500: three are counted and none is handed on, not even the shorter last one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitMessage,
    ::testing::Values(SplitCase{"Empty", 0, 0, 1, {}}, SplitCase{"EmptyWithASegmentSize", 0, kFull, 1, {}},
                      SplitCase{"OneDatagram", 10, 0, 1, {10}}, SplitCase{"LongestDatagram", MAX_DATAGRAM_BYTES, 0, 1,
                                                                          {MAX_DATAGRAM_BYTES}},
                      SplitCase{"OversizedDatagram", MAX_DATAGRAM_BYTES + 1, 0, 1, {}},
                      SplitCase{"SegmentLongerThanTheMessage", 500, kFull, 1, {500}},
                      SplitCase{"EvenRun", 3 * 1000, 1000, 3, {1000, 1000, 1000}},
                      SplitCase{"ShorterLast", 2 * 1000 + 1, 1000, 3, {1000, 1000, 1}},
                      SplitCase{"OneByteSegments", 4, 1, 4, {1, 1, 1, 1}},
                      SplitCase{"OversizedSegments", 3 * 1600 - 100, 1600, 3, {}},
                      SplitCase{"LongestRun", 44 * kFull + 3, kFull, 45, LongestRunPieces()}),
    [](const ::testing::TestParamInfo<SplitCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qv
