// The datagram and message layouts, bit by bit, and the size limits at MTU 1492.
#include <gtest/gtest.h>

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
using test::ParsedDatagram;

constexpr TimeUs T0 = 100000000;             // 100 s: the layers' start
constexpr SystemAddress PEER{0x0100007Fu, 4242};

// value of bits [position, position + count) of bytes, most significant first
std::uint32_t BitsAt(const unsigned char* bytes, std::uint32_t position, std::uint32_t count) {
  // Bit i sits in byte i / 8 at shift 7 - i % 8, so position 35 is read from byte 4 at shift 4.
  // The count must stay at or below 32, or the first bits fall off the top of the value.
  std::uint32_t value = 0;
  for (std::uint32_t i = position; i < position + count; ++i) value = (value << 1) | ((bytes[i / 8] >> (7 - i % 8)) & 1u);
  return value;
}

ReliableMessage Record(DeliveryKind kind, unsigned char* data, std::uint32_t bitLength) {
  // The record borrows the caller's bytes, so the payload has to outlive it. Fields not set here
  // keep their value-initialised state, and a test that wants split or ordering fields fills them
  // in itself.
  ReliableMessage m{};
  // Four different bytes, so a wrong byte order shows up in the output.
  m.messageNumber = 0x04030201u;
  m.deliveryKind = kind;
  m.data = data;
  m.bitLength = bitLength;
  return m;
}

TEST(WireFormatTest, UnreliableEightBitMessageHasA42BitHeader) {
  unsigned char payload = 0xC3;
  ReliableMessage m = Record(UNRELIABLE, &payload, 8);
  BitBuffer out;
  // 42 header bits are 32 for the number, 3 for the kind, 1 for the split flag and 6 for the
  // packed length. With 6 bits of alignment and 8 of payload that makes 56 bits, the 7 bytes
  // checked next.
  EXPECT_EQ(WriteMessage(out, m), 42u + 6u + 8u);
  ASSERT_EQ(out.ByteLength(), 7u);
  const unsigned char expected[] = {0x01, 0x02, 0x03, 0x04,  // number, least significant byte first
                                    0x0E,                    // kind 000, split 0, packed 8: 1 1 1000 ...
                                    0x00,                    // ... 00 and six alignment zeros
                                    0xC3};
  EXPECT_EQ(std::vector<unsigned char>(out.Data(), out.Data() + 7), std::vector<unsigned char>(expected, expected + 7));
}

TEST(WireFormatTest, HeaderSizesOfEachKind) {
  unsigned char payload = 1;
  struct Case {
    DeliveryKind kind;
    std::uint32_t headerBits;  // number, kind, ordering fields, split flag
  };
  // 35 is the 32-bit number plus the 3-bit kind. The sequenced and ordered kinds add a 5-bit
  // channel and a 32-bit index, which gives 72.
  for (const Case c : {Case{UNRELIABLE, 35}, Case{RELIABLE, 35}, Case{UNRELIABLE_SEQUENCED, 72},
                       Case{RELIABLE_ORDERED, 72}, Case{RELIABLE_SEQUENCED, 72}}) {
    EXPECT_EQ(HeaderBitsOf(c.kind), c.headerBits);
    ReliableMessage m = Record(c.kind, &payload, 8);
    BitBuffer out;
    const std::uint32_t bits = WriteMessage(out, m);
    const std::uint32_t beforeAlignment = c.headerBits + 6;  // packed 8 takes 6 bits
    // The payload starts on a byte boundary: 41 rounds up to 48 and 78 to 80, so the totals are 56
    // and 88 bits. Counting the split flag's own bit as well (42 and 79) rounds to the same
    // values.
    EXPECT_EQ(bits, (beforeAlignment + 7) / 8 * 8 + 8) << "kind " << int(c.kind);
    // The enumerator's value is what goes on the wire, so renumbering DeliveryKind changes the
    // format.
    EXPECT_EQ(BitsAt(out.Data(), 32, 3), static_cast<std::uint32_t>(c.kind));
  }
}

