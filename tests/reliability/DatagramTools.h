// Test tools for connected datagrams: a sink that keeps what a layer sends, a parser that
// takes a datagram apart field by field, and a builder for hand-made (also malformed) ones.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "reliability/ReliabilityLayer.h"
#include "serialize/BitBuffer.h"

namespace qv::test {

// Keeps every datagram handed to it.
class CaptureSink : public DatagramSink {
 public:
  void SendDatagram(const unsigned char* data, std::uint32_t length, SystemAddress address) override {
    datagrams.emplace_back(data, data + length);
    lastAddress = address;
  }
  std::vector<std::vector<unsigned char>> datagrams;
  SystemAddress lastAddress = UNASSIGNED_SYSTEM_ADDRESS;
};

struct ParsedMessage {
  std::uint32_t messageNumber = 0;
  std::uint32_t deliveryKind = 0;
  std::uint32_t orderingChannel = 0;
  std::uint32_t orderingIndex = 0;
  bool split = false;
  std::uint16_t splitId = 0;
  std::uint32_t splitIndex = 0;
  std::uint32_t splitCount = 0;
  std::uint32_t bitLength = 0;  // low 16 bits, as carried
  std::vector<unsigned char> payload;
};

struct ParsedDatagram {
  bool hasAcks = false;
  std::uint32_t echoTime = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // {min, max}
  std::uint32_t ackEndBit = 0;  // position after the acknowledgement block
  bool hasMessages = false;
  std::uint32_t sendTime = 0;
  std::vector<ParsedMessage> messages;
  std::uint32_t paddingBits = 0;  // bits after the last field
};

// Takes a plain datagram apart by the wire format, independently of the layer's reader.
// False when a field is cut short.
inline bool ParseDatagram(const std::vector<unsigned char>& bytes, ParsedDatagram& out) {
  BitBuffer in(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
  if (!in.ExtractFlag(out.hasAcks)) return false;
  if (out.hasAcks) {
    std::uint16_t count = 0;
    if (!in.Extract(out.echoTime) || !in.ExtractPackedValue(count)) return false;
    for (unsigned i = 0; i < count; ++i) {
      bool single = false;
      std::uint32_t low = 0;
      std::uint32_t high = 0;
      if (!in.ExtractFlag(single) || !in.Extract(low)) return false;
      if (single)
        high = low;
      else if (!in.Extract(high))
        return false;
      out.ranges.emplace_back(low, high);
    }
  }
  out.ackEndBit = in.ReadPosition();
  in.ExtractFlag(out.hasMessages);  // absent (or padding) in an acknowledgement-only datagram
  if (out.hasMessages) {
    if (!in.Extract(out.sendTime)) return false;
    while (in.UnreadBits() >= 32) {
      ParsedMessage m;
      unsigned char kind = 0;
      if (!in.Extract(m.messageNumber) || !in.ExtractBits(&kind, 3, true)) return false;
      m.deliveryKind = kind;
      if (kind == 1 || kind == 3 || kind == 4) {
        unsigned char channel = 0;
        if (!in.ExtractBits(&channel, 5, true) || !in.Extract(m.orderingIndex)) return false;
        m.orderingChannel = channel;
      }
      if (!in.ExtractFlag(m.split)) return false;
      if (m.split && (!in.Extract(m.splitId) || !in.ExtractPackedValue(m.splitIndex) ||
                      !in.ExtractPackedValue(m.splitCount)))
        return false;
      std::uint16_t bits = 0;
      if (!in.ExtractPackedValue(bits)) return false;
      m.bitLength = bits;
      m.payload.resize((bits + 7u) / 8u);
      if (!m.payload.empty() && !in.ExtractAlignedBytes(m.payload.data(), static_cast<std::uint32_t>(m.payload.size())))
        return false;
      out.messages.push_back(std::move(m));
    }
  }
  out.paddingBits = in.UnreadBits();
  return true;
}

inline ParsedDatagram Parse(const std::vector<unsigned char>& bytes) {
  ParsedDatagram parsed;
  EXPECT_TRUE(ParseDatagram(bytes, parsed));
  return parsed;
}

// Builds a datagram from the parts a test names.
class DatagramBuilder {
 public:
  DatagramBuilder& Acks(std::uint32_t echoTime, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    buffer_.AppendOne();
    buffer_.Append<std::uint32_t>(echoTime);
    buffer_.AppendPackedValue<std::uint16_t>(static_cast<std::uint16_t>(ranges.size()));
    for (const auto& [low, high] : ranges) {
      buffer_.AppendFlag(low == high);
      buffer_.Append<std::uint32_t>(low);
      if (low != high) buffer_.Append<std::uint32_t>(high);
    }
    acksWritten_ = true;
    return *this;
  }
  // A message record; the datagram header (no acks, hasMessages, sendTime) comes first.
  DatagramBuilder& Message(std::uint32_t number, DeliveryKind kind, const std::vector<unsigned char>& payload,
                           std::uint32_t channel = 0, std::uint32_t index = 0, std::uint32_t splitCount = 0,
                           std::uint32_t splitIndex = 0, std::uint16_t splitId = 0, std::uint32_t bitLength = 0) {
    StartMessages();
    ReliableMessage m{};
    m.messageNumber = number;
    m.deliveryKind = kind;
    m.orderingChannel = static_cast<std::uint8_t>(channel);
    m.orderingIndex = index;
    m.splitCount = splitCount;
    m.splitIndex = splitIndex;
    m.splitId = splitId;
    m.bitLength = bitLength != 0 ? bitLength : static_cast<std::uint32_t>(payload.size() * 8);
    m.data = const_cast<unsigned char*>(payload.data());
    WriteMessage(buffer_, m);
    return *this;
  }
  DatagramBuilder& Bits(std::uint32_t value, std::uint32_t count) {  // raw bits, most significant first
    for (std::uint32_t i = count; i-- > 0;) buffer_.AppendFlag(((value >> i) & 1u) != 0);
    return *this;
  }
  DatagramBuilder& StartMessages(std::uint32_t sendTime = 0) {
    if (messagesStarted_) return *this;
    if (!acksWritten_) buffer_.AppendZero();
    buffer_.AppendOne();
    buffer_.Append<std::uint32_t>(sendTime);
    messagesStarted_ = true;
    return *this;
  }
  std::vector<unsigned char> Bytes() const { return {buffer_.Data(), buffer_.Data() + buffer_.ByteLength()}; }

 private:
  BitBuffer buffer_;
  bool acksWritten_ = false;
  bool messagesStarted_ = false;
};

}  // namespace qv::test
