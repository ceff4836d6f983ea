// BitBuffer: the bit-level writer and reader in which every message is built and parsed.
//
// Bit i of the stream is bit 7 - (i % 8) of byte i / 8: bytes fill from their most
// significant bit. Multi-byte fixed-width values are written least significant byte first
// on every host. Many unsigned integers travel "packed" (AppendPacked): leading bytes that
// equal 0x00 (or 0xFF for signed data) shrink to a single 1 bit each.
//
// The first 256 bytes live inside the object, so most messages never touch the heap.
// A buffer may also be laid over caller memory (no copy) to parse a received message in
// place; such a buffer never grows and never frees that memory.
#pragma once

#include <cstdint>
#include <type_traits>

namespace qv {

constexpr std::uint32_t BITBUFFER_INLINE_BYTES = 256;  // bytes held inside the object

// Bits AppendPacked writes for the unsigned value of bitSize 8, 16 or 32 bits (value must
// fit bitSize): a 1 bit for each leading zero byte but the lowest, then either 0 and the
// remaining bytes whole, or, for the lowest byte alone, 1 and its low four bits when its
// high four are zero.
constexpr std::uint32_t PackedUnsignedBits(std::uint32_t value, std::uint32_t bitSize) {
  std::uint32_t bits = 0;
  for (std::uint32_t index = bitSize / 8u - 1u; index > 0; --index) {
    if (((value >> (8u * index)) & 0xFFu) != 0) return bits + 1u + (index + 1u) * 8u;
    ++bits;
  }
  return bits + ((value & 0xF0u) == 0 ? 1u + 4u : 1u + 8u);
}

class BitBuffer {
 public:
  BitBuffer();                                   // empty, inline storage (2048 bits)
  explicit BitBuffer(std::uint32_t initialBytes);  // empty; heap storage when above 256 bytes
  // Over existing bytes: reads them in place (copy false) or takes a copy (copy true).
  BitBuffer(const unsigned char* source, std::uint32_t byteCount, bool copy);
  ~BitBuffer();
  BitBuffer(const BitBuffer&) = delete;
  BitBuffer& operator=(const BitBuffer&) = delete;

  // ---- writing ----
  // bitCount bits from source, 8 per whole byte; a final partial byte gives its low bits
  // (rightAligned) or its high bits.
  void AppendBits(const unsigned char* source, std::uint32_t bitCount, bool rightAligned = true);
  void AppendBytes(const void* source, std::uint32_t byteCount);         // at the write end
  void AppendAlignedBytes(const void* source, std::uint32_t byteCount);  // after padding to a byte
  void AppendZero();                                                     // one 0 bit
  void AppendOne();                                                      // one 1 bit
  void AppendFlag(bool value) { value ? AppendOne() : AppendZero(); }   // one bit, 1 for true
  // Packed integer of bitSize 8, 16 or 32 whose little-endian bytes are valueBytes.
  void AppendPacked(const unsigned char* valueBytes, std::uint32_t bitSize, bool unsignedData);
  // Moves up to bitCount unread bits of other (advancing its read position) to our end.
  void AppendFrom(BitBuffer& other, std::uint32_t bitCount);

