/*
 * Exercises the UDP socket functions against the platform's real network stack, over the loopback
 * interface. The fixture opens a receiver and a sender for each test; a typical test sends, waits
 * until the receiver is readable, calls SocketReceive once and looks at what RecordingHandler
 * stored. SocketReceive returns 1 after handing a datagram to the handler, 0 when it delivered
 * nothing and -1 on failure. Many tests set the error code to 99 first, so that a value left
 * unwritten shows up. The tests outside the fixture cover port sharing, descriptor cleanup, text
 * conversion of addresses, name lookup and the local address list.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <set>
#include <vector>

#include "platform/Socket.h"
#include "platform/SocketWaiter.h"

namespace qv {
namespace {

// Network byte order is the form in which SocketSend takes an address and the handler receives
// one, so the tests compare it without converting.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

struct Datagram {
  std::uint32_t address;
  std::uint16_t port;
  std::vector<unsigned char> bytes;
  std::uint32_t bindingIndex;
};

class RecordingHandler : public DatagramHandler {
 public:
  void HandleDatagram(std::uint32_t address, std::uint16_t port, const unsigned char* data, std::uint32_t length,
                      std::uint32_t bindingIndex) override {
    // Copies the bytes during the call, so a record does not depend on how long the buffer behind
    // data stays valid.
    seen.push_back(Datagram{address, port, std::vector<unsigned char>(data, data + length), bindingIndex});
  }
  std::vector<Datagram> seen;
};

// Byte i is (i * 7 + 1) modulo 256: 1, 8, 15 and so on, with 260 at i = 37 wrapping to 4. Because
// 7 is odd, a value returns only after 256 bytes, so content shifted by a few bytes does not
// compare equal.
std::vector<unsigned char> Pattern(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  return bytes;
}

// Two loopback sockets on ports the platform chose.
class LoopbackSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the platform pick free ports, so the tests do not depend on a fixed port being
    // available. The receiver's port has to be read back before Send can address it.
    receiver_ = OpenBoundSocket(0, "127.0.0.1");
    sender_ = OpenBoundSocket(0, "127.0.0.1");
    ASSERT_NE(receiver_, INVALID_SOCKET_HANDLE);
    ASSERT_NE(sender_, INVALID_SOCKET_HANDLE);
    receiverPort_ = LocalPortOf(receiver_);
    ASSERT_NE(receiverPort_, 0);
  }
  void TearDown() override {
    CloseSocket(receiver_);
    CloseSocket(sender_);
  }

  // Waits (bounded, returning as soon as data is there) until the receiver can be read.
  void AwaitReceiver() {
    ASSERT_EQ(waiter_.Wait(&receiver_, 1, 5000), WaitOutcome::WAIT_SOCKET_READY) << "no datagram arrived";
  }

  void Send(const std::vector<unsigned char>& bytes) {
    // Success is 0 here, not the number of bytes as with sendto.
    ASSERT_EQ(SocketSend(sender_, bytes.data(), static_cast<std::uint32_t>(bytes.size()), kLoopback, receiverPort_), 0);
  }

  SocketHandle receiver_ = INVALID_SOCKET_HANDLE;
  SocketHandle sender_ = INVALID_SOCKET_HANDLE;
  std::uint16_t receiverPort_ = 0;
  SocketWaiter waiter_;
  RecordingHandler handler_;
};

TEST_F(LoopbackSockets, PortZeroBindsAnEphemeralPortThatLocalPortOfReports) {
  const std::uint16_t senderPort = LocalPortOf(sender_);
  EXPECT_NE(senderPort, 0);
  EXPECT_NE(senderPort, receiverPort_);
  // The reported port is the one datagrams really reach and come from.
  Send({42});
  AwaitReceiver();
  int errorCode = 99;
  ASSERT_EQ(SocketReceive(receiver_, handler_, &errorCode, 0), 1);
  ASSERT_EQ(handler_.seen.size(), 1u);
  EXPECT_EQ(handler_.seen[0].port, senderPort);
  EXPECT_EQ(handler_.seen[0].address, kLoopback);
}

TEST_F(LoopbackSockets, SocketsAreNonBlockingAndCloseOnExec) {
  // The handle is used directly as a POSIX descriptor. The non-blocking mode is a file status flag
  // (F_GETFL), while close-on-exec is a descriptor flag (F_GETFD), hence two different queries.
  EXPECT_NE(::fcntl(receiver_, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(receiver_, F_GETFD) & FD_CLOEXEC, 0);
  int reuse = 0, broadcast = 0;
  socklen_t length = sizeof(int);
  ASSERT_EQ(::getsockopt(receiver_, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
  ASSERT_EQ(::getsockopt(receiver_, SOL_SOCKET, SO_BROADCAST, &broadcast, &length), 0);
  EXPECT_EQ(reuse, 0) << "another program must not be able to bind our port";
  EXPECT_NE(broadcast, 0);
}

TEST(SocketSharing, AFixedPortIsSharedOnlyWhenAskedAndFreePortsNeverCollide) {
  const SocketHandle first = OpenBoundSocket(0, "127.0.0.1");
  ASSERT_NE(first, INVALID_SOCKET_HANDLE);
  const std::uint16_t port = LocalPortOf(first);
  EXPECT_EQ(OpenBoundSocket(port, "127.0.0.1"), INVALID_SOCKET_HANDLE) << "the port is taken";
  CloseSocket(first);

  const SocketHandle shared = OpenBoundSocket(0, "127.0.0.1", true);
  ASSERT_NE(shared, INVALID_SOCKET_HANDLE);
  const SocketHandle second = OpenBoundSocket(LocalPortOf(shared), "127.0.0.1", true);
  EXPECT_NE(second, INVALID_SOCKET_HANDLE) << "both asked to share";
  CloseSocket(second);
  CloseSocket(shared);

  // All 400 sockets stay open until the loop is done. A socket closed earlier would give its port
  // back, and seeing that port again would then be legitimate. The second member of insert's
  // result is false when the port is already in the set.
  std::vector<SocketHandle> sockets;
  std::set<std::uint16_t> ports;
  for (int i = 0; i < 400; ++i) {
    sockets.push_back(OpenBoundSocket(0, "127.0.0.1"));
    ASSERT_NE(sockets.back(), INVALID_SOCKET_HANDLE);
    EXPECT_TRUE(ports.insert(LocalPortOf(sockets.back())).second) << "port handed out twice";
  }
  for (SocketHandle socket : sockets) CloseSocket(socket);
}

struct SizeCase {
  std::size_t length;
  bool delivered;
};

class DatagramSizes : public LoopbackSockets, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DatagramSizes, UpTo1492BytesArriveWholeLongerOnesAreDiscardedUnseen) {
  const SizeCase& c = GetParam();
  const std::vector<unsigned char> bytes = Pattern(c.length);
  Send(bytes);
  AwaitReceiver();
  int errorCode = 99;
  // The last argument, 7, must reach the handler unchanged as the binding index.
  const int result = SocketReceive(receiver_, handler_, &errorCode, 7);
  if (c.delivered) {
    EXPECT_EQ(result, 1);
    ASSERT_EQ(handler_.seen.size(), 1u);
    EXPECT_EQ(handler_.seen[0].bytes, bytes);
    EXPECT_EQ(handler_.seen[0].bindingIndex, 7u);
  } else {
    // To the caller an oversized datagram looks just like an empty socket: result 0 and error code
    // 0. At 1493 bytes, one over the limit, the handler is not called at all.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(errorCode, 0);
    EXPECT_TRUE(handler_.seen.empty());
  }
  // Either way the datagram is gone: nothing is left to read.
  errorCode = 99;
  EXPECT_EQ(SocketReceive(receiver_, handler_, &errorCode, 7), 0);
  EXPECT_EQ(errorCode, 0);
  EXPECT_EQ(handler_.seen.size(), c.delivered ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DatagramSizes,
                         ::testing::Values(SizeCase{1, true}, SizeCase{1491, true}, SizeCase{1492, true},
                                           SizeCase{1493, false}, SizeCase{1600, false}),
                         [](const ::testing::TestParamInfo<SizeCase>& param) {
                           // The length becomes the suffix of the test name, so two cases with the
                           // same length would clash.
                           return std::to_string(param.param.length);
                         });

TEST_F(LoopbackSockets, DiscardedDatagramDoesNotHideTheNextOne) {
  Send(Pattern(1600));
  Send(Pattern(10));
  AwaitReceiver();
  int errorCode = 99;
  // A result of 0 does not prove that the queue is empty: this call uses up the 1600-byte
  // datagram, and the 10-byte one behind it makes the next wait report the socket as ready again.
  EXPECT_EQ(SocketReceive(receiver_, handler_, &errorCode, 0), 0);
  AwaitReceiver();
  EXPECT_EQ(SocketReceive(receiver_, handler_, &errorCode, 0), 1);
  ASSERT_EQ(handler_.seen.size(), 1u);
  EXPECT_EQ(handler_.seen[0].bytes, Pattern(10));
}

TEST_F(LoopbackSockets, ZeroLengthDatagramYieldsMinusOneAndReachesNobody) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = kLoopback;
  to.sin_port = htons(receiverPort_);
  // Calls sendto directly with a length of 0. It returns the number of bytes sent, so 0 means
  // success here.
  ASSERT_EQ(::sendto(sender_, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
  AwaitReceiver();
  int errorCode = 99;
  // An empty datagram gives the same -1 and error code -1 as a receive on an invalid handle, so
  // the caller cannot tell the two apart by these values.
  EXPECT_EQ(SocketReceive(receiver_, handler_, &errorCode, 0), -1);
  EXPECT_EQ(errorCode, -1);
  EXPECT_TRUE(handler_.seen.empty());
}

// A burst that arrives while the reader is busy waits in the receive buffer instead of
// being dropped (each drop costs the peer a resend more than 100 ms later).
TEST_F(LoopbackSockets, BurstOfFullDatagramsWaitsUnreadWithoutLoss) {
  // Linux caps the receive buffer a program may ask for at this value. The test is skipped when
  // the file cannot be read or the cap is too low, since losses would then say nothing about the
  // socket code.
  std::ifstream limitFile("/proc/sys/net/core/rmem_max");
  std::uint64_t platformLimit = 0;
  if (!(limitFile >> platformLimit) || platformLimit < SOCKET_RECEIVE_BUFFER_BYTES)
    GTEST_SKIP() << "the platform caps receive buffers below " << SOCKET_RECEIVE_BUFFER_BYTES << " bytes";
  constexpr int BURST = 800;  // about 2 MB of buffer space on loopback; 256 KiB held some 230
  const std::vector<unsigned char> bytes = Pattern(MAX_DATAGRAM_BYTES);
  for (int i = 0; i < BURST; ++i) Send(bytes);
  // Reading starts only after the last send, so the whole burst has to fit in the buffer. The loop
  // ends at the first result other than 1, so a dropped datagram shows as a lower count and not as
  // a hang.
  int received = 0;
  int errorCode = 0;
  while (SocketReceive(receiver_, handler_, &errorCode, 0) == 1) ++received;
  EXPECT_EQ(received, BURST);
}

TEST_F(LoopbackSockets, NothingWaitingGivesZeroAtOnce) {
  int errorCode = 99;
  EXPECT_EQ(SocketReceive(receiver_, handler_, &errorCode, 0), 0);
  EXPECT_EQ(errorCode, 0);
  EXPECT_TRUE(handler_.seen.empty());
}

TEST_F(LoopbackSockets, InvalidSocketFailsBothWays) {
  int errorCode = 99;
  EXPECT_EQ(SocketReceive(INVALID_SOCKET_HANDLE, handler_, &errorCode, 0), -1);
  EXPECT_EQ(errorCode, -1);
  const unsigned char one = 1;
  EXPECT_EQ(SocketSend(INVALID_SOCKET_HANDLE, &one, 1, kLoopback, receiverPort_), -1);
  // Port 0 serves as the failure value, which is why the tests check for it before using a port.
  EXPECT_EQ(LocalPortOf(INVALID_SOCKET_HANDLE), 0);
}

TEST_F(LoopbackSockets, SendToTextConvertsTheDottedAddress) {
  const unsigned char bytes[3] = {1, 2, 3};
  ASSERT_EQ(SocketSendToText(sender_, bytes, 3, "127.0.0.1", receiverPort_), 0);
  AwaitReceiver();
  int errorCode = 99;
  ASSERT_EQ(SocketReceive(receiver_, handler_, &errorCode, 0), 1);
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas in the list would split it into several macro arguments.
  EXPECT_EQ(handler_.seen[0].bytes, (std::vector<unsigned char>{1, 2, 3}));
}

TEST_F(LoopbackSockets, SendWithTtlUsesItOnceAndRestoresTheOption) {
  // The value differs from the usual default of 64, so a send that put back the default instead of
  // the earlier setting would fail the check below.
  const int before = 17;
  ASSERT_EQ(::setsockopt(sender_, IPPROTO_IP, IP_TTL, &before, sizeof(before)), 0);
  const int on = 1;
  // Asks the platform to attach the time-to-live to received datagrams. A refusal is only
  // remembered, so the check that the option is restored still runs before the test is skipped.
  const bool canSeeTtl = ::setsockopt(receiver_, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)) == 0;

  const unsigned char bytes[2] = {0x00, 0x01};
  ASSERT_EQ(SocketSendWithTtl(sender_, bytes, 2, "127.0.0.1", receiverPort_, 3), 0);
  int after = 0;
  socklen_t length = sizeof(after);
  ASSERT_EQ(::getsockopt(sender_, IPPROTO_IP, IP_TTL, &after, &length), 0);
  EXPECT_EQ(after, before);

  // The datagram itself carried the chosen time-to-live.
  AwaitReceiver();
  unsigned char data[16];
  // The CMSG macros read this buffer as cmsghdr structures, so it needs their alignment, and
  // CMSG_SPACE adds room for the header and padding around the int.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  iovec part{data, sizeof(data)};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  // Reads with recvmsg because the handler interface carries no time-to-live. The result is the
  // datagram's length, 2 bytes.
  ASSERT_EQ(::recvmsg(receiver_, &message, MSG_DONTWAIT), 2);
  if (!canSeeTtl) GTEST_SKIP() << "platform does not report a datagram's time-to-live";
  int seenTtl = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    // Copied with memcpy because CMSG_DATA does not promise a pointer aligned for an int.
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&seenTtl, CMSG_DATA(c), sizeof(int));
  }
  if (seenTtl == -1) GTEST_SKIP() << "platform does not report a datagram's time-to-live";
  EXPECT_EQ(seenTtl, 3);
}

TEST_F(LoopbackSockets, ASecondSocketCannotTakeAPortInUse) {
  EXPECT_EQ(OpenBoundSocket(receiverPort_, "127.0.0.1"), INVALID_SOCKET_HANDLE);
  EXPECT_EQ(OpenBoundSocket(receiverPort_, "127.0.0.1", true), INVALID_SOCKET_HANDLE)
      << "sharing needs both sockets to ask for it";
}

TEST(OpenBoundSocket, FailedBindReturnsInvalidAndLeaksNoDescriptor) {
  // A socket without address reuse holds the port, so our bind to it must fail.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  // The port stays zero, so the platform picks one for the holder as well, and LocalPortOf reads
  // it back.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = kLoopback;
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
  const std::uint16_t heldPort = LocalPortOf(holder);
  ASSERT_NE(heldPort, 0);

  // POSIX open returns the lowest free descriptor number. If the probe gets 5 and is closed, the
  // failing call may take 5 for its socket; the next open gets 5 again only if that socket was
  // closed.
  const int probe = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(probe, 0);
  ::close(probe);
  EXPECT_EQ(OpenBoundSocket(heldPort, "127.0.0.1"), INVALID_SOCKET_HANDLE);
  const int next = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(next, probe) << "the half-made socket was left open";
  ::close(next);
  ::close(holder);
}

// The octets are compared in memory order, so the expectations hold on any byte order.
// Out-of-range, empty and null text all give four octets of 255, which is also the broadcast
// address, so a caller cannot tell that address from a failure.
TEST(DottedTextToAddress, StandardConversionInNetworkOrder) {
  struct Case {
    const char* text;
    std::vector<unsigned char> octets;
  };
  const Case cases[] = {
      {"1.2.3.4", {1, 2, 3, 4}},
      {"127.0.0.1", {127, 0, 0, 1}},
      {"1.2.3.256", {255, 255, 255, 255}},
      {"", {255, 255, 255, 255}},
      {nullptr, {255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    const std::uint32_t address = DottedTextToAddress(c.text);
    unsigned char octets[4];
    std::memcpy(octets, &address, 4);
    EXPECT_EQ(std::vector<unsigned char>(octets, octets + 4), c.octets) << (c.text ? c.text : "(null)");
  }
}

TEST(ResolveHostName, LocalNamesAndNothingForNoName) {
  // Names that resolve from the hosts file or as numbers: no DNS traffic.
  const char* local = ResolveHostName("localhost");
  ASSERT_NE(local, nullptr);
  EXPECT_STREQ(local, "127.0.0.1");
  const char* numeric = ResolveHostName("9.8.7.6");
  ASSERT_NE(numeric, nullptr);
  EXPECT_STREQ(numeric, "9.8.7.6");
  EXPECT_EQ(ResolveHostName(nullptr), nullptr);
  EXPECT_EQ(ResolveHostName(""), nullptr);
}

TEST(LocalAddressList, TenEntriesAtMostInSixteenByteSlots) {
  // Twelve addresses go in and ten come out. Entry i starts at byte i * 16, so entry 9 covers
  // bytes 144 to 159. The G bytes behind the list reveal a write past its end.
  std::uint32_t addresses[12];
  for (unsigned i = 0; i < 12; ++i) {
    const std::string text = "192.0.2." + std::to_string(100 + i);
    addresses[i] = DottedTextToAddress(text.c_str());
  }
  char output[LOCAL_ADDRESS_LIST_BYTES + 8];
  std::memset(output, 0, LOCAL_ADDRESS_LIST_BYTES);
  std::memset(output + LOCAL_ADDRESS_LIST_BYTES, 'G', 8);
  EXPECT_EQ(WriteAddressList(addresses, 12, output), 10u);
  for (unsigned i = 0; i < 10; ++i) {
    EXPECT_STREQ(output + i * 16, ("192.0.2." + std::to_string(100 + i)).c_str());
  }
  EXPECT_EQ(std::string(output + LOCAL_ADDRESS_LIST_BYTES, 8), "GGGGGGGG");

  // The longest dotted text fits its slot with the terminator.
  const std::uint32_t longest = DottedTextToAddress("255.255.255.254");
  // Fifteen characters and the terminator fill bytes 0 to 15 exactly. As the buffer holds Z and
  // not zeros, the terminator must come from WriteAddressList, and a Z left at byte 16 shows that
  // the next slot was not touched.
  std::memset(output, 'Z', 32);
  EXPECT_EQ(WriteAddressList(&longest, 1, output), 1u);
  EXPECT_STREQ(output, "255.255.255.254");
  EXPECT_EQ(output[16], 'Z');
}

TEST(LocalAddressList, MachineAddressesAreDottedEntriesFromTheStart) {
  char output[LOCAL_ADDRESS_LIST_BYTES + 8];
  std::memset(output, 0, LOCAL_ADDRESS_LIST_BYTES);
  std::memset(output + LOCAL_ADDRESS_LIST_BYTES, 'G', 8);
  ListLocalAddresses(output);
  bool ended = false;
  // The addresses depend on the machine, so only the shape is checked. With two addresses, entries
  // 0 and 1 hold text and the rest are empty; text after an empty entry fails, because readers may
  // stop at the first empty one.
  for (unsigned i = 0; i < LOCAL_ADDRESS_MAX_COUNT; ++i) {
    const char* entry = output + i * LOCAL_ADDRESS_ENTRY_BYTES;
    ASSERT_NE(std::memchr(entry, '\0', LOCAL_ADDRESS_ENTRY_BYTES), nullptr) << "entry " << i << " unterminated";
    if (entry[0] == '\0') {
      ended = true;
      continue;
    }
    EXPECT_FALSE(ended) << "entry " << i << " follows an empty one";
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, entry, &parsed), 1) << entry;
  }
  EXPECT_EQ(std::string(output + LOCAL_ADDRESS_LIST_BYTES, 8), "GGGGGGGG");
}

}  // namespace
}  // namespace qv
