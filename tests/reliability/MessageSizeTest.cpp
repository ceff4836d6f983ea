// Message sizes: what the size reckoning says against what WriteMessage really writes, the
// split sizes at their limits, and sealed links that never send a datagram over mtu - 28,
// also for messages queued before the link key.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "DatagramTools.h"
#include "platform/MemoryHooks.h"
#include "reliability/ReliabilityLayer.h"
#include "serialize/BitBuffer.h"

namespace qv {
namespace {

using test::CaptureSink;
using test::DatagramBuilder;
using test::Parse;
using Bytes = std::vector<unsigned char>;

constexpr TimeUs T0 = 100000000;
constexpr SystemAddress PEER{0x0100007Fu, 4242};
constexpr unsigned char KEY[16] = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The most the estimate can fall short of the real record: the split flag (1), alignment
// (7), a partial last byte (7) and split fields of 82 bits reckoned at 80 (2).
constexpr std::uint32_t ESTIMATE_SHORTFALL_MAX_BITS = 17;

ReliableMessage Record(DeliveryKind kind, const Bytes& payload, std::uint32_t bitLength, std::uint32_t splitIndex = 0,
                       std::uint32_t splitCount = 0) {
  ReliableMessage m{};
  m.messageNumber = 0x01020304u;
  m.deliveryKind = kind;
  m.orderingChannel = 7;
  m.orderingIndex = 0xCAFEu;
  m.splitId = 0xBEEF;
  m.splitIndex = splitIndex;
  m.splitCount = splitCount;
  m.bitLength = bitLength;
  m.data = const_cast<unsigned char*>(payload.data());
  return m;
}

// Bits WriteMessage appends to a buffer already holding startBits bits.
std::uint32_t WrittenBits(const ReliableMessage& m, std::uint32_t startBits) {
  BitBuffer buffer;
  for (std::uint32_t i = 0; i < startBits; ++i) buffer.AppendOne();
  const std::uint32_t bits = WriteMessage(buffer, m);
  EXPECT_EQ(buffer.BitLength(), startBits + bits);
  return bits;
}

// One row per header kind (unordered, ordered; whole, split with short and long split
// fields), with the bits worked out by hand from the field widths.
TEST(MessageSizeTest, EstimatesHoldAgainstWhatWriteMessageWrites) {
  struct Case {
    const char* what;
    DeliveryKind kind;
    std::uint32_t splitIndex, splitCount;
    std::uint32_t bitLength;
    std::uint32_t startBits;
    std::uint32_t realBits;      // what WriteMessage appends
    std::uint32_t estimateBits;  // what the unsealed reckoning says
  };
  const Case cases[] = {
      // 36 fixed + 6 length = 42, aligned to 48, then one byte
      {"unordered, one byte", UNRELIABLE, 0, 0, 8, 0, 56, 35 + 8 + 17},
      // 34 + 36 + 17 = 87, aligned to 88: 54 bits before the payload
      {"unordered, first in a datagram", RELIABLE, 0, 0, 1439 * 8, 34, 54 + 1439 * 8, 35 + 1439 * 8 + 17},
      // 34 + 73 + 17 = 124, aligned to 128: 94 bits before the payload
      {"ordered, first in a datagram", RELIABLE_ORDERED, 0, 0, 8000, 34, 94 + 8000, 72 + 8000 + 17},
      // 5 + 73 + 6 = 84, aligned to 88; 13 bits take two bytes
      {"ordered, partial last byte", UNRELIABLE_SEQUENCED, 0, 0, 13, 5, 83 + 16, 72 + 13 + 17},
      // 7 + 73 + 17 = 97, aligned to 104; 300 bits take 38 bytes
      {"sequenced, odd start", RELIABLE_SEQUENCED, 0, 0, 300, 7, 97 + 304, 72 + 300 + 17},
      // 36 + 16 + 8 + 8 + 10 = 78, aligned to 80
      {"unordered fragment, short split fields", RELIABLE, 0, 3, 88, 0, 80 + 88, 35 + 88 + 17 + 80},
      // 34 + 73 + 16 + 19 + 26 + 17 = 185, aligned to 192
      {"ordered fragment, mid-size split fields", RELIABLE_ORDERED, 300, 70000, 1424 * 8, 34, 158 + 1424 * 8,
       72 + 1424 * 8 + 17 + 80},
      // 34 + 36 + 16 + 33 + 33 + 17 = 169, aligned to 176
      {"unordered fragment, longest split fields", UNRELIABLE, 0xFFFFFFFEu, 0xFFFFFFFFu, 1428 * 8, 34,
       142 + 1428 * 8, 35 + 1428 * 8 + 17 + 80},
      // every shortfall at once: 2 + 135 = 137, aligned to 144; 257 bits take 33 bytes
      {"largest shortfall", UNRELIABLE, 0xFFFFFFFEu, 0xFFFFFFFFu, 257, 2, 142 + 264, 35 + 257 + 17 + 80},
  };
  for (const Case& c : cases) {
    const Bytes payload((c.bitLength + 7) / 8, 0x6B);
    const ReliableMessage m = Record(c.kind, payload, c.bitLength, c.splitIndex, c.splitCount);
    EXPECT_EQ(WrittenBits(m, c.startBits), c.realBits) << c.what;
    EXPECT_EQ(MessageWireBits(m, c.startBits), c.realBits) << c.what;
    EXPECT_EQ(EstimatedCostBits(m), c.estimateBits) << c.what;
    EXPECT_LE(c.realBits, c.estimateBits + ESTIMATE_SHORTFALL_MAX_BITS) << c.what;
  }
  EXPECT_EQ(cases[8].realBits - cases[8].estimateBits, ESTIMATE_SHORTFALL_MAX_BITS);

  // And across every kind, start offset, split field size and awkward length.
  const std::pair<std::uint32_t, std::uint32_t> splits[] = {
      {0, 0}, {0, 1}, {15, 16}, {255, 256}, {65535, 65536}, {1u << 24, (1u << 24) + 1}, {0xFFFFFFFEu, 0xFFFFFFFFu}};
  const Bytes big(8192, 0x3C);
  for (std::uint32_t kind = 0; kind < DELIVERY_KIND_COUNT; ++kind) {
    for (const auto& [index, count] : splits) {
      for (const std::uint32_t bitLength : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 255u, 256u, 257u, 4095u, 11424u, 65535u}) {
        for (std::uint32_t start = 0; start < 8; ++start) {
          const ReliableMessage m = Record(static_cast<DeliveryKind>(kind), big, bitLength, index, count);
          const std::uint32_t real = WrittenBits(m, start);
          ASSERT_EQ(MessageWireBits(m, start), real) << kind << " " << count << " " << bitLength << " " << start;
          ASSERT_LE(real, EstimatedCostBits(m) + ESTIMATE_SHORTFALL_MAX_BITS);
        }
      }
    }
  }
}

// The datagram FillDatagram builds for one message alone: no acknowledgements, the
// hasMessages bit and sendTime, the record.
std::uint32_t LoneDatagramBytes(const ReliableMessage& m) {
  BitBuffer datagram;
  datagram.AppendZero();
  datagram.AppendOne();
  datagram.Append<std::uint32_t>(0x12345678u);
  WriteMessage(datagram, m);
  return datagram.ByteLength();
}

// Sealed, the largest whole message and the largest fragment (with the longest split
// fields) just fit mtu - 28 once sealed, and one byte more does not: the sizes waste
// nothing and pass nothing. Unsealed, the sizes are the ones every datagram is laid out
// by, with the estimate just inside the budget.
TEST(MessageSizeTest, SplitSizesAreExactAtEveryMtu) {
  for (const std::uint32_t mtu : {512u, 576u, 1200u, 1400u, 1492u}) {
    for (const DeliveryKind kind : {UNRELIABLE, RELIABLE, UNRELIABLE_SEQUENCED, RELIABLE_ORDERED, RELIABLE_SEQUENCED}) {
      for (const bool split : {false, true}) {
        const std::string what = "mtu " + std::to_string(mtu) + " kind " + std::to_string(kind) +
                                 (split ? " fragment" : " whole");
        const std::uint32_t sealedLimit = split ? FragmentBytes(mtu, kind, true) : MaxUnsplitBytes(mtu, kind, true);
        const std::uint32_t splitIndex = split ? 0xFFFFFFFEu : 0;
        const std::uint32_t splitCount = split ? 0xFFFFFFFFu : 0;
        const Bytes payload(sealedLimit + 1, 0x11);
        const std::uint32_t fitting = LoneDatagramBytes(Record(kind, payload, sealedLimit * 8, splitIndex, splitCount));
        const std::uint32_t over = LoneDatagramBytes(Record(kind, payload, (sealedLimit + 1) * 8, splitIndex, splitCount));
        EXPECT_LE(SealedLength(fitting), mtu - IP_UDP_HEADER_BYTES) << what;
        EXPECT_GT(SealedLength(over), mtu - IP_UDP_HEADER_BYTES) << what;

        const std::uint32_t plainLimit = split ? FragmentBytes(mtu, kind, false) : MaxUnsplitBytes(mtu, kind, false);
        const Bytes plain(plainLimit + 1, 0x22);
        const std::uint32_t available = AvailableDatagramBits(mtu, false);
        EXPECT_LE(1 + EstimatedCostBits(Record(kind, plain, plainLimit * 8, 0, split ? 1 : 0)), available) << what;
        EXPECT_GT(1 + EstimatedCostBits(Record(kind, plain, (plainLimit + 1) * 8, 0, split ? 1 : 0)), available)
            << what;
      }
    }
  }
}

// Two layers with the same key, joined directly: every datagram either sends is checked
// against mtu - 28 and handed to the other. Optionally every other datagram from the
// sender is lost, which leaves gaps to acknowledge and messages to resend.
class SealedLink {
 public:
  explicit SealedLink(std::uint32_t mtu) : mtu_(mtu), sender(T0), receiver(T0) {}

