/*
 * Checks BitBuffer mainly by appending values, comparing the stored bytes or bit string with a
 * result worked out by hand, and extracting from the same buffer. Writes go to the end while reads
 * advance a separate position, so one object serves both without rewinding. Bits fill each byte
 * from the top down, and whole values go in lowest byte first. The storage tests follow the bytes
 * from inline room to the heap, or to memory borrowed from the caller; one of them swaps the
 * process-wide allocation hooks and must reset them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/MemoryHooks.h"
#include "serialize/BitBuffer.h"

namespace qv {
namespace {

// A partial last byte is included, so its unused low bits take part in comparisons and must be
// zero.
std::vector<unsigned char> Bytes(const BitBuffer& b) {
  return std::vector<unsigned char>(b.Data(), b.Data() + b.ByteLength());
}

// Bits in stream order as a string of '0'/'1'.
std::string Bits(const BitBuffer& b) {
  std::string s;
  // Bit 10, for example, is in byte 1 under mask 0x80 >> 2 = 0x20.
  for (std::uint32_t i = 0; i < b.BitLength(); ++i) s += (b.Data()[i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
  return s;
}

// bitSize is the width of the value and bitCount the length of its encoding, which can be larger:
// 200 at 8 bits takes 9, a flag and the whole byte.
struct PackedCase {
  std::uint32_t value;
  std::uint32_t bitSize;
  std::uint32_t bitCount;
  std::vector<unsigned char> bytes;
};

class PackedTable : public ::testing::TestWithParam<PackedCase> {};

// Unsigned packing goes from the highest byte down and writes 1 for a zero byte; the first other
// byte gets a 0, then all remaining bytes follow, lowest first. If only the lowest byte is left, 1
// and its low nibble are enough when its high nibble is zero, otherwise 0 and all eight bits. So
// 300 at 32 bits (00 00 01 2C) gives 1 1 0, then 2C 01: 19 bits.
TEST_P(PackedTable, EncodesToExactBitsAndDecodesBack) {
  const PackedCase& c = GetParam();
  BitBuffer b;
  unsigned char valueBytes[4] = {static_cast<unsigned char>(c.value), static_cast<unsigned char>(c.value >> 8),
                                 static_cast<unsigned char>(c.value >> 16), static_cast<unsigned char>(c.value >> 24)};
  b.AppendPacked(valueBytes, c.bitSize, true);
  EXPECT_EQ(b.BitLength(), c.bitCount);
  EXPECT_EQ(PackedUnsignedBits(c.value, c.bitSize), c.bitCount);
  EXPECT_EQ(Bytes(b), c.bytes);

  // The fill makes a byte that extraction fails to write show up in the decoded value.
  unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  ASSERT_TRUE(b.ExtractPacked(out, c.bitSize, true));
  std::uint32_t decoded = 0;
  for (std::uint32_t i = 0; i < c.bitSize / 8; ++i) decoded |= std::uint32_t{out[i]} << (8 * i);
  EXPECT_EQ(decoded, c.value);
  EXPECT_EQ(b.ReadPosition(), c.bitCount);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, PackedTable,
    ::testing::Values(PackedCase{0, 32, 8, {0xF0}}, PackedCase{5, 32, 8, {0xF5}},
                      PackedCase{300, 32, 19, {0xC5, 0x80, 0x20}},
                      PackedCase{0x12345678, 32, 33, {0x3C, 0x2B, 0x1A, 0x09, 0x00}},
                      PackedCase{15, 8, 5, {0xF8}}, PackedCase{200, 8, 9, {0x64, 0x00}},
                      PackedCase{1024, 16, 17, {0x00, 0x02, 0x00}},
                      PackedCase{16, 8, 9, {0x08, 0x00}},           // first value needing a whole byte
                      PackedCase{0xFF, 16, 10, {0xBF, 0xC0}},       // 1, 0, then FF
                      PackedCase{0x10000, 32, 26, {0x80, 0x00, 0x00, 0x40}},  // 1 0 00 00 01
                      PackedCase{0xFFFFFFFF, 32, 33, {0x7F, 0xFF, 0xFF, 0xFF, 0x80}}));

// Size reckoning elsewhere (message headers) relies on PackedUnsignedBits: it must agree with
// the encoder for every 8- and 16-bit value and across every byte boundary of 32-bit ones.
TEST(BitBufferPacked, PackedSizeAgreesWithTheEncoder) {
  auto encoded = [](std::uint32_t value, std::uint32_t bitSize) {
    BitBuffer b;
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    b.AppendPacked(bytes, bitSize, true);
    return b.BitLength();
  };
  for (std::uint32_t v = 0; v < 256; ++v) ASSERT_EQ(PackedUnsignedBits(v, 8), encoded(v, 8)) << v;
  for (std::uint32_t v = 0; v < 65536; ++v) ASSERT_EQ(PackedUnsignedBits(v, 16), encoded(v, 16)) << v;
  // Encoded sizes change at powers of two, so both sides are tried: shift 8 gives 255, 256, 257
  // and 768. At shift 31 the product wraps to 0x80000000, which only repeats a value.
  for (std::uint32_t shift = 0; shift < 32; ++shift) {
    for (const std::uint32_t v : {(1u << shift) - 1u, 1u << shift, (1u << shift) + 1u, (1u << shift) * 3u}) {
      ASSERT_EQ(PackedUnsignedBits(v, 32), encoded(v, 32)) << v;
    }
  }
}

// With the last argument false, FF bytes are dropped instead of zero bytes, so reader and writer
// must pass the same flag. -200 is FF FF FF 38: three 1s, a 0 and the byte 38, 12 bits.
TEST(BitBufferPacked, SignedValuesUseFFAsTheMatchByte) {
  BitBuffer b;
  b.AppendPackedValue<std::uint32_t>(0);  // typed form of the same encoding
  const std::int32_t minusOne = -1, minusTwoHundred = -200;
  b.AppendPacked(reinterpret_cast<const unsigned char*>(&minusOne), 32, false);
  b.AppendPacked(reinterpret_cast<const unsigned char*>(&minusTwoHundred), 32, false);
  EXPECT_EQ(Bits(b).substr(8, 8), "11111111");  // three FF bytes, short form, low nibble 1111
  std::uint32_t zero = 7;
  std::int32_t a = 0, c = 0;
  ASSERT_TRUE(b.ExtractPackedValue(zero));
  ASSERT_TRUE(b.ExtractPacked(reinterpret_cast<unsigned char*>(&a), 32, false));
  ASSERT_TRUE(b.ExtractPacked(reinterpret_cast<unsigned char*>(&c), 32, false));
  EXPECT_EQ(zero, 0u);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(c, -200);
}

// This value has no zero byte to drop, so it takes 1 + 32 = 33 bits and the cuts run from 0 to 32.
// Each shortened view borrows the bytes of full, which must outlive it.
TEST(BitBufferPacked, EveryTruncationFails) {
  BitBuffer full;
  full.AppendPackedValue<std::uint32_t>(0x12345678);
  for (std::uint32_t cut = 0; cut < full.BitLength(); ++cut) {
    BitBuffer b(full.Data(), full.ByteLength(), false);
    b.SetBitLength(cut);
    std::uint32_t v = 0;
    EXPECT_FALSE(b.ExtractPackedValue(v)) << "cut at " << cut;
  }
}

TEST(BitBufferOrder, FixedWidthValuesAreLittleEndianMsbFirst) {
  BitBuffer b;
  b.Append<std::uint32_t>(0x12345678);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{0x78, 0x56, 0x34, 0x12}));
  b.AppendOne();
  b.Append<std::uint16_t>(0xABCD);  // unaligned: shifted by one bit
  EXPECT_EQ(Bits(b).substr(32), "1" "11001101" "10101011");
  std::uint32_t x = 0;
  std::uint16_t y = 0;
  bool one = false;
  ASSERT_TRUE(b.Extract(x));
  ASSERT_TRUE(b.ExtractFlag(one));
  ASSERT_TRUE(b.Extract(y));
  EXPECT_EQ(x, 0x12345678u);
  EXPECT_TRUE(one);
  EXPECT_EQ(y, 0xABCD);
  // All 32 + 1 + 16 = 49 bits are used up; the padding in the last byte cannot be read.
  EXPECT_FALSE(b.ExtractFlag(one));
}

TEST(BitBufferOrder, TwelveBitsRightAligned) {
  BitBuffer b;
  const unsigned char src[] = {0xAB, 0x0C};
  // Right alignment concerns the partial last byte: its 4 bits come from the low end of 0x0C but
  // land at the top of stream byte 1, giving C0. Extraction with the same flag moves them back
  // down.
  b.AppendBits(src, 12, true);
  EXPECT_EQ(b.BitLength(), 12u);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{0xAB, 0xC0}));
  unsigned char out[2];
  ASSERT_TRUE(b.ExtractBits(out, 12, true));
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0x0C);
}

TEST(BitBufferOrder, LeftAlignedPartialByteTakesHighBits) {
  BitBuffer b;
  b.AppendOne();
  const unsigned char src[] = {0xA0};  // high 3 bits 101
  b.AppendBits(src, 3, false);
  EXPECT_EQ(Bits(b), "1101");
  b.SetReadPosition(1);
  unsigned char out = 0;
  ASSERT_TRUE(b.ExtractBits(&out, 3, false));
  EXPECT_EQ(out & 0xE0, 0xA0);
}

TEST(BitBufferOrder, SingleBitsRespectTheZeroTailRule) {
  BitBuffer b;
  for (char c : std::string("1011001110")) c == '1' ? b.AppendOne() : b.AppendZero();
  EXPECT_EQ(Bits(b), "1011001110");
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{0xB3, 0x80}));
}

// After 3 of 16 bits, 13 remain. The request for 14 must not move the position, or the exact
// 13-bit read after it would fail. A request for 0 bits also counts as a failure.
TEST(BitBufferReads, BoundsAndFailedReadsLeaveThePosition) {
  BitBuffer b;
  b.Append<std::uint16_t>(0x1234);
  unsigned char out[4];
  EXPECT_FALSE(b.ExtractBits(out, 0, true));
  b.SkipBits(3);
  EXPECT_FALSE(b.ExtractBits(out, 14, true));  // one bit past the end
  EXPECT_EQ(b.ReadPosition(), 3u);
  EXPECT_TRUE(b.ExtractBits(out, 13, true));
  EXPECT_EQ(b.UnreadBits(), 0u);
}

// Position 3 is rounded up to 8 before the bounds check. Two bytes from there would end at bit 24
// of 16, so the call fails but stays on the boundary, where the one-byte read finds the value's
// high byte.
TEST(BitBufferReads, AlignedExtractRoundsEvenWhenItFails) {
  BitBuffer b;
  b.Append<std::uint16_t>(0x1234);
  b.SkipBits(3);
  unsigned char out[2];
  EXPECT_FALSE(b.ExtractAlignedBytes(out, 0));
  EXPECT_EQ(b.ReadPosition(), 3u);  // a count of 0 does not move
  EXPECT_FALSE(b.ExtractAlignedBytes(out, 2));
  EXPECT_EQ(b.ReadPosition(), 8u);
  EXPECT_TRUE(b.ExtractAlignedBytes(out, 1));
  EXPECT_EQ(out[0], 0x12);
}

// Five zero bits pad the stream up to bit 8. They count in the length and an ordinary read sees
// them; the variable between starts at 0xFF so that a read storing nothing would be noticed.
TEST(BitBufferReads, AlignedAppendAfterThreeBits) {
  BitBuffer b;
  b.AppendOne();
  b.AppendOne();
  b.AppendOne();
  const unsigned char x = 0x5A;
  b.AppendAlignedBytes(&x, 1);
  EXPECT_EQ(b.BitLength(), 16u);
  EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{0xE0, 0x5A}));
  unsigned char between = 0xFF;
  b.SkipBits(3);
  ASSERT_TRUE(b.ExtractBits(&between, 5, true));
  EXPECT_EQ(between, 0);
}

// This read cannot report failure: past the end it gives false, just like a real 0 bit, and still
// advances. Callers who need the difference must check UnreadBits first.
TEST(BitBufferReads, ExtractBitRawPastTheEndReadsZeroWithoutTouchingMemory) {
  const unsigned char one = 0xFF;
  BitBuffer b(&one, 1, false);
  b.SkipBits(8);
  EXPECT_FALSE(b.ExtractBitRaw());
  EXPECT_EQ(b.ReadPosition(), 9u);
}

TEST(BitBufferStorage, GrowsFromInlineToHeapAt2048Bits) {
  BitBuffer b;
  std::vector<unsigned char> data(256);
  for (int i = 0; i < 256; ++i) data[i] = static_cast<unsigned char>(i);
  b.AppendBytes(data.data(), 256);
  EXPECT_EQ(b.BitCapacity(), 2048u);
  const unsigned char more = 0xEE;
  b.AppendBytes(&more, 1);
  EXPECT_EQ(b.BitCapacity(), 4112u);  // 2 x 2056 bits: a block of 514 bytes
  EXPECT_EQ(b.ByteLength(), 257u);
  EXPECT_EQ(std::memcmp(b.Data(), data.data(), 256), 0);
  EXPECT_EQ(b.Data()[256], 0xEE);
}

// 255 x 8 + 7 + 1 bits fill the inline room exactly, so the 16-bit append triggers the growth. The
// flag after it puts the last value at bit 2065, across byte borders.
TEST(BitBufferStorage, OddBitWriteAcrossTheInlineBoundary) {
  BitBuffer b;
  std::vector<unsigned char> data(255, 0x00);
  b.AppendBytes(data.data(), 255);
  for (int i = 0; i < 7; ++i) b.AppendZero();
  b.AppendOne();  // bit 2047: last inline bit
  const unsigned char pattern[] = {0xFF, 0x81};
  b.AppendBits(pattern, 16, true);  // starts exactly at 2048
  b.AppendOne();
  b.Append<std::uint16_t>(0xA5C3);  // odd position, straddles bytes on the heap
  EXPECT_EQ(b.BitCapacity(), 2u * (2048u + 16u));
  b.SetReadPosition(2047);
  bool bit = false;
  std::uint16_t word = 0, tail = 0;
  ASSERT_TRUE(b.ExtractFlag(bit));
  EXPECT_TRUE(bit);
  ASSERT_TRUE(b.Extract(word));
  EXPECT_EQ(word, 0x81FF);
  ASSERT_TRUE(b.ExtractFlag(bit));
  ASSERT_TRUE(b.Extract(tail));
  EXPECT_EQ(tail, 0xA5C3);
}

// Growth adds the needed size once more, up to 1,048,576 bits; plain doubling would have given
// 3,200,000.
TEST(BitBufferStorage, GrowthIsCappedAt128KiBPerStep) {
  BitBuffer b;
  std::vector<unsigned char> data(200000, 0x11);
  b.AppendBytes(data.data(), 200000);  // 1,600,000 bits needed
  EXPECT_EQ(b.BitCapacity(), 1600000u + 1048576u);
}

TEST(BitBufferStorage, OverCallerBytesReadsInPlaceAndFreesNothing) {
  // Static, because a lambda without captures can use it and still convert to a function pointer.
  static int releases = 0;
  SetAllocationFunctions(nullptr, nullptr, [](void* p) { ++releases; std::free(p); });
  unsigned char received[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  {
    // The inner block destroys the buffer while the counting hook is still installed; otherwise a
    // wrong release would go unseen.
    BitBuffer b(received, 10, false);
    EXPECT_EQ(b.BitLength(), 80u);
    EXPECT_EQ(b.Data(), received);
    EXPECT_FALSE(b.OwnsBytes());
    // Rewrite a field in place, as the peer does with a received time.
    b.SetBitLength(8);
    // Starting at bit 8, the bytes AA BB CC DD replace elements 1 to 4 and leave element 5 alone.
    b.Append<std::uint32_t>(0xDDCCBBAA);
  }
  SetAllocationFunctions(nullptr, nullptr, nullptr);
  EXPECT_EQ(releases, 0);
  EXPECT_EQ(received[1], 0xAA);
  EXPECT_EQ(received[4], 0xDD);
  EXPECT_EQ(received[5], 6);
}

// 100 bytes fit inline, while 300 get a heap block of exactly 300 x 8 = 2400 bits, with no spare
// room.
TEST(BitBufferStorage, CopyingConstructorChoosesInlineOrHeap) {
  std::vector<unsigned char> big(300, 7);
  BitBuffer small(big.data(), 100, true), large(big.data(), 300, true), empty(big.data(), 0, true);
  EXPECT_EQ(small.BitCapacity(), 2048u);
  EXPECT_EQ(large.BitCapacity(), 2400u);
  EXPECT_NE(large.Data(), big.data());
  EXPECT_EQ(empty.BitLength(), 0u);
  empty.Append<std::uint8_t>(9);  // an empty copy still accepts writes
  EXPECT_EQ(empty.Data()[0], 9);
}

// The request for 100 bits is limited to the 16 - 4 = 12 unread ones, and taking them advances the
// source.
TEST(BitBufferWhole, AppendFromCopiesOnlyUnreadBits) {
  BitBuffer source;
  source.Append<std::uint16_t>(0xBEEF);
  source.SkipBits(4);
  BitBuffer target;
  target.AppendOne();
  target.AppendFrom(source, 100);
  EXPECT_EQ(target.BitLength(), 13u);
  EXPECT_EQ(source.UnreadBits(), 0u);
  EXPECT_EQ(Bits(target), "1" "1111" "10111110");  // low nibble of EF, then BE
}

TEST(BitBufferWhole, CopyOutOfTwelveBits) {
  BitBuffer b;
  const unsigned char src[] = {0xAB, 0x0C};
  b.AppendBits(src, 12, true);
  unsigned char* block = nullptr;
  // The result counts bits, not bytes, and the block now belongs to the caller.
  EXPECT_EQ(b.CopyOut(&block), 12u);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 0xAB);
  EXPECT_EQ(block[1], 0xC0);
  ReleaseBlock(block);
}

// Shortening leaves old 1s behind bit 3, so AppendZero has to clear its bit; merely advancing the
// length would give 11111.
TEST(BitBufferWhole, ShortenedLengthKeepsLaterWritesCorrect) {
  BitBuffer b;
  b.Append<std::uint8_t>(0xFF);
  b.SetBitLength(3);
  b.AppendZero();
  b.AppendZero();
  EXPECT_EQ(Bits(b), "11100");
}

}  // namespace
}  // namespace qv
