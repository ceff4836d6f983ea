/*
 * Moves IPv4 UDP datagrams many per system call. On the sending side, datagrams are copied back to
 * back into one store, and a flush walks that queue in the current mode. Each sending step returns
 * the index to go on from, so when the platform refuses a mode the step lowers it and the rest of
 * the queue goes the slower way, without repeating what has gone. On the receiving side, one
 * non-blocking read fills fixed slots of a store, and each filled slot is split into datagrams for
 * the handler. Modes only ever step down, for the life of the batch.
 */
#include "platform/DatagramBatch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "platform/Assert.h"

namespace qv {

static_assert(SEND_BATCH_DATAGRAMS <= SEGMENTS_PER_SEND_MAX, "a run never holds more than one segmented send may");
// This bound also lets a datagram's length fit the 16-bit segment size: it is at most 65507.
static_assert(MAX_DATAGRAM_BYTES <= UDP_MAX_PAYLOAD_BYTES, "every datagram fits a send");
static_assert(UDP_MAX_PAYLOAD_BYTES <= COALESCED_MESSAGE_BYTES, "a coalesced run fits one message");

namespace {

// The segment size travels as a 16-bit value in its control message.
using SegmentSize = std::uint16_t;
constexpr std::size_t SEGMENT_CONTROL_BYTES = CMSG_SPACE(sizeof(SegmentSize));
// Room for the coalescing control message and a few others a caller may have switched on
// (a datagram's time-to-live, say), so the segment size is never cut off.
constexpr std::size_t RECEIVE_CONTROL_MESSAGES = 4;
// Counted in ints because the coalescing size is read as an int, unlike the 16-bit size that goes
// out with a send.
constexpr std::size_t RECEIVE_CONTROL_BYTES = RECEIVE_CONTROL_MESSAGES * CMSG_SPACE(sizeof(int));

// The address is already in network order and is stored as it is; only the port is converted here.
sockaddr_in MakeIpv4(std::uint32_t address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  return to;
}

// Errors by which a platform says it cannot send a segmented run on this socket (no
// support in the kernel or the route, no checksum offload on the device, a segment larger
// than the path allows); the same datagrams can still go one by one.
bool RefusesSegmentation(int error) { return error == EIO || error == EINVAL || error == ENOPROTOOPT; }

// The segment size of a coalesced message; 0 when it came as one datagram.
std::uint32_t SegmentSizeOf(msghdr& message) {
#ifdef UDP_GRO
  // Other control messages may come before the wanted one, so the whole list is searched.
  for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr; control = CMSG_NXTHDR(&message, control)) {
    if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO) {
      int size = 0;
      // Copied rather than read through a cast pointer, since the data of a control message need
      // not be aligned for an int.
      std::memcpy(&size, CMSG_DATA(control), sizeof(size));
      return size > 0 ? static_cast<std::uint32_t>(size) : 0u;
    }
  }
#else
  (void)message;
#endif
  return 0;
}

}  // namespace

