/*
 * Checks that a HuffmanCodeTree built from 256 frequencies gives a decodable code and that
 * encoding and decoding undo each other. A tree must be built before use; EncodeBytes then appends
 * codes to a BitBuffer and pads them to a whole byte, and the decoders walk those bits back to
 * characters. The pad has to be harmless because no character count is stored with the bits.
 * Besides the default table, deliberately awkward ones drive the same round trip.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "serialize/BitBuffer.h"
#include "serialize/HuffmanCodeTree.h"
#include "serialize/StringCompressor.h"

namespace qv {
namespace {

std::string CodeBits(const HuffmanCode& code) {
  std::string s;
  for (std::uint32_t i = 0; i < code.bitLength; ++i) s += (code.bits[i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
  return s;
}

std::string StreamBits(const BitBuffer& b) {
  std::string s;
  for (std::uint32_t i = 0; i < b.BitLength(); ++i) s += (b.Data()[i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
  return s;
}

class DefaultTree : public ::testing::Test {
 protected:
  void SetUp() override { tree.BuildFromFrequencies(DEFAULT_CHARACTER_FREQUENCIES); }
  HuffmanCodeTree tree;
};

TEST_F(DefaultTree, GivesThePublishedCodes) {
  const struct {
    std::uint8_t value;
    const char* bits;
  } cases[] = {
      {' ', "111"},          {'e', "000"},          {'t', "1011"},       {'a', "0110"},
      {'\n', "001101"},      {'.', "011110"},       {'0', "1010100010"}, {0, "0101011110001101"},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeBits(tree.CodeOf(c.value)), c.bits) << "byte " << int(c.value);
}

// Without the prefix rule a decoder could not tell where a code ends. Each pair is tried in both
// orders; when the second code is the shorter one, compare sees fewer characters and cannot report
// a match.
TEST_F(DefaultTree, Gives172SixteenBitCodesAndAPrefixFreeCode) {
  int sixteen = 0;
  for (int v = 0; v < 256; ++v) sixteen += tree.CodeOf(static_cast<std::uint8_t>(v)).bitLength == 16;
  EXPECT_EQ(sixteen, 172);
  for (int a = 0; a < 256; ++a) {
    const std::string ca = CodeBits(tree.CodeOf(static_cast<std::uint8_t>(a)));
    for (int b = 0; b < 256; ++b) {
      if (a == b) continue;
      const std::string cb = CodeBits(tree.CodeOf(static_cast<std::uint8_t>(b)));
      ASSERT_NE(cb.compare(0, ca.size(), ca), 0) << a << " is a prefix of " << b;
    }
  }
}

// The code of 'a' is 0110, and four more bits are needed to fill the byte. They are the start of
// byte 0's code, 0101..., which is 16 bits long, so a pad of at most 7 bits can never reach a
// leaf.
TEST_F(DefaultTree, PadsOneLetterWithAPrefixOfByteZerosCode) {
  BitBuffer out;
  const unsigned char a = 'a';
  tree.EncodeBytes(&a, 1, out);
  EXPECT_EQ(StreamBits(out), "01100101");
  // The pad never completes a code: decoding yields the letter alone.
  unsigned char decoded[4] = {};
  EXPECT_EQ(tree.DecodeBytes(out, out.BitLength(), 4, decoded), 1u);
  EXPECT_EQ(decoded[0], 'a');
  EXPECT_EQ(out.ReadPosition(), 8u);
}

// A result above the maximum tells the caller that text was cut: 5 is returned for a limit of 3.
// The '#' in fourth place shows that nothing was stored beyond the limit, not even a terminator.
TEST_F(DefaultTree, DecodeCountsLeavesPastTheMaximumButStoresNoMore) {
  BitBuffer out;
  const unsigned char text[] = "hello";
  tree.EncodeBytes(text, 5, out);
  unsigned char decoded[8];
  std::memset(decoded, '#', sizeof decoded);
  EXPECT_EQ(tree.DecodeBytes(out, out.BitLength(), 3, decoded), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), 4), "hel#");
}

// Equal weights for 256 leaves give a balanced tree, and 2^8 = 256 puts each leaf at depth 8.
TEST(HuffmanCodeTree, AllZeroFrequenciesGiveEightBitCodes) {
  const std::uint32_t zeros[256] = {};
  HuffmanCodeTree tree;
  tree.BuildFromFrequencies(zeros);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(tree.CodeOf(static_cast<std::uint8_t>(v)).bitLength, 8) << v;
  EXPECT_EQ(tree.ShortestCodeBits(), 8u);
}

// The length of the space code reveals the state: 3 bits under the default table, 8 after the flat
// rebuild, 0 once freed.
TEST(HuffmanCodeTree, FreeCodeEmptiesAndRebuildReplaces) {
  HuffmanCodeTree tree;
  EXPECT_FALSE(tree.IsBuilt());
  tree.BuildFromFrequencies(DEFAULT_CHARACTER_FREQUENCIES);
  EXPECT_TRUE(tree.IsBuilt());
  const std::uint32_t zeros[256] = {};
  tree.BuildFromFrequencies(zeros);  // a rebuild discards the old code
  EXPECT_EQ(tree.CodeOf(' ').bitLength, 8);
  tree.FreeCode();
  EXPECT_FALSE(tree.IsBuilt());
  EXPECT_EQ(tree.CodeOf(' ').bitLength, 0);
}

// Tables that stress the builder: the default, a flat one, one whose Fibonacci weights give
// codes longer than 32 bits, and one whose weights wrap modulo 2^32.
struct TableCase {
  const char* name;
  std::vector<std::uint32_t> frequencies;
};

// The order matters, since another test picks the Fibonacci table by its index, 2.
std::vector<TableCase> Tables() {
  std::vector<TableCase> tables;
  tables.push_back({"default", std::vector<std::uint32_t>(DEFAULT_CHARACTER_FREQUENCIES, DEFAULT_CHARACTER_FREQUENCIES + 256)});
  tables.push_back({"flat", std::vector<std::uint32_t>(256, 7)});
  // Fibonacci weights from above the weight of the 226 leaves of weight 1, so each builds
  // one more level on a chain (30 terms keep the total below 2^32).
  std::vector<std::uint32_t> fibonacci(256, 0);
  std::uint32_t f0 = 377, f1 = 610;
  for (int i = 0; i < 30; ++i) {
    fibonacci[i] = f0;
    const std::uint32_t next = f0 + f1;
    f0 = f1;
    f1 = next;
  }
  tables.push_back({"fibonacci", fibonacci});
  // Already the first merge overflows: twice 0xF0000000 leaves 0xE0000000 in 32 bits, so parents
  // can weigh less than their children.
  tables.push_back({"wrapping", std::vector<std::uint32_t>(256, 0xF0000000u)});
  return tables;
}

class TableRoundTrip : public ::testing::TestWithParam<TableCase> {};

// Lengths 0 to 40 end at varying bit offsets and so exercise different pad sizes. Both decoders
// are checked: one writes to a plain array, the other appends whole bytes to a BitBuffer.
TEST_P(TableRoundTrip, EveryLengthDecodesExactlyWithoutAnExtraCharacter) {
  HuffmanCodeTree tree;
  tree.BuildFromFrequencies(GetParam().frequencies.data());
  std::vector<unsigned char> text;
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<unsigned char>((i * 73 + i / 7) & 0xFF));
  for (std::uint32_t length = 0; length <= 40; ++length) {
    BitBuffer out;
    tree.EncodeBytes(text.data(), length, out);
    ASSERT_EQ(out.BitLength() % 8, 0u);
    // One place more than the text needs, so a character wrongly decoded from the pad has room to
    // appear and changes the count.
    std::vector<unsigned char> decoded(length + 1, 0);
    ASSERT_EQ(tree.DecodeBytes(out, out.BitLength(), length + 1, decoded.data()), length) << "length " << length;
    EXPECT_TRUE(std::equal(text.begin(), text.begin() + length, decoded.begin()));

    BitBuffer bytes;
    tree.DecodeToBuffer(out.Data(), out.BitLength(), bytes);
    ASSERT_EQ(bytes.BitLength(), length * 8u);
    EXPECT_EQ(0, std::memcmp(bytes.Data(), text.data(), length));
  }
}

// The table's name becomes the test's suffix, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Tables, TableRoundTrip, ::testing::ValuesIn(Tables()),
                         [](const ::testing::TestParamInfo<TableCase>& param) { return std::string(param.param.name); });

// The 30 chained weights push the subtree of 226 light leaves 30 levels down. That subtree needs 8
// more levels, as 2^7 = 128 is too few, so codes reach 38 bits and do not fit a 32-bit integer.
TEST(HuffmanCodeTree, FibonacciTableHasCodesLongerThan32Bits) {
  const std::vector<std::uint32_t> fibonacci = Tables()[2].frequencies;
  HuffmanCodeTree tree;
  tree.BuildFromFrequencies(fibonacci.data());
  std::uint32_t longest = 0;
  for (int v = 0; v < 256; ++v) longest = std::max<std::uint32_t>(longest, tree.CodeOf(static_cast<std::uint8_t>(v)).bitLength);
  EXPECT_GT(longest, 32u);
}

// The junk byte starts with 111, the default code for a space, so reading any of it would risk
// adding output.
TEST(HuffmanCodeTree, DecodeToBufferOfZeroBitsDoesNothing) {
  HuffmanCodeTree tree;
  tree.BuildFromFrequencies(DEFAULT_CHARACTER_FREQUENCIES);
  BitBuffer out;
  const unsigned char junk = 0xFF;
  tree.DecodeToBuffer(&junk, 0, out);
  EXPECT_EQ(out.BitLength(), 0u);
}

}  // namespace
}  // namespace qv