TEST(WireFormatTest, OrderedMessageOnChannel31WritesFiveOnes) {
  unsigned char payload = 0x11;
  ReliableMessage m = Record(RELIABLE_ORDERED, &payload, 8);
  m.orderingChannel = 31;
  m.orderingIndex = 0xA1B2C3D4u;
  BitBuffer out;
  WriteMessage(out, m);
  EXPECT_EQ(out.Data()[4], 0x7F);  // kind 011 then channel 11111
  EXPECT_EQ(BitsAt(out.Data(), 35, 5), 31u);
  // 32 + 3 + 5 bits end exactly at bit 40, so the index fills bytes 5 to 8 whole and can be
  // compared bytewise.
  EXPECT_EQ(out.Data()[5], 0xD4);  // index, least significant byte first
  EXPECT_EQ(out.Data()[8], 0xA1);
  EXPECT_EQ(BitsAt(out.Data(), 72, 1), 0u);  // split flag
}

TEST(WireFormatTest, SmallSplitFieldsArePackedIntoEightBitsEach) {
  std::vector<unsigned char> payload(11, 0x5A);
  ReliableMessage m = Record(RELIABLE, payload.data(), 88);
  // Two unequal bytes, so the read at bit 36 tells the low-byte-first order from the reverse.
  m.splitId = 0x0102;
  m.splitIndex = 0;
  m.splitCount = 3;
  BitBuffer out;
  const std::uint32_t bits = WriteMessage(out, m);
  EXPECT_EQ(BitsAt(out.Data(), 35, 1), 1u);            // split flag
  EXPECT_EQ(BitsAt(out.Data(), 36, 16), 0x0201u);      // splitId 0x0102, low byte first
  EXPECT_EQ(BitsAt(out.Data(), 52, 8), 0b11110000u);   // splitIndex 0: three 0 bytes, short form 0
  // Three 1 bits stand for the three zero high bytes, a fourth 1 selects the short form, and the
  // last four bits hold 3. A value above 15 no longer fits the short form and needs a full low
  // byte, as the bit length 88 does next.
  EXPECT_EQ(BitsAt(out.Data(), 60, 8), 0b11110011u);   // splitCount 3
  EXPECT_EQ(BitsAt(out.Data(), 68, 10), 0b1001011000u);  // bitLength 88: 0 high byte, long low byte
  EXPECT_EQ(bits, 80u + 88u);                          // 78 header bits aligned to 80, then 11 bytes
}

TEST(WireFormatTest, SplitThresholdsFollowTheMtuAndTheKey) {
  // Unsealed, the ordered kind loses 5 bytes against RELIABLE, its 37 extra header bits rounded up
  // to bytes. The split fields cost another 10, so fragments are smaller than the largest unsplit
  // message: 1447 against 1457, 1442 against 1452.
  EXPECT_EQ(MaxUnsplitBytes(1492, RELIABLE, false), 1457u);
  EXPECT_EQ(MaxUnsplitBytes(1492, RELIABLE_ORDERED, false), 1452u);
  EXPECT_EQ(FragmentBytes(1492, RELIABLE, false), 1447u);
  EXPECT_EQ(FragmentBytes(1492, RELIABLE_ORDERED, false), 1442u);
  // Sealed: 1450 plain bytes seal to 1456, the most that fits 1464; the first message's
  // payload starts after 34 datagram bits and its longest header, rounded up to a byte.
  EXPECT_EQ(MaxUnsplitBytes(1492, RELIABLE, true), 1450u - 11u);
  EXPECT_EQ(MaxUnsplitBytes(1492, RELIABLE_ORDERED, true), 1450u - 16u);
  EXPECT_EQ(FragmentBytes(1492, RELIABLE, true), 1450u - 22u);
  EXPECT_EQ(FragmentBytes(1492, UNRELIABLE_SEQUENCED, true), 1450u - 26u);
  EXPECT_EQ(AvailableDatagramBits(1492, false), 1464u * 8u);
  // Sealing puts 6 bytes in front and pads to 16: 1450 + 6 = 1456 is 91 blocks, and a 92nd would
  // need 1472, more than the 1464 available.
  EXPECT_EQ(AvailableDatagramBits(1492, true), 1450u * 8u);
}