  void InstallKeys() {
    sender.SetLinkKey(KEY);
    receiver.SetLinkKey(KEY);
  }
  // Queues payload on the sender; oddBits short of whole bytes when given.
  bool Send(const Bytes& payload, DeliveryKind kind, std::uint32_t oddBits = 0) {
    return sender.Send(const_cast<unsigned char*>(payload.data()),
                       static_cast<std::uint32_t>(payload.size() * 8) - oddBits, PRIORITY_HIGH, kind, 0, true, mtu_, now);
  }
  // Queues traffic the other way, so that the sender has acknowledgements to put in front
  // of its messages.
  void SendBack(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      Bytes payload(1 + i % 50, static_cast<unsigned char>(i));
      ASSERT_TRUE(receiver.Send(payload.data(), static_cast<std::uint32_t>(payload.size() * 8), PRIORITY_HIGH,
                                RELIABLE, 0, true, mtu_, now));
    }
  }
  // Runs until count messages arrived or the time limit passed.
  void RunUntilDelivered(std::size_t count, TimeUs limit = 30000000) {
    for (const TimeUs end = now + limit; delivered.size() < count && now < end && !sender.IsLinkDead();) {
      now += 5000;
      sender.Update(toReceiver_, PEER, mtu_, now, 0, nullptr);
      Carry(toReceiver_, receiver, dropEveryOther);
      receiver.Update(toSender_, PEER, mtu_, now, 0, nullptr);
      Carry(toSender_, sender, false);
      unsigned char* data = nullptr;
      while (std::uint32_t bits = receiver.Receive(&data)) {
        delivered.emplace_back(data, data + (bits + 7) / 8);
        ReleaseBlock(data);
      }
      while (sender.Receive(&data) != 0) ReleaseBlock(data);
    }
  }