  // Fixed-width integer (1, 2, 4 or 8 bytes), least significant byte first.
  template <typename T>
  void Append(T value) {
    static_assert((std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>,
                  "integers only; use AppendFlag for booleans");
    unsigned char bytes[sizeof(T)];
    ToLittleEndian(value, bytes);
    AppendBits(bytes, 8u * sizeof(T), true);
  }
  // Packed unsigned integer of 8, 16 or 32 bits.
  template <typename T>
  void AppendPackedValue(T value) {
    static_assert(std::is_unsigned_v<T> && sizeof(T) <= 4, "packed values are unsigned 8/16/32 bits");
    unsigned char bytes[sizeof(T)];
    ToLittleEndian(value, bytes);
    AppendPacked(bytes, 8u * sizeof(T), true);
  }

  // ---- reading (bounded by BitLength) ----
  // False (nothing changes) for a count of 0 or past the end; partial final byte in the
  // destination's low bits (rightAligned) or high bits.
  bool ExtractBits(unsigned char* destination, std::uint32_t bitCount, bool rightAligned = true);
  bool ExtractBytes(void* destination, std::uint32_t byteCount);         // at the read position
  bool ExtractAlignedBytes(void* destination, std::uint32_t byteCount);  // after rounding up to a byte
  bool ExtractFlag(bool& value);                                         // one bit; false at the end
  bool ExtractBitRaw();  // next bit with no bounds test: the caller bounds it
  // Inverse of AppendPacked; on failure bytes already stored and bits consumed stay so.
  bool ExtractPacked(unsigned char* destination, std::uint32_t bitSize, bool unsignedData);

  // Fixed-width integer; value untouched on failure.
  template <typename T>
  bool Extract(T& value) {
    static_assert((std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>,
                  "integers only; use ExtractFlag for booleans");
    unsigned char bytes[sizeof(T)];
    if (!ExtractBits(bytes, 8u * sizeof(T), true)) return false;
    value = FromLittleEndian<T>(bytes);
    return true;
  }
  // Packed unsigned integer of 8, 16 or 32 bits; value untouched on failure.
  template <typename T>
  bool ExtractPackedValue(T& value) {
    static_assert(std::is_unsigned_v<T> && sizeof(T) <= 4, "packed values are unsigned 8/16/32 bits");
    unsigned char bytes[sizeof(T)] = {};
    if (!ExtractPacked(bytes, 8u * sizeof(T), true)) return false;
    value = FromLittleEndian<T>(bytes);
    return true;
  }

  // ---- positions and the whole buffer ----
  void AlignReadPosition();                      // read position up to a byte boundary
  void SkipBits(std::uint32_t bitCount);         // advance the read position, unchecked
  void SetReadPosition(std::uint32_t bit) { readPosition_ = bit; }  // move the read position
  void SetBitLength(std::uint32_t bitLength);    // 0 over caller bytes: rewrite them in place
  void ClearWritten() { bitLength_ = 0; }        // forget written bits, keep the read position
  void Clear() { bitLength_ = 0; readPosition_ = 0; }  // forget everything, keep the storage
  // Copies the written bytes into a block from AllocateBlock (the caller releases it with
  // ReleaseBlock) and returns the bit length. An empty buffer stores null and returns 0.
  std::uint32_t CopyOut(unsigned char** block) const;
  void Reserve(std::uint32_t bitCount);          // room for bitCount more bits

  std::uint32_t BitLength() const { return bitLength_; }        // bits written
  std::uint32_t ByteLength() const { return (bitLength_ + 7u) / 8u; }  // bytes written, rounded up
  std::uint32_t ReadPosition() const { return readPosition_; }  // next bit to read
  std::uint32_t UnreadBits() const { return bitLength_ > readPosition_ ? bitLength_ - readPosition_ : 0u; }
  std::uint32_t BitCapacity() const { return bitCapacity_; }    // bits the storage holds
  bool OwnsBytes() const { return ownsBytes_; }                 // false over caller memory
  unsigned char* Data() { return bytes_; }                      // the storage
  const unsigned char* Data() const { return bytes_; }

 private:
  template <typename T, bool = std::is_enum_v<T>>
  struct UnsignedOf {
    using type = std::make_unsigned_t<T>;
  };
  template <typename T>
  struct UnsignedOf<T, true> {
    using type = std::make_unsigned_t<std::underlying_type_t<T>>;
  };
  template <typename T>
  static void ToLittleEndian(T value, unsigned char* out) {
    using U = typename UnsignedOf<T>::type;
    U v = static_cast<U>(value);
    for (unsigned i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(v >> (8u * i));
  }
  template <typename T>
  static T FromLittleEndian(const unsigned char* in) {
    using U = typename UnsignedOf<T>::type;
    U v = 0;
    for (unsigned i = 0; i < sizeof(T); ++i) v = static_cast<U>(v | static_cast<U>(static_cast<U>(in[i]) << (8u * i)));
    return static_cast<T>(v);
  }
  bool UsesHeap() const { return ownsBytes_ && bytes_ != inlineStorage_ && bytes_ != nullptr; }

  std::uint32_t bitLength_ = 0;     // bits written; the end of readable data
  std::uint32_t bitCapacity_ = 0;   // bits the storage can hold
  std::uint32_t readPosition_ = 0;  // next bit to read
  unsigned char* bytes_ = nullptr;  // inline storage, a heap block, or caller memory
  bool ownsBytes_ = true;           // false: caller memory, never grown or freed
  unsigned char inlineStorage_[BITBUFFER_INLINE_BYTES];
};

}  // namespace qv