bool EnableReceiveCoalescing(SocketHandle socket) {
#ifdef UDP_GRO
  if (socket == INVALID_SOCKET_HANDLE) return false;
  const int on = 1;
  return ::setsockopt(socket, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
#else
  (void)socket;
  return false;
#endif
}

// ---- sending ----

struct SendBatch::Scratch {
  // Entries with the same index belong together: each message header points into the other arrays,
  // so these must stay in place until the system call returns.
  mmsghdr messages[SEND_BATCH_DATAGRAMS];
  iovec parts[SEND_BATCH_DATAGRAMS];
  sockaddr_in targets[SEND_BATCH_DATAGRAMS];
  // CMSG_SPACE rounds its size up to the control alignment, so every row starts aligned, not just
  // the first.
  alignas(cmsghdr) unsigned char control[SEND_BATCH_DATAGRAMS][SEGMENT_CONTROL_BYTES];
  std::uint32_t firstDatagram[SEND_BATCH_DATAGRAMS + 1];  // message m carries datagrams [m], up to [m + 1]
};

SendBatch::SendBatch(SocketHandle socket, BatchSendMode fastest)
    : socket_(socket),
      mode_(fastest),
      store_(new unsigned char[SEND_BATCH_BYTES]),
      queued_(new Queued[SEND_BATCH_DATAGRAMS]),
      scratch_(new Scratch) {
#ifndef UDP_SEGMENT
  if (mode_ == BatchSendMode::SEND_SEGMENTED) mode_ = BatchSendMode::SEND_MULTIPLE;
#endif
}

// Defined here because destroying the unique_ptr needs the complete Scratch type, which the header
// only declares.
SendBatch::~SendBatch() = default;

bool SendBatch::Add(const unsigned char* data, std::uint32_t length, std::uint32_t address, std::uint16_t port) {
  if (data == nullptr || length == 0 || length > MAX_DATAGRAM_BYTES) return false;
  // Holds because the add that fills the batch also flushes it: fewer than 64 are queued on entry,
  // each of at most MAX_DATAGRAM_BYTES.
  QV_ASSERT(count_ < SEND_BATCH_DATAGRAMS && usedBytes_ + length <= SEND_BATCH_BYTES);
  std::memcpy(store_.get() + usedBytes_, data, length);
  queued_[count_++] = Queued{usedBytes_, length, address, port};
  usedBytes_ += length;
  // True from Add therefore means queued, not sent; the refusals of this flush are not reported to
  // the caller.
  if (count_ == SEND_BATCH_DATAGRAMS) Flush();  // a full batch goes at once
  return true;
}

std::uint32_t SendBatch::Flush() {
  if (count_ == 0) return 0;
  // Counted once here, before sending, so a datagram retried in a slower mode is not counted
  // twice; refused ones are included.
  counters_.datagrams += count_;
  std::uint32_t refused = 0;
  std::uint32_t next = 0;
  // Ends after at most three steps: each one either returns count_ or lowers the mode, and
  // SendSingle always returns count_.
  while (next < count_) {
    switch (mode_) {
      case BatchSendMode::SEND_SEGMENTED: next = SendSegmented(next, refused); break;
      case BatchSendMode::SEND_MULTIPLE: next = SendMultiple(next, refused); break;
      case BatchSendMode::SEND_SINGLE: next = SendSingle(next, refused); break;
    }
  }
  count_ = 0;
  usedBytes_ = 0;
  return refused;
}

// Grows a run from first for as long as the kernel, cutting at the head's length, would give back
// the same datagrams. Lengths 100, 100, 40, 100 to one target make a run of three, and the fourth
// starts the next. The byte limit can end a run before the count does: at 1400 bytes each, 46 fit,
// as 47 would need 65800 of the 65507 allowed.
std::uint32_t SendBatch::RunEnd(std::uint32_t first) const {
  const Queued& head = queued_[first];
  std::uint32_t total = head.length;
  std::uint32_t end = first + 1;
  while (end < count_ && end - first < SEGMENTS_PER_SEND_MAX) {
    const Queued& next = queued_[end];
    if (next.address != head.address || next.port != head.port || next.length > head.length ||
        total + next.length > UDP_MAX_PAYLOAD_BYTES)
      break;
    total += next.length;
    ++end;
    if (next.length < head.length) break;  // only the last of a run may be shorter
  }
  return end;
}

// Builds one message per run, then sends them all, resuming after whatever part the platform took.
std::uint32_t SendBatch::SendSegmented(std::uint32_t first, std::uint32_t& refused) {
#ifdef UDP_SEGMENT
  Scratch& s = *scratch_;
  std::uint32_t messageCount = 0;
  for (std::uint32_t at = first; at < count_; ++messageCount) {
    const std::uint32_t end = RunEnd(at);
    const Queued& head = queued_[at];
    const Queued& last = queued_[end - 1];
    // A run's datagrams lie back to back in the store: one part covers them all.
    s.parts[messageCount] = iovec{store_.get() + head.offset, last.offset + last.length - head.offset};
    s.targets[messageCount] = MakeIpv4(head.address, head.port);
    msghdr& message = s.messages[messageCount].msg_hdr;
    message = msghdr{};
    message.msg_name = &s.targets[messageCount];
    message.msg_namelen = sizeof(sockaddr_in);
    message.msg_iov = &s.parts[messageCount];
    message.msg_iovlen = 1;
    // A lone datagram carries no segment size, so it is sent as an ordinary message.
    if (end - at > 1) {
      message.msg_control = s.control[messageCount];
      message.msg_controllen = SEGMENT_CONTROL_BYTES;
      cmsghdr* control = CMSG_FIRSTHDR(&message);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(SegmentSize));
      const SegmentSize size = static_cast<SegmentSize>(head.length);
      std::memcpy(CMSG_DATA(control), &size, sizeof(size));
    }
    // Runs of 3, 1 and 2 datagrams starting at 0 give 0, 3, 4 and, from the closing entry after
    // the loop, 6; neighbouring entries subtract to a run's length.
    s.firstDatagram[messageCount] = at;
    at = end;
  }
  s.firstDatagram[messageCount] = count_;

  std::uint32_t m = 0;
  while (m < messageCount) {
    // sendmmsg may take fewer messages than offered and reports an error only when the first one
    // fails, so an error here is about message m.
    const int sent = ::sendmmsg(socket_, s.messages + m, messageCount - m, 0);
    ++counters_.systemCalls;
    if (sent > 0) {
      m += static_cast<std::uint32_t>(sent);
      continue;
    }
    const int error = sent < 0 ? errno : 0;
    if (error == EINTR) continue;
    // The same errors on a lone datagram say nothing about segmentation, so there they count as a
    // refusal and the mode stays.
    const bool segmented = s.firstDatagram[m + 1] - s.firstDatagram[m] > 1;
    if (segmented && RefusesSegmentation(error)) {
      mode_ = BatchSendMode::SEND_MULTIPLE;
      // Messages before m have gone; the slower mode starts at the first datagram of the refused
      // run.
      return s.firstDatagram[m];
    }
    if (error == ENOSYS) {
      mode_ = BatchSendMode::SEND_SINGLE;
      return s.firstDatagram[m];
    }
    refused += s.firstDatagram[m + 1] - s.firstDatagram[m];  // this message is lost; the rest may still go
    ++m;
  }
  return count_;
#else
  mode_ = BatchSendMode::SEND_MULTIPLE;
  (void)refused;
  return first;
#endif
}

