/*
 * Tests strings sent through the shared StringCompressor: PackString writes a packed count of code
 * bits and then the padded Huffman codes, and UnpackString reads both and terminates the text. The
 * compressor is one counted object for the whole process, created by the first reference and
 * destroyed with the last. Each fixture therefore holds a reference for the length of its test,
 * and the lifetime tests depend on no other reference being left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "serialize/BitBuffer.h"
#include "serialize/StringCompressor.h"

namespace qv {
namespace {

std::vector<unsigned char> Bytes(const BitBuffer& b) { return {b.Data(), b.Data() + b.ByteLength()}; }

// Every case holds its own reference, as a peer would.
class StringCompressorTest : public ::testing::Test {
 protected:
  StringCompressorReference compressor;
};

// "abc" needs 16 code bits with padding. The count 16 is packed as 1 1 1 0 and the byte 0x10, 12
// bits, so the total is 28 and the codes start in the middle of a byte.
TEST_F(StringCompressorTest, AbcPacksToTheKnownBytesAndBack) {
  BitBuffer out;
  compressor->PackString("abc", 512, out);
  EXPECT_EQ(out.BitLength(), 28u);
  EXPECT_EQ(Bytes(out), (std::vector<unsigned char>{0xE1, 0x06, 0x3E, 0x80}));
  char text[512];
  ASSERT_TRUE(compressor->UnpackString(text, 512, out));
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(out.ReadPosition(), 28u);
}

// Null is sent as a bare count of 0 with no codes after it, so the receiver cannot tell it from
// "".
TEST_F(StringCompressorTest, NullTextPacksAsAnEmptyString) {
  BitBuffer out;
  compressor->PackString(nullptr, 512, out);
  EXPECT_EQ(out.BitLength(), 8u);  // packed 0
  char text[8] = "junk";
  ASSERT_TRUE(compressor->UnpackString(text, 8, out));
  EXPECT_STREQ(text, "");
}

// Both limits include the terminator, so a limit of n leaves n - 1 characters. packMax is lifted
// by 0 or less; unpackMax is also the size of the receiving array and must be positive here.
struct CutCase {
  const char* text;
  std::int32_t packMax;
  std::int32_t unpackMax;
  const char* expected;
};

// WithParamInterface adds only the parameter, because the fixture already derives from Test and
// TestWithParam would bring in a second copy.
class MaxCharsCut : public StringCompressorTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(MaxCharsCut, CutsSoTheReceiverCanTerminate) {
  const CutCase& c = GetParam();
  BitBuffer out;
  compressor->PackString(c.text, c.packMax, out);
  // Filled without any terminator, so the string comparison relies on the one that UnpackString
  // writes.
  std::vector<char> text(static_cast<std::size_t>(c.unpackMax), '#');
  ASSERT_TRUE(compressor->UnpackString(text.data(), c.unpackMax, out));
  EXPECT_STREQ(text.data(), c.expected);
  EXPECT_EQ(out.ReadPosition(), out.BitLength());  // the whole string is consumed even when cut
}

INSTANTIATE_TEST_SUITE_P(Cases, MaxCharsCut,
                         ::testing::Values(CutCase{"hello", 3, 512, "he"},      // sender cuts to maxChars - 1
                                           CutCase{"hello", 0, 512, "hello"},   // 0: no limit
                                           CutCase{"hello", -1, 512, "hello"},  // negative: no limit
                                           CutCase{"hello", 6, 512, "hello"},   // fits with its terminator
                                           CutCase{"hello", 5, 512, "hell"},    // one short
                                           CutCase{"hello", 512, 5, "hell"},    // receiver cuts
                                           CutCase{"hello", 512, 6, "hello"},
                                           CutCase{"hello", 512, 1, ""}));

TEST_F(StringCompressorTest, RefusesBadArgumentsAndTruncatedInput) {
  BitBuffer out;
  compressor->PackString("abc", 512, out, 7);  // no tree for language 7: nothing written
  EXPECT_EQ(out.BitLength(), 0u);
  compressor->PackString("abc", 512, out);

  char text[16] = "junk";
  BitBuffer a(out.Data(), out.ByteLength(), false);
  // Both refusals happen before anything is read, as the position of 0 confirms; the same buffer
  // could still be unpacked with good arguments.
  EXPECT_FALSE(compressor->UnpackString(text, 16, a, 7));
  EXPECT_FALSE(compressor->UnpackString(text, 0, a));
  EXPECT_EQ(a.ReadPosition(), 0u);

  // The count says 16 code bits but only 8 follow it.
  BitBuffer truncated(out.Data(), 2, false);
  // Puts the old text back so that the empty string below must come from the failing call. Unlike
  // a refused argument, missing code bits are noticed only after the count has been read, so the
  // position has moved.
  std::strcpy(text, "junk");
  EXPECT_FALSE(compressor->UnpackString(text, 16, truncated));
  EXPECT_STREQ(text, "");
  EXPECT_EQ(truncated.ReadPosition(), 12u);  // after the bit count (1 1 1 0, then 0x10)

  BitBuffer empty;
  EXPECT_FALSE(compressor->UnpackString(text, 16, empty));
}

// Only the codes are padded to a multiple of 8 bits, not the stream, so the leading flag keeps
// later strings off byte boundaries. The last text has bytes above 0x7F, which must not act as
// negative indexes where char is signed.
TEST_F(StringCompressorTest, StringsFollowEachOtherUnaligned) {
  BitBuffer out;
  out.AppendOne();  // start off a byte boundary
  const char* texts[] = {"game/Release/tovel.exe", "", "x", "\xff\x01 binary \x7f"};
  for (const char* t : texts) compressor->PackString(t, 512, out);
  bool first = false;
  ASSERT_TRUE(out.ExtractFlag(first));
  for (const char* t : texts) {
    char text[512];
    ASSERT_TRUE(compressor->UnpackString(text, 512, out));
    EXPECT_STREQ(text, t);
  }
  EXPECT_EQ(out.UnreadBits(), 0u);
}

// The second acquire returns the same object, and the first release must leave it alive; only the
// release that brings the count to zero destroys it.
TEST(StringCompressorLifetime, ExistsExactlyWhileReferenced) {
  ASSERT_EQ(StringCompressor::Shared(), nullptr);
  StringCompressor::AcquireShared();
  StringCompressor* first = StringCompressor::Shared();
  ASSERT_NE(first, nullptr);
  StringCompressor::AcquireShared();
  EXPECT_EQ(StringCompressor::Shared(), first);
  StringCompressor::ReleaseShared();
  EXPECT_EQ(StringCompressor::Shared(), first);
  StringCompressor::ReleaseShared();
  EXPECT_EQ(StringCompressor::Shared(), nullptr);
}

// The statement runs in a child process, so the failed assertion leaves this process and its count
// untouched.
TEST(StringCompressorLifetimeDeathTest, ReleaseWithoutReferenceIsAnAssertion) {
  EXPECT_DEATH(StringCompressor::ReleaseShared(), "referenceCount > 0.*StringCompressor");
}

// Several threads take and drop references and pack and unpack at the same time, as
// several peers on their own threads would.
TEST(StringCompressorThreaded, ConcurrentUseAndLifetime) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; failures is shared by reference and
    // outlives the threads, which are joined below. Taking a new reference in each round lets the
    // count fall to zero at times, so creation and destruction can also overlap with use.
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 200; ++round) {
        StringCompressorReference compressor;
        const std::string text = "thread " + std::to_string(t) + " round " + std::to_string(round);
        BitBuffer out;
        compressor->PackString(text.c_str(), 512, out);
        char back[512];
        // The text is compared only after a successful unpack, since back has no initial value.
        if (!compressor->UnpackString(back, 512, out) || text != back) ++failures;
      }
    });
  }
  // Joining comes before both checks: a running thread could still add failures or hold a
  // reference, and destroying an unjoined std::thread ends the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(StringCompressor::Shared(), nullptr);
}

}  // namespace
}  // namespace qv