// A layer, the datagrams it sends, and a clock.
struct LayerUnderTest {
  explicit LayerUnderTest(TimeUs start = T0) : layer(start), now(start) {}
  // The sink keeps collecting across calls, so the tests index datagrams in the order they were
  // sent since the layer was made.
  void Update(TimeUs at) {
    now = at;
    layer.Update(sink, PEER, DEFAULT_MTU, now, 0, nullptr);
  }
  // Parse reads the plain layout, so this is for layers without a link key.
  std::vector<ParsedDatagram> Parsed() const {
    std::vector<ParsedDatagram> all;
    for (const auto& d : sink.datagrams) all.push_back(Parse(d));
    return all;
  }
  ReliabilityLayer layer;
  CaptureSink sink;
  TimeUs now;
};

// Sends one message of byteCount bytes and returns the payload sizes of the messages the
// layer put on the wire for it, with their split fields.
std::vector<test::ParsedMessage> WireMessagesOf(DeliveryKind kind, std::uint32_t byteCount, bool sealed = false) {
  LayerUnderTest t;
  if (sealed) {
    const unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 1, 2, 3, 4, 5, 6, 7};
    t.layer.SetLinkKey(key);
  }
  std::vector<unsigned char> payload(byteCount, 0x33);
  EXPECT_TRUE(t.layer.Send(payload.data(), byteCount * 8, PRIORITY_HIGH, kind, 0, true, DEFAULT_MTU, T0));
  // Five simulated seconds in 10 ms steps. Nothing acknowledges the datagrams, so the reliable
  // ones are sent again during this time.
  for (TimeUs at = T0 + 1; at < T0 + 5000000; at += 10000) t.Update(at);
  std::vector<test::ParsedMessage> out;
  if (sealed) return out;  // sealed bytes cannot be parsed here; the caller checks counts
  for (const auto& d : t.Parsed()) {
    for (const auto& m : d.messages) {
      // First transmissions carry rising message numbers, so a number not above the last one kept
      // is a repeat. This also leaves the pieces in fragment order for the caller.
      if (out.empty() || m.messageNumber > out.back().messageNumber) out.push_back(m);  // skip resends
    }
  }
  return out;
}

// One byte over the limit leaves a rest of 11 bytes, not 1, because the first piece shrinks to the
// fragment size: 1458 = 1447 + 11 and 1453 = 1442 + 11. The last case is an exact multiple and
// must not produce an empty fourth piece.
TEST(WireFormatTest, MessagesAreSplitJustAboveTheThreshold) {
  struct Case {
    DeliveryKind kind;
    std::uint32_t bytes;
    std::vector<std::uint32_t> pieces;
  };
  const Case cases[] = {
      {RELIABLE, 1457, {1457}},
      {RELIABLE, 1458, {1447, 11}},
      {RELIABLE_ORDERED, 1452, {1452}},
      {RELIABLE_ORDERED, 1453, {1442, 11}},
      {RELIABLE, 1447 * 3, {1447, 1447, 1447}},
  };
  for (const Case& c : cases) {
    const auto wire = WireMessagesOf(c.kind, c.bytes);
    // Must stop the test on a mismatch, since the loop below indexes pieces by the wire count.
    ASSERT_EQ(wire.size(), c.pieces.size()) << c.bytes << " bytes";
    for (std::size_t i = 0; i < wire.size(); ++i) {
      EXPECT_EQ(wire[i].payload.size(), c.pieces[i]) << c.bytes << " bytes, piece " << i;
      EXPECT_EQ(wire[i].split, c.pieces.size() > 1);
      if (c.pieces.size() > 1) {
        EXPECT_EQ(wire[i].splitIndex, i);
        EXPECT_EQ(wire[i].splitCount, c.pieces.size());
      }
    }
  }
}