// Message m carries datagram first + m, so a fallback at first 10 and m 3 resumes at 13.
std::uint32_t SendBatch::SendMultiple(std::uint32_t first, std::uint32_t& refused) {
  Scratch& s = *scratch_;
  const std::uint32_t messageCount = count_ - first;
  for (std::uint32_t m = 0; m < messageCount; ++m) {
    const Queued& datagram = queued_[first + m];
    s.parts[m] = iovec{store_.get() + datagram.offset, datagram.length};
    s.targets[m] = MakeIpv4(datagram.address, datagram.port);
    msghdr& message = s.messages[m].msg_hdr;
    // Clears the control pointer a segmented attempt may have left in this record; otherwise the
    // message would still ask for segmentation.
    message = msghdr{};
    message.msg_name = &s.targets[m];
    message.msg_namelen = sizeof(sockaddr_in);
    message.msg_iov = &s.parts[m];
    message.msg_iovlen = 1;
  }
  std::uint32_t m = 0;
  while (m < messageCount) {
    const int sent = ::sendmmsg(socket_, s.messages + m, messageCount - m, 0);
    ++counters_.systemCalls;
    if (sent > 0) {
      m += static_cast<std::uint32_t>(sent);
      continue;
    }
    const int error = sent < 0 ? errno : 0;
    if (error == EINTR) continue;
    if (error == ENOSYS) {
      mode_ = BatchSendMode::SEND_SINGLE;
      return first + m;
    }
    ++refused;
    ++m;
  }
  return count_;
}