  TimeUs now = T0;
  bool dropEveryOther = false;
  std::uint32_t largestDatagram = 0;  // bytes, either way
  std::uint32_t datagrams = 0;        // sent either way
  std::vector<Bytes> delivered;

 private:
  void Carry(CaptureSink& sink, ReliabilityLayer& to, bool drop) {
    for (auto& datagram : sink.datagrams) {
      const auto size = static_cast<std::uint32_t>(datagram.size());
      EXPECT_LE(size, mtu_ - IP_UDP_HEADER_BYTES) << "mtu " << mtu_;
      largestDatagram = std::max(largestDatagram, size);
      ++datagrams;
      if (drop && carriedForward_++ % 2 == 0) continue;
      if (to.HasLinkKey()) {
        EXPECT_EQ(size % DATA_BLOCK_SIZE, 0u);
      }
      to.HandleDatagram(datagram.data(), size, PEER, nullptr, now);
    }
    sink.datagrams.clear();
  }

  std::uint32_t mtu_;
  std::uint32_t carriedForward_ = 0;  // sender's datagrams seen, for dropping every other one

 public:
  ReliabilityLayer sender;
  ReliabilityLayer receiver;

 private:
  CaptureSink toReceiver_;
  CaptureSink toSender_;
};

Bytes Payload(std::uint32_t serial, std::uint32_t size) {
  Bytes bytes(size);
  for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(serial * 31 + i * 7);
  return bytes;
}