TEST(WireFormatTest, AcknowledgementOnlyAndEmptyFilledDatagramsEndAsTheFormatSays) {
  LayerUnderTest t;
  std::vector<unsigned char> one{0x42};
  // Two reliable messages arrive; the first Update sends the acknowledgement in a filled
  // datagram (acks, a 0 hasMessages bit), which uses up the pace; the second only acks.
  auto first = DatagramBuilder().Message(0, RELIABLE, one).Bytes();
  ASSERT_TRUE(t.layer.HandleDatagram(first.data(), static_cast<std::uint32_t>(first.size()), PEER, nullptr, T0 + 1));
  t.Update(T0 + 10);
  auto second = DatagramBuilder().Message(1, RELIABLE, one).Bytes();
  ASSERT_TRUE(t.layer.HandleDatagram(second.data(), static_cast<std::uint32_t>(second.size()), PEER, nullptr, T0 + 11));
  t.Update(T0 + 20);
  ASSERT_EQ(t.sink.datagrams.size(), 2u);

  // 1 + 32 + count (packed 1: 6 bits) + range (1 + 32) = 72 bits, then the hasMessages bit.
  const auto filled = Parse(t.sink.datagrams[0]);
  EXPECT_TRUE(filled.hasAcks);
  EXPECT_EQ(filled.ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}}));
  EXPECT_EQ(filled.ackEndBit, 72u);
  EXPECT_FALSE(filled.hasMessages);
  EXPECT_EQ(t.sink.datagrams[0].size(), 10u);  // 73 bits
  // The 0 hasMessages bit and the seven padding bits after it, all zero.
  EXPECT_EQ(BitsAt(t.sink.datagrams[0].data(), 72, 8), 0u);

  const auto ackOnly = Parse(t.sink.datagrams[1]);
  EXPECT_EQ(ackOnly.ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}}));
  // Here the end of the data takes the place of the hasMessages bit, so a reader must accept a
  // datagram that stops right after its acknowledgements.
  EXPECT_EQ(t.sink.datagrams[1].size(), 9u);  // exactly the 72 bits: no hasMessages bit
  EXPECT_EQ(ackOnly.paddingBits, 0u);
}

TEST(WireFormatTest, DatagramWithMessagesCarriesSendTimeAndEchoesTheRemoteOne) {
  LayerUnderTest t;
  std::vector<unsigned char> one{0x42};
  // 777777 is the remote side's send time. It has to come back unchanged below, although 5.4
  // seconds pass before the reply.
  auto in = DatagramBuilder().StartMessages(777777).Message(0, RELIABLE, one).Bytes();
  ASSERT_TRUE(t.layer.HandleDatagram(in.data(), static_cast<std::uint32_t>(in.size()), PEER, nullptr, T0 + 1));
  std::vector<unsigned char> out(3, 0x10);
  ASSERT_TRUE(t.layer.Send(out.data(), 24, PRIORITY_HIGH, RELIABLE, 0, true, DEFAULT_MTU, T0 + 1));
  t.Update(T0 + 5432100);
  ASSERT_EQ(t.sink.datagrams.size(), 1u);
  const auto d = Parse(t.sink.datagrams[0]);
  EXPECT_TRUE(d.hasAcks);
  EXPECT_EQ(d.echoTime, 777777u);
  EXPECT_TRUE(d.hasMessages);
  // Microseconds are cut down to milliseconds: 105432100 becomes 105432.
  EXPECT_EQ(d.sendTime, static_cast<std::uint32_t>((T0 + 5432100) / 1000));
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].payload, out);
  // Padding only completes the last byte; a whole spare byte at the end would fail here.
  EXPECT_LT(d.paddingBits, 8u);
}

