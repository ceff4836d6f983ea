// Splits arbitrary bytes as one coalesced received message into its datagrams. Input:
// [segment size (2 bytes, little-endian; 0: one datagram)][the message]. The pieces handed on
// must be the message's bytes in order, each at most MAX_DATAGRAM_BYTES and none empty, and
// the count must cover the message exactly: the handed-on pieces and the discarded ones.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/DatagramBatch.h"

namespace {

class CheckingHandler : public qv::DatagramHandler {
 public:
  CheckingHandler(const unsigned char* message, std::uint32_t length, std::uint32_t segment)
      : message_(message), length_(length), segment_(segment) {}

  void HandleDatagram(std::uint32_t address, std::uint16_t port, const unsigned char* data, std::uint32_t length,
                      std::uint32_t bindingIndex) override {
    if (address != ADDRESS || port != PORT || bindingIndex != BINDING) __builtin_trap();
    if (length == 0 || length > qv::MAX_DATAGRAM_BYTES) __builtin_trap();
    if (data < message_ || data + length > message_ + length_) __builtin_trap();
    const std::uint32_t offset = static_cast<std::uint32_t>(data - message_);
    // Every piece starts on a segment boundary, after the pieces handed on before it.
    const std::uint32_t piece = segment_ == 0 || segment_ > length_ ? length_ : segment_;
    if (offset % piece != 0 || offset < next_) __builtin_trap();
    if (length != piece && offset + length != length_) __builtin_trap();  // only the last is shorter
    next_ = offset + length;
    ++handedOn;
  }

  static constexpr std::uint32_t ADDRESS = 0x0100007Fu;
  static constexpr std::uint16_t PORT = 4242;
  static constexpr std::uint32_t BINDING = 1;
  std::uint32_t handedOn = 0;

 private:
  const unsigned char* message_;
  std::uint32_t length_;
  std::uint32_t segment_;
  std::uint32_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > qv::COALESCED_MESSAGE_BYTES + 2) return 0;
  const std::uint32_t segment = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8;
  const unsigned char* message = data + 2;
  const std::uint32_t length = static_cast<std::uint32_t>(size - 2);
  CheckingHandler handler(message, length, segment);
  const std::uint32_t count = qv::SplitReceivedMessage(message, length, segment, CheckingHandler::ADDRESS,
                                                       CheckingHandler::PORT, handler, CheckingHandler::BINDING);
  const std::uint32_t piece = segment == 0 || segment > length ? length : segment;
  const std::uint32_t expected = length == 0 ? 1u : (length + piece - 1) / piece;
  if (count != expected) __builtin_trap();
  // Pieces that fit are all handed on; oversized ones never are.
  if (handler.handedOn > count) __builtin_trap();
  if (piece <= qv::MAX_DATAGRAM_BYTES && length > 0 && handler.handedOn != count) __builtin_trap();
  if (piece > qv::MAX_DATAGRAM_BYTES && length % piece == 0 && handler.handedOn != 0) __builtin_trap();
  return 0;
}
