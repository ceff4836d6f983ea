/*
 * Appends and reads bit fields over one storage pointer, which aims at the inline array, a heap
 * block or the caller's memory. Every append first calls Reserve, which alone moves a growing
 * buffer from inline to heap, and then writes at bitLength_. Bits are ORed into a partly written
 * byte, so appends depend on the unwritten bits of that byte being 0. Extracts run from
 * readPosition_ towards bitLength_ and must mirror the appends in order, width and alignment,
 * because the stream carries no type marks.
 */
#include "serialize/BitBuffer.h"

#include <algorithm>
#include <cstring>

#include "platform/Assert.h"
#include "platform/MemoryHooks.h"

namespace qv {
namespace {

constexpr std::uint32_t INLINE_BITS = BITBUFFER_INLINE_BYTES * 8u;
constexpr std::uint64_t GROWTH_CAP_BITS = 1048576u;  // never add more than 128 KiB at once

// A buffer cannot live without its storage; there is no failure path for a write.
[[noreturn]] void StorageExhausted(const char* what, int line) {
  // Reached both when an allocation gives null and when a buffer would pass its size limit, so the
  // out-of-memory hook hears of both.
  NotifyOutOfMemory(__FILE__, line);
  // This call must not return: callers use the pointer straight after their null test, and
  // returning from a noreturn function is undefined.
  AssertionFailed(what, __FILE__, line);
}

}  // namespace

BitBuffer::BitBuffer() : bitCapacity_(INLINE_BITS), bytes_(inlineStorage_) {}

BitBuffer::BitBuffer(std::uint32_t initialBytes) : bitCapacity_(INLINE_BITS), bytes_(inlineStorage_) {
  if (initialBytes > BITBUFFER_INLINE_BYTES) {
    bytes_ = static_cast<unsigned char*>(AllocateBlock(initialBytes));
    if (bytes_ == nullptr) StorageExhausted("bit buffer storage allocated", __LINE__);
    bitCapacity_ = initialBytes * 8u;
  }
}

BitBuffer::BitBuffer(const unsigned char* source, std::uint32_t byteCount, bool copy)
    : bitLength_(byteCount * 8u), bitCapacity_(byteCount * 8u), ownsBytes_(copy) {
  if (!copy) {
    bytes_ = const_cast<unsigned char*>(source);  // read in place; written only after SetBitLength
    return;
  }
  if (byteCount == 0) return;  // no storage until the first write
  if (byteCount <= BITBUFFER_INLINE_BYTES) {
    bytes_ = inlineStorage_;
    // A short copy gets the full inline capacity rather than just byteCount, so later appends can
    // use the rest before any allocation.
    bitCapacity_ = INLINE_BITS;
  } else {
    bytes_ = static_cast<unsigned char*>(AllocateBlock(byteCount));
    if (bytes_ == nullptr) StorageExhausted("bit buffer storage allocated", __LINE__);
  }
  std::memcpy(bytes_, source, byteCount);
}

BitBuffer::~BitBuffer() {
  // UsesHeap rules out inline, caller-owned and null storage, none of which came from
  // AllocateBlock.
  if (UsesHeap()) ReleaseBlock(bytes_);
}

void BitBuffer::Reserve(std::uint32_t bitCount) {
  if (bitCount == 0) return;
  const std::uint64_t needed = static_cast<std::uint64_t>(bitLength_) + bitCount;
  // 0xFFFFFFF8 is the largest multiple of 8 in 32 bits, so bit counts still fit their fields; the
  // sum is made in 64 bits so that it cannot wrap before this test.
  if (needed > 0xFFFFFFF8u) StorageExhausted("bit buffer within 2^32 bits", __LINE__);
  // Compares whole bytes, since a doubled capacity may end inside a byte. A capacity of 4098 bits
  // occupies 513 bytes, so a need of 4100 fits and only the recorded capacity rises.
  if ((needed + 7u) / 8u <= (static_cast<std::uint64_t>(bitCapacity_) + 7u) / 8u) {
    bitCapacity_ = std::max<std::uint32_t>(bitCapacity_, static_cast<std::uint32_t>(needed));
    return;
  }
  QV_ASSERT(ownsBytes_);  // a buffer over caller memory must never need to grow

  // Doubling keeps repeated small appends cheap: the first bit past the inline 2048 needs 2049,
  // giving 4098 bits or 513 bytes. Above 2^20 bits a fixed amount is added instead.
  std::uint64_t newCapacity = needed > GROWTH_CAP_BITS ? needed + GROWTH_CAP_BITS : needed * 2u;
  newCapacity = std::min<std::uint64_t>(newCapacity, 0xFFFFFFF8u);
  const std::uint32_t newBytes = static_cast<std::uint32_t>((newCapacity + 7u) / 8u);

  // Neither null nor the inline array may go to ReallocateBlock as an existing heap block, so the
  // move to the heap is a fresh allocation and a copy.
  if (bytes_ == nullptr || bytes_ == inlineStorage_) {
    if (newBytes <= BITBUFFER_INLINE_BYTES) {
      bytes_ = inlineStorage_;  // a copy-constructed empty buffer starting to write
      bitCapacity_ = INLINE_BITS;
      return;
    }
    auto* block = static_cast<unsigned char*>(AllocateBlock(newBytes));
    if (block == nullptr) StorageExhausted("bit buffer storage allocated", __LINE__);
    if (bytes_ != nullptr) std::memcpy(block, inlineStorage_, BITBUFFER_INLINE_BYTES);
    bytes_ = block;
  } else {
    auto* block = static_cast<unsigned char*>(ReallocateBlock(bytes_, newBytes));
    if (block == nullptr) StorageExhausted("bit buffer storage reallocated", __LINE__);
    bytes_ = block;
  }
  bitCapacity_ = std::max<std::uint32_t>(bitCapacity_, static_cast<std::uint32_t>(newCapacity));
}

void BitBuffer::AppendBits(const unsigned char* source, std::uint32_t bitCount, bool rightAligned) {
  if (bitCount == 0) return;
  Reserve(bitCount);
  std::uint32_t offset = bitLength_ % 8u;
  if (offset == 0 && bitCount >= 8) {
    // Whole bytes at a byte boundary are a block copy.
    const std::uint32_t whole = bitCount / 8u;
    std::memcpy(bytes_ + bitLength_ / 8u, source, whole);
    bitLength_ += whole * 8u;
    bitCount -= whole * 8u;
    source += whole;
    if (bitCount == 0) return;
  }
  while (bitCount > 0) {
    unsigned char c = *source++;
    // Moves the wanted low bits to the top, where the stream starts, and drops anything above
    // them: for three bits, 00000101 becomes 10100000.
    if (bitCount < 8 && rightAligned) c = static_cast<unsigned char>(c << (8u - bitCount));
    offset = bitLength_ % 8u;
    unsigned char* target = bytes_ + bitLength_ / 8u;
    if (offset == 0) {
      *target = c;
    } else {
      *target = static_cast<unsigned char>(*target | (c >> offset));
      // The spill is assigned, not ORed, which clears old contents of the next byte. With three
      // bits used, 0xAB adds 0x15 to this byte and starts the next as 0x60. Without the test, a
      // field that ends in this byte would touch a byte Reserve never covered.
      if (8u - offset < bitCount) target[1] = static_cast<unsigned char>(c << (8u - offset));
    }
    const std::uint32_t written = bitCount >= 8 ? 8u : bitCount;
    bitLength_ += written;
    bitCount -= written;
  }
}

void BitBuffer::AppendBytes(const void* source, std::uint32_t byteCount) {
  if (byteCount == 0) return;
  // Off a byte boundary each source byte straddles two stored ones, so AppendBits has to shift
  // them.
  if (bitLength_ % 8u != 0) {
    AppendBits(static_cast<const unsigned char*>(source), byteCount * 8u, true);
    return;
  }
  Reserve(byteCount * 8u);
  std::memcpy(bytes_ + bitLength_ / 8u, source, byteCount);
  bitLength_ += byteCount * 8u;
}

void BitBuffer::AppendAlignedBytes(const void* source, std::uint32_t byteCount) {
  if (byteCount == 0) return;
  // The outer modulo turns a gap of 8 into 0 when already aligned; at bit 13 the pad is 3 and
  // writing resumes at bit 16.
  const std::uint32_t pad = (8u - bitLength_ % 8u) % 8u;
  Reserve(pad + byteCount * 8u);
  bitLength_ += pad;  // the skipped bits are already 0
  AppendBytes(source, byteCount);
}

void BitBuffer::AppendZero() {
  Reserve(1);
  // Storage is not cleared when obtained, so the first bit of a byte zeroes all of it; later zero
  // bits then need only the length to advance.
  if (bitLength_ % 8u == 0) bytes_[bitLength_ / 8u] = 0;
  ++bitLength_;
}

void BitBuffer::AppendOne() {
  Reserve(1);
  const std::uint32_t offset = bitLength_ % 8u;
  unsigned char& target = bytes_[bitLength_ / 8u];
  // The first bit of a byte overwrites old contents, while later ones are ORed in: at offset 3 the
  // mask is 0x10.
  target = offset == 0 ? 0x80 : static_cast<unsigned char>(target | (0x80u >> offset));
  ++bitLength_;
}

void BitBuffer::AppendPacked(const unsigned char* valueBytes, std::uint32_t bitSize, bool unsignedData) {
  const unsigned char matchByte = unsignedData ? 0x00 : 0xFF;
  // Starts at the most significant byte. For 32 bits, 5 is written as 1 1 1, then 1 and 0101, 8
  // bits in all; 300 (0x012C) is 1 1, then 0 and two whole bytes, 19 bits. At bitSize 8 the loop
  // is skipped.
  std::uint32_t index = bitSize / 8u - 1u;
  for (; index > 0; --index) {
    if (valueBytes[index] != matchByte) {
      AppendZero();
      AppendBits(valueBytes, (index + 1u) * 8u, true);
      return;
    }
    AppendOne();
  }
  const unsigned char high = static_cast<unsigned char>(valueBytes[0] & 0xF0);
  if ((unsignedData && high == 0x00) || (!unsignedData && high == 0xF0)) {
    AppendOne();
    const unsigned char low = static_cast<unsigned char>(valueBytes[0] & 0x0F);
    AppendBits(&low, 4, true);
  } else {
    AppendZero();
    AppendBits(valueBytes, 8, true);
  }
}

void BitBuffer::AppendFrom(BitBuffer& other, std::uint32_t bitCount) {
  Reserve(bitCount);
  std::uint32_t remaining = std::min(bitCount, other.UnreadBits());
  unsigned char chunk[256];
  while (remaining > 0) {
    // Every step but the last is 2048 bits, so a partial byte can occur only at the end: 5000 bits
    // go as 2048, 2048 and 904.
    const std::uint32_t step = std::min<std::uint32_t>(remaining, sizeof chunk * 8u);
    other.ExtractBits(chunk, step, true);
    AppendBits(chunk, step, true);
    remaining -= step;
  }
}

bool BitBuffer::ExtractBits(unsigned char* destination, std::uint32_t bitCount, bool rightAligned) {
  if (bitCount == 0) return false;
  // Tested before anything moves, and in 64 bits so that a large count cannot wrap past the check.
  if (static_cast<std::uint64_t>(readPosition_) + bitCount > bitLength_) return false;
  std::uint32_t offset = readPosition_ % 8u;
  if (offset == 0 && bitCount >= 8) {
    const std::uint32_t whole = bitCount / 8u;
    std::memcpy(destination, bytes_ + readPosition_ / 8u, whole);
    readPosition_ += whole * 8u;
    bitCount -= whole * 8u;
    destination += whole;
    if (bitCount == 0) return true;
  }
  std::memset(destination, 0, (bitCount + 7u) / 8u);
  while (bitCount > 0) {
    offset = readPosition_ % 8u;
    const unsigned char* stored = bytes_ + readPosition_ / 8u;
    unsigned char value = static_cast<unsigned char>(stored[0] << offset);
    // The next byte is read only if the field reaches into it; at offset 3, five bits end in this
    // byte, which may be the last one stored.
    if (offset > 0 && bitCount > 8u - offset) value = static_cast<unsigned char>(value | (stored[1] >> (8u - offset)));
    if (bitCount >= 8) {
      *destination++ = value;
      readPosition_ += 8u;
      bitCount -= 8u;
    } else {
      if (rightAligned) value = static_cast<unsigned char>(value >> (8u - bitCount));
      *destination++ = value;
      readPosition_ += bitCount;
      bitCount = 0;
    }
  }
  return true;
}

bool BitBuffer::ExtractBytes(void* destination, std::uint32_t byteCount) {
  if (readPosition_ % 8u != 0) {
    return ExtractBits(static_cast<unsigned char*>(destination), byteCount * 8u, true);
  }
  if (static_cast<std::uint64_t>(readPosition_) + static_cast<std::uint64_t>(byteCount) * 8u > bitLength_) {
    return false;
  }
  if (byteCount > 0) std::memcpy(destination, bytes_ + readPosition_ / 8u, byteCount);
  readPosition_ += byteCount * 8u;
  return true;
}

bool BitBuffer::ExtractAlignedBytes(void* destination, std::uint32_t byteCount) {
  if (byteCount == 0) return false;
  // The position stays rounded up even if the length test below then fails.
  AlignReadPosition();
  if (static_cast<std::uint64_t>(readPosition_) + static_cast<std::uint64_t>(byteCount) * 8u > bitLength_) {
    return false;
  }
  std::memcpy(destination, bytes_ + readPosition_ / 8u, byteCount);
  readPosition_ += byteCount * 8u;
  return true;
}

bool BitBuffer::ExtractFlag(bool& value) {
  if (readPosition_ >= bitLength_) return false;
  value = ExtractBitRaw();
  return true;
}

bool BitBuffer::ExtractBitRaw() {
  // Callers bound their reads; past the written end we still never touch memory outside
  // the storage, and report a 0 bit.
  const std::uint32_t position = readPosition_++;
  // The position has already advanced, so reads past the end still consume a bit.
  if (position >= bitLength_) return false;
  return (bytes_[position / 8u] & (0x80u >> (position % 8u))) != 0;
}

bool BitBuffer::ExtractPacked(unsigned char* destination, std::uint32_t bitSize, bool unsignedData) {
  const unsigned char matchByte = unsignedData ? 0x00 : 0xFF;
  for (std::uint32_t index = bitSize / 8u - 1u; index > 0; --index) {
    bool same = false;
    if (!ExtractFlag(same)) return false;
    // A 0 flag means bytes 0 to index follow whole, with no short-form flag after them.
    if (!same) return ExtractBits(destination, (index + 1u) * 8u, true);
    destination[index] = matchByte;
  }
  bool shortForm = false;
  if (!ExtractFlag(shortForm)) return false;
  if (shortForm) {
    unsigned char low = 0;
    if (!ExtractBits(&low, 4, true)) return false;
    // Puts back the high four bits the writer left out: for signed data a stored 0xD becomes 0xFD.
    destination[0] = static_cast<unsigned char>(low | (unsignedData ? 0x00 : 0xF0));
    return true;
  }
  return ExtractBits(destination, 8, true);
}

void BitBuffer::AlignReadPosition() {
  readPosition_ = static_cast<std::uint32_t>((static_cast<std::uint64_t>(readPosition_) + 7u) & ~std::uint64_t{7});
}

void BitBuffer::SkipBits(std::uint32_t bitCount) { readPosition_ += bitCount; }

void BitBuffer::SetBitLength(std::uint32_t bitLength) {
  bitLength_ = bitLength;
  // Keep the rule that bits past the end of a partly written byte are 0, so later writes
  // that OR into that byte stay correct.
  if (ownsBytes_ && bytes_ != nullptr && bitLength % 8u != 0 && bitLength <= bitCapacity_) {
    unsigned char& last = bytes_[bitLength / 8u];
    // For a length of 13, 0xFF00 >> 5 ends in 0xF8, which keeps the five written bits and clears
    // the other three.
    last = static_cast<unsigned char>(last & (0xFF00u >> (bitLength % 8u)));
  }
}

std::uint32_t BitBuffer::CopyOut(unsigned char** block) const {
  if (bitLength_ == 0) {
    *block = nullptr;
    return 0;
  }
  const std::uint32_t bytes = ByteLength();
  *block = static_cast<unsigned char*>(AllocateBlock(bytes));
  // Unlike a failed write, this returns to the caller, with a null block and 0 just as for an
  // empty buffer; only the hook call tells them apart.
  if (*block == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    return 0;
  }
  std::memcpy(*block, bytes_, bytes);
  return bitLength_;
}

}  // namespace qv