std::uint32_t SendBatch::SendSingle(std::uint32_t first, std::uint32_t& refused) {
  for (std::uint32_t i = first; i < count_; ++i) {
    const Queued& datagram = queued_[i];
    const sockaddr_in to = MakeIpv4(datagram.address, datagram.port);
    ssize_t sent;
    // An interrupted call sent nothing and is repeated; each attempt adds to the call count.
    do {
      sent = ::sendto(socket_, store_.get() + datagram.offset, datagram.length, 0,
                      reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      ++counters_.systemCalls;
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) ++refused;
  }
  return count_;
}

// ---- receiving ----

struct ReceiveBatch::Scratch {
  mmsghdr messages[RECEIVE_BATCH_MESSAGES];
  iovec parts[RECEIVE_BATCH_MESSAGES];
  sockaddr_in senders[RECEIVE_BATCH_MESSAGES];
  alignas(cmsghdr) unsigned char control[RECEIVE_BATCH_MESSAGES][RECEIVE_CONTROL_BYTES];
};

// A coalescing batch reserves 16 slots of 65536 bytes, 1 MiB. The store's size is computed from
// messageBytes_, which must stay declared before store_.
ReceiveBatch::ReceiveBatch(bool coalesced, BatchReceiveMode mode)
    : mode_(mode),
      messageBytes_(coalesced ? COALESCED_MESSAGE_BYTES : MAX_DATAGRAM_BYTES),
      // Left uninitialised: a page is touched only when a datagram lands in it.
      store_(new unsigned char[static_cast<std::size_t>(RECEIVE_BATCH_MESSAGES) * messageBytes_]),
      scratch_(new Scratch) {}

ReceiveBatch::~ReceiveBatch() = default;

ReceiveOutcome ReceiveBatch::Receive(SocketHandle socket, DatagramHandler& handler, std::uint32_t bindingIndex) {
  ReceiveOutcome outcome;
  if (socket == INVALID_SOCKET_HANDLE) return outcome;
  Scratch& s = *scratch_;
  const unsigned room = mode_ == BatchReceiveMode::RECEIVE_MULTIPLE ? RECEIVE_BATCH_MESSAGES : 1u;
  for (unsigned i = 0; i < room; ++i) {
    s.parts[i] = iovec{store_.get() + static_cast<std::size_t>(i) * messageBytes_, messageBytes_};
    msghdr& message = s.messages[i].msg_hdr;
    // Rebuilt before each read because the kernel overwrites the name length, control length and
    // flags with what it received.
    message = msghdr{};
    message.msg_name = &s.senders[i];
    message.msg_namelen = sizeof(sockaddr_in);
    message.msg_iov = &s.parts[i];
    message.msg_iovlen = 1;
    message.msg_control = s.control[i];
    message.msg_controllen = RECEIVE_CONTROL_BYTES;
    s.messages[i].msg_len = 0;
  }

  int got = -1;
  if (mode_ == BatchReceiveMode::RECEIVE_MULTIPLE) {
    do {
      got = ::recvmmsg(socket, s.messages, room, MSG_DONTWAIT, nullptr);
      ++counters_.systemCalls;
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno == ENOSYS) mode_ = BatchReceiveMode::RECEIVE_SINGLE;  // this call reads one the slower way
  }
  // Also entered straight after the ENOSYS fallback; slot 0 is already prepared and serves this
  // read.
  if (mode_ == BatchReceiveMode::RECEIVE_SINGLE) {
    ssize_t received;
    do {
      received = ::recvmsg(socket, &s.messages[0].msg_hdr, MSG_DONTWAIT);
      ++counters_.systemCalls;
    } while (received < 0 && errno == EINTR);
    // Zero bytes is an empty datagram, not an end of stream, so it still counts as one message.
    got = received < 0 ? -1 : 1;
    if (received >= 0) s.messages[0].msg_len = static_cast<unsigned>(received);
  }
  // Nothing waiting, or a socket error (which the call has now consumed).
  if (got <= 0) return outcome;

  outcome.full = static_cast<unsigned>(got) == room;
  for (unsigned i = 0; i < static_cast<unsigned>(got); ++i) {
    msghdr& message = s.messages[i].msg_hdr;
    if ((message.msg_flags & MSG_TRUNC) != 0) {
      ++outcome.datagrams;  // longer than the room for it: cut by the platform, so discarded unseen
      continue;
    }
    const unsigned char* data = store_.get() + static_cast<std::size_t>(i) * messageBytes_;
    // The handler gets pointers into the store, which the next Receive writes over.
    outcome.datagrams += SplitReceivedMessage(data, s.messages[i].msg_len, SegmentSizeOf(message),
                                              s.senders[i].sin_addr.s_addr, ntohs(s.senders[i].sin_port), handler,
                                              bindingIndex);
  }
  counters_.datagrams += outcome.datagrams;
  return outcome;
}

// Walks the message in steps of the segment size: 2500 bytes in segments of 1000 give pieces of
// 1000, 1000 and 500, and the result is 3.
std::uint32_t SplitReceivedMessage(const unsigned char* data, std::uint32_t length, std::uint32_t segmentBytes,
                                   std::uint32_t address, std::uint16_t port, DatagramHandler& handler,
                                   std::uint32_t bindingIndex) {
  if (length == 0) return 1;  // an empty datagram: read, and gone
  // Never zero, since length is not, so each pass of the loop makes progress.
  const std::uint32_t piece = segmentBytes == 0 || segmentBytes > length ? length : segmentBytes;
  std::uint32_t count = 0;
  for (std::uint32_t remaining = length; remaining > 0;) {
    const std::uint32_t pieceLength = remaining < piece ? remaining : piece;
    if (pieceLength <= MAX_DATAGRAM_BYTES) handler.HandleDatagram(address, port, data, pieceLength, bindingIndex);
    ++count;
    data += pieceLength;
    remaining -= pieceLength;
  }
  return count;
}

}  // namespace qv