// Sizes around every threshold of a kind at an MTU, and the band that fits an unsealed
// datagram whole but not a sealed one.
std::vector<std::uint32_t> SizesAroundTheLimits(std::uint32_t mtu, DeliveryKind kind) {
  std::set<std::uint32_t> sizes;
  for (const bool sealed : {false, true}) {
    for (const std::uint32_t limit : {MaxUnsplitBytes(mtu, kind, sealed), FragmentBytes(mtu, kind, sealed)}) {
      for (const std::uint32_t size : {limit - 1, limit, limit + 1, 2 * limit - 1, 2 * limit, 2 * limit + 1}) {
        sizes.insert(size);
      }
    }
  }
  for (std::uint32_t size = MaxUnsplitBytes(mtu, kind, true) + 1; size <= MaxUnsplitBytes(mtu, kind, false); ++size)
    sizes.insert(size);
  return {sizes.begin(), sizes.end()};
}

TEST(MessageSizeTest, SealedDatagramsNeverPassTheMtuLessHeaders) {
  for (const std::uint32_t mtu : {576u, 1492u}) {
    for (const DeliveryKind kind : {RELIABLE, RELIABLE_ORDERED, RELIABLE_SEQUENCED}) {
      SealedLink link(mtu);
      link.InstallKeys();
      link.dropEveryOther = true;  // resends, and gaps in the acknowledgements
      std::vector<Bytes> sent;
      std::uint32_t serial = 0;
      for (const std::uint32_t size : SizesAroundTheLimits(mtu, kind)) sent.push_back(Payload(serial++, size));
      // Runs of small messages of every size from 16 to 80 bytes, some a few bits short of
      // whole bytes, behind acknowledgement blocks of every length: datagrams full of them
      // end at every distance from the limit, so some last record is one that the
      // estimate would have let through and that does not fit.
      for (std::uint32_t size = 16; size <= 80; ++size)
        for (int i = 0; i < 20; ++i) sent.push_back(Payload(serial++, size));
      for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_TRUE(link.Send(sent[i], kind, i % 3 == 0 ? i % 8 : 0));
      link.SendBack(2000);
      link.RunUntilDelivered(sent.size());
      ASSERT_FALSE(link.sender.IsLinkDead());
      if (kind == RELIABLE_SEQUENCED) {  // late ones may be dropped; what arrives is intact
        EXPECT_FALSE(link.delivered.empty());
        continue;
      }
      ASSERT_EQ(link.delivered.size(), sent.size()) << "mtu " << mtu << " kind " << kind;
      if (kind == RELIABLE_ORDERED) {
        EXPECT_EQ(link.delivered, sent);
      } else {
        EXPECT_EQ(std::multiset<Bytes>(link.delivered.begin(), link.delivered.end()),
                  std::multiset<Bytes>(sent.begin(), sent.end()));
      }
      EXPECT_GT(link.largestDatagram, mtu - IP_UDP_HEADER_BYTES - DATA_BLOCK_SIZE) << "datagrams are filled";
    }
  }
}