TEST(WireFormatTest, ReceivedPayloadOf1491BytesIsAcceptedAnd1492EndsTheDatagram) {
  ReliabilityLayer layer(T0);
  const std::vector<unsigned char> small{7, 7};
  for (const std::uint32_t size : {1491u, 1492u}) {
    const std::vector<unsigned char> big(size, 0xEE);
    // The same layer serves both rounds, so the second one starts at number 10 to keep its
    // messages from being taken as duplicates of 0 to 2.
    const auto number = size == 1491 ? 0u : 10u;
    auto bytes = DatagramBuilder().Message(number, RELIABLE, small).Message(number + 1, RELIABLE, big)
                     .Message(number + 2, RELIABLE, small).Bytes();
    layer.HandleDatagram(bytes.data(), static_cast<std::uint32_t>(bytes.size()), PEER, nullptr, T0 + 1);
    std::vector<std::uint32_t> lengths;
    unsigned char* data = nullptr;
    // Receive returns 0 bits when nothing is left. Each block it hands out belongs to the caller,
    // who gives it back with ReleaseBlock.
    while (std::uint32_t bits = layer.Receive(&data)) {
      lengths.push_back(bits / 8);
      ReleaseBlock(data);
    }
    // In the second round the oversized message ends the parsing, so the valid small message after
    // it is lost too, while the one before it is still delivered.
    if (size == 1491)
      EXPECT_EQ(lengths, (std::vector<std::uint32_t>{2, 1491, 2}));
    else
      EXPECT_EQ(lengths, (std::vector<std::uint32_t>{2}));  // the message before it only
  }
}

TEST(WireFormatTest, SealedDatagramsAreMultiplesOf16AndOpenAtTheOtherEnd) {
  const unsigned char key[16] = {0x41, 0x00, 0x7F, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  LayerUnderTest sender(T0);
  LayerUnderTest receiver(T0);
  sender.layer.SetLinkKey(key);
  receiver.layer.SetLinkKey(key);
  // The sealed unsplit limit for this kind is 1450 - 16 = 1434 bytes, so the last three sizes
  // travel as fragments and have to be reassembled.
  for (std::uint32_t size : {1u, 10u, 1441u, 1442u, 5000u}) {
    std::vector<unsigned char> payload(size, static_cast<unsigned char>(size));
    ASSERT_TRUE(sender.layer.Send(payload.data(), size * 8, PRIORITY_LOW, RELIABLE_ORDERED, 2, true, DEFAULT_MTU, T0));
  }
  // Each side's datagrams reach the other a step later; all of them must open.
  std::vector<std::uint32_t> delivered;
  std::size_t handedToReceiver = 0;
  std::size_t handedToSender = 0;
  // Ends as soon as all five messages have arrived; the ten-second bound keeps a stalled exchange
  // from looping forever.
  for (TimeUs at = T0 + 1; at < T0 + 10000000 && delivered.size() < 5; at += 5000) {
    sender.Update(at);
    // The index lives outside the time loop, so each captured datagram is handed over once.
    for (; handedToReceiver < sender.sink.datagrams.size(); ++handedToReceiver) {
      // A copy, so the sink's record stays as sent whatever the receiving layer does to the
      // buffer.
      auto datagram = sender.sink.datagrams[handedToReceiver];
      EXPECT_EQ(datagram.size() % 16, 0u);
      EXPECT_LE(datagram.size(), DEFAULT_MTU - IP_UDP_HEADER_BYTES);
      EXPECT_TRUE(receiver.layer.HandleDatagram(datagram.data(), static_cast<std::uint32_t>(datagram.size()), PEER,
                                                nullptr, at));
    }
    receiver.Update(at);
    for (; handedToSender < receiver.sink.datagrams.size(); ++handedToSender) {
      auto datagram = receiver.sink.datagrams[handedToSender];
      EXPECT_EQ(datagram.size() % 16, 0u);  // acknowledgement-only ones included
      EXPECT_TRUE(sender.layer.HandleDatagram(datagram.data(), static_cast<std::uint32_t>(datagram.size()), PEER,
                                              nullptr, at));
    }
    unsigned char* data = nullptr;
    while (std::uint32_t bits = receiver.layer.Receive(&data)) {
      delivered.push_back(bits / 8);
      ReleaseBlock(data);
    }
  }
  // All five went out ordered on one channel, so they must come out in sending order even though
  // the larger ones needed reassembly.
  EXPECT_EQ(delivered, (std::vector<std::uint32_t>{1, 10, 1441, 1442, 5000}));
  EXPECT_FALSE(receiver.sink.datagrams.empty());
  EXPECT_EQ(sender.layer.ReadStats().badDatagramsReceived, 0u);

  // Unsealed input is refused while a key is set.
  std::vector<unsigned char> one{1};
  auto plain = DatagramBuilder().Message(100, RELIABLE, one).Bytes();
  EXPECT_FALSE(receiver.layer.HandleDatagram(plain.data(), static_cast<std::uint32_t>(plain.size()), PEER, nullptr, T0 + 3));
  // Exactly 1 also shows that none of the sender's sealed datagrams was counted as bad.
  EXPECT_EQ(receiver.layer.ReadStats().badDatagramsReceived, 1u);
}

TEST(WireFormatTest, AcknowledgementOnlyDatagramIsSealed) {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ReliabilityLayer plainSender(T0);
  ReliabilityLayer receiver(T0);
  receiver.SetLinkKey(key);
  // Plays the remote end in both directions: it seals what the receiver gets and opens what the
  // receiver sends.
  DataBlockEncryptor sealer;
  sealer.InstallKey(key);
  CaptureSink out;
  std::vector<unsigned char> one{1};
  for (std::uint32_t number = 0; number < 2; ++number) {
    auto bytes = DatagramBuilder().Message(number, RELIABLE, one).Bytes();
    // Sealing happens in place and can add up to 21 bytes, 6 in front and 15 of padding, so the
    // room must exist before the call. The plain length passed below takes the growth off again.
    bytes.resize(bytes.size() + DATA_BLOCK_MAX_GROWTH);
    std::uint32_t sealedLength = 0;
    sealer.EncryptBlocks(bytes.data(), static_cast<std::uint32_t>(bytes.size() - DATA_BLOCK_MAX_GROWTH), bytes.data(),
                         sealedLength);
    // Only sealedLength bytes are handed over, as the buffer may be longer than the sealed form.
    ASSERT_TRUE(receiver.HandleDatagram(bytes.data(), sealedLength, PEER, nullptr, T0 + 1 + number * 10));
    receiver.Update(out, PEER, DEFAULT_MTU, T0 + 5 + number * 10, 0, nullptr);
  }
  ASSERT_EQ(out.datagrams.size(), 2u);  // a filled datagram, then an acknowledgement-only one
  // Taken by value: each copy is opened in place and shortened, while the originals stay sealed
  // for the size check after the loop.
  for (auto d : out.datagrams) {
    EXPECT_EQ(d.size() % 16, 0u);
    std::uint32_t plainLength = 0;
    ASSERT_TRUE(sealer.DecryptBlocks(d.data(), static_cast<std::uint32_t>(d.size()), d.data(), plainLength));
    // Parse goes by the vector's size, so the bytes left over beyond the plain length have to go
    // first.
    d.resize(plainLength);
    EXPECT_TRUE(Parse(d).hasAcks);
  }
  // 9 + 6 = 15, and one byte of padding completes the block.
  EXPECT_EQ(out.datagrams[1].size(), 16u);  // 9 plain bytes sealed
}

}  // namespace
}  // namespace qv