// The range list writes a range while what it wrote so far plus 81 bits stays within the
// budget, reckoning the count at 16 bits; from 256 ranges on the count takes 17, so a list
// of true ranges can pass its budget by RANGE_LIST_OVERRUN_BITS, and no more.
TEST(MessageSizeTest, RangeListPassesItsBudgetByAtMostTheOverrun) {
  std::uint32_t largestOverrun = 0;
  for (const std::uint32_t count : {1u, 255u, 256u, 300u}) {
    for (const bool single : {true, false}) {
      DS_RangeList<std::uint32_t> ranges;
      for (std::uint32_t i = 0; i < count; ++i) {
        ranges.Insert(4 * i);
        if (!single) ranges.Insert(4 * i + 1);
      }
      const std::uint32_t rangeBits = single ? 33 : 65;
      for (std::uint32_t budget = rangeBits * (count - 1) + 70; budget < rangeBits * (count - 1) + 90; ++budget) {
        BitBuffer out;
        const std::uint32_t written = ranges.Serialize(out, budget, false);
        ASSERT_LE(written, budget + RANGE_LIST_OVERRUN_BITS) << count << " ranges, budget " << budget;
        if (written > budget) largestOverrun = std::max(largestOverrun, written - budget);
      }
    }
  }
  EXPECT_EQ(largestOverrun, RANGE_LIST_OVERRUN_BITS);
}

// Thousands of acknowledgement ranges (every other number) go out in sealed datagrams
// within the limit, each range once, none lost.
TEST(MessageSizeTest, SealedAcknowledgementBlocksStayWithinTheLimit) {
  for (const std::uint32_t mtu : {576u, 1492u}) {
    ReliabilityLayer receiver(T0);
    receiver.SetLinkKey(KEY);
    DataBlockEncryptor sealer;
    sealer.InstallKey(KEY);
    const Bytes one{1};
    constexpr std::uint32_t RANGES = 3000;
    for (std::uint32_t i = 0; i < RANGES; ++i) {
      auto bytes = DatagramBuilder().Message(2 * i, RELIABLE, one).Bytes();
      const auto plainLength = static_cast<std::uint32_t>(bytes.size());
      bytes.resize(plainLength + DATA_BLOCK_MAX_GROWTH);
      std::uint32_t sealedLength = 0;
      sealer.EncryptBlocks(bytes.data(), plainLength, bytes.data(), sealedLength);
      ASSERT_TRUE(receiver.HandleDatagram(bytes.data(), sealedLength, PEER, nullptr, T0 + 1));
    }
    ASSERT_EQ(receiver.ReadStats().ackRangesWaiting, RANGES);
    CaptureSink out;
    for (TimeUs at = T0 + 10; receiver.HasPendingAcks() && at < T0 + 10000000; at += 10000)
      receiver.Update(out, PEER, mtu, at, 0, nullptr);
    std::vector<std::uint32_t> acknowledged;
    for (auto datagram : out.datagrams) {
      ASSERT_LE(datagram.size(), mtu - IP_UDP_HEADER_BYTES);
      std::uint32_t plainLength = 0;
      ASSERT_TRUE(sealer.DecryptBlocks(datagram.data(), static_cast<std::uint32_t>(datagram.size()), datagram.data(),
                                       plainLength));
      datagram.resize(plainLength);
      for (const auto& [low, high] : Parse(datagram).ranges) {
        EXPECT_EQ(low, high);
        acknowledged.push_back(low);
      }
    }
    ASSERT_EQ(acknowledged.size(), RANGES) << "mtu " << mtu;
    for (std::uint32_t i = 0; i < RANGES; ++i) EXPECT_EQ(acknowledged[i], 2 * i);
  }
}

// A message queued before the key, cut (or not) for unsealed datagrams, still goes once
// the key is installed: it is cut again to fit a sealed datagram.
TEST(MessageSizeTest, MessageQueuedBeforeTheKeyIsSentAfterIt) {
  const std::uint32_t mtu = DEFAULT_MTU;
  for (const DeliveryKind kind : {RELIABLE, RELIABLE_ORDERED}) {
    SealedLink link(mtu);
    std::vector<Bytes> sent;
    std::uint32_t serial = 0;
    // The band from 1442 to 1457 bytes goes whole unsealed (by kind, up to 1457 or 1452)
    // and needs splitting sealed; 5000 bytes is split unsealed into fragments too big for
    // a sealed datagram.
    for (std::uint32_t size = 1442; size <= 1457; ++size) sent.push_back(Payload(serial++, size));
    sent.push_back(Payload(serial++, 5000));
    sent.push_back(Payload(serial++, 10));
    for (const Bytes& payload : sent) ASSERT_TRUE(link.Send(payload, kind));
    const ConnectionStats before = link.sender.ReadStats();
    link.InstallKeys();
    link.RunUntilDelivered(sent.size());
    ASSERT_FALSE(link.sender.IsLinkDead());
    ASSERT_EQ(link.delivered.size(), sent.size()) << "kind " << kind;
    if (kind == RELIABLE_ORDERED) {
      EXPECT_EQ(link.delivered, sent);
    }
    EXPECT_EQ(std::multiset<Bytes>(link.delivered.begin(), link.delivered.end()),
              std::multiset<Bytes>(sent.begin(), sent.end()));
    const ConnectionStats& after = link.sender.ReadStats();
    const std::uint32_t recut = MaxUnsplitBytes(mtu, kind, false) - 1442 + 1;  // whole before, split after
    EXPECT_EQ(after.splitMessages, before.splitMessages + recut);
    EXPECT_EQ(after.unsplitMessages, before.unsplitMessages - recut);
    EXPECT_EQ(link.receiver.ReadStats().badDatagramsReceived, 0u);
  }
}

// What has partly gone out unsealed cannot be cut again. A reliable resend, or the rest of
// a reliable split message, too big for a sealed datagram ends the link instead of passing
// the limit; the rest of an unreliable split message is dropped and the link goes on.
TEST(MessageSizeTest, MessagePartlySentBeforeTheKeyThatNoLongerFits) {
  struct Case {
    const char* what;
    std::uint32_t size;
    DeliveryKind kind;
    bool linkDies;
    bool laterMessageArrives;  // one queued behind it after the key
  };
  const Case cases[] = {
      {"resend of a whole message", 1450, RELIABLE, true, true},  // it goes before the resend is due
      {"rest of a reliable split message", 10000, RELIABLE_ORDERED, true, false},
      {"rest of an unreliable split message", 10000, UNRELIABLE, false, true},
  };
  for (const Case& c : cases) {
    SealedLink link(DEFAULT_MTU);
    link.now = T0 + 61000000;  // past the first minute, when unreliable kinds go as asked
    ASSERT_TRUE(link.Send(Payload(1, c.size), c.kind));
    CaptureSink lost;
    link.sender.Update(lost, PEER, DEFAULT_MTU, link.now + 1, 0, nullptr);  // one burst, all lost
    ASSERT_FALSE(lost.datagrams.empty()) << c.what;
    if (c.size > MaxUnsplitBytes(DEFAULT_MTU, c.kind, false)) {
      ASSERT_GT(link.sender.ReadStats().messagesWaiting[PRIORITY_HIGH], 0u) << c.what << ": partly sent";
    }
    link.InstallKeys();
    const Bytes later = Payload(2, 100);
    ASSERT_TRUE(link.Send(later, RELIABLE));
    link.RunUntilDelivered(2, 5000000);  // past the resend time; the first message never arrives
    EXPECT_EQ(link.sender.IsLinkDead(), c.linkDies) << c.what;
    EXPECT_EQ(link.delivered, c.laterMessageArrives ? std::vector<Bytes>{later} : std::vector<Bytes>{}) << c.what;
    if (!c.linkDies) {
      EXPECT_EQ(link.sender.ReadStats().messagesWaiting[PRIORITY_HIGH], 0u) << c.what << ": the rest is dropped";
    }
  }
}

}  // namespace
}  // namespace qv
