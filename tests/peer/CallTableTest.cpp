// The remote-call name tables and the call messages' encoding, without a network.
#include <gtest/gtest.h>

#include <string>

#include "peer/CallMessage.h"
#include "peer/CallTable.h"
#include "peer/MessageIdentifiers.h"
#include "serialize/StringCompressor.h"

namespace qv::test {
namespace {

// The three functions do nothing because the table tests only compare addresses. Their parameter
// lists decide where they go: the plain form fits Add's second parameter, the form with a leading
// object pointer its third.
void PlainA(CallParameters*) {}
void PlainB(CallParameters*) {}
void MemberA(void*, CallParameters*) {}

TEST(CallTable, RegistrationNumbersNamesAndRefusesWhatCouldNeverBeCalled) {
  CallTable table;
  EXPECT_EQ(table.Add("a", PlainA, nullptr), 0);
  EXPECT_EQ(table.Add("b", nullptr, MemberA), 1);
  EXPECT_EQ(table.Add("a", PlainB, nullptr), NO_CALL_NUMBER);  // present: left as it is
  // PlainB was just offered under the same name, so finding PlainA here shows that the refused Add
  // did not overwrite the entry.
  EXPECT_EQ(table.At(0)->function, PlainA);
  EXPECT_FALSE(table.At(0)->isMember);
  EXPECT_TRUE(table.At(1)->isMember);
  EXPECT_EQ(table.Find("b"), 1);
  EXPECT_EQ(table.Find("c"), NO_CALL_NUMBER);
  EXPECT_EQ(table.At(2), nullptr);
  EXPECT_EQ(table.At(NO_CALL_NUMBER), nullptr);

  const std::string longest(MAX_CALL_NAME_CHARS, 'x');
  const std::string tooLong(MAX_CALL_NAME_CHARS + 1, 'x');
  // A name of exactly MAX_CALL_NAME_CHARS still fits. Getting 2 also shows that the refused second
  // "a" used up no number.
  EXPECT_EQ(table.Add(longest.c_str(), PlainA, nullptr), 2);
  EXPECT_EQ(table.Add(tooLong.c_str(), PlainA, nullptr), NO_CALL_NUMBER);
  EXPECT_EQ(table.Find(tooLong.c_str()), NO_CALL_NUMBER);
  EXPECT_EQ(table.Add("", PlainA, nullptr), NO_CALL_NUMBER);
  EXPECT_EQ(table.Add(nullptr, PlainA, nullptr), NO_CALL_NUMBER);
  // Exactly one of the two function pointers must be set; both or neither is refused.
  EXPECT_EQ(table.Add("both", PlainA, MemberA), NO_CALL_NUMBER);
  EXPECT_EQ(table.Add("none", nullptr, nullptr), NO_CALL_NUMBER);
  EXPECT_EQ(table.Count(), 3u);
}

TEST(CallTable, AFreedNumberGoesToANewNameOnlyWhenNoFreshOneIsLeft) {
  CallTable table;
  ASSERT_EQ(table.Add("first", PlainA, nullptr), 0);
  ASSERT_EQ(table.Add("second", PlainA, nullptr), 1);
  EXPECT_TRUE(table.Remove("first"));
  EXPECT_FALSE(table.Remove("first"));
  EXPECT_EQ(table.At(0), nullptr);
  // A caller may still send 0 for "first": a new name must not answer to it yet.
  EXPECT_EQ(table.Add("third", PlainB, nullptr), 2);
  // Fills each number above 2 with a distinct name. The ASSERT on the exact number shows that the
  // freed 0 is passed over as long as a fresh one remains.
  for (std::uint32_t i = 3; i < MAX_CALL_NUMBERS; ++i) {
    ASSERT_EQ(table.Add(("n" + std::to_string(i)).c_str(), PlainA, nullptr), i);
  }
  EXPECT_EQ(table.Add("late", PlainA, nullptr), 0);  // every fresh number is used
  EXPECT_EQ(table.Add("full", PlainA, nullptr), NO_CALL_NUMBER);
  // The table is full: "second" and "third" hold 1 and 2, the loop's names hold 3 upwards, and
  // "late" holds 0.
  EXPECT_EQ(table.Count(), MAX_CALL_NUMBERS);
}

// Put is told the number where Add picks one, so it has to resolve clashes on both sides: a name
// that already has another number, and a number that already has another name.
TEST(CallTable, PutKeepsOneNumberPerNameAndOneNamePerNumber) {
  CallTable table;
  EXPECT_TRUE(table.Put("a", 5));
  EXPECT_EQ(table.Find("a"), 5);
  EXPECT_EQ(table.At(3), nullptr);  // the numbers below are free
  EXPECT_TRUE(table.Put("a", 5));
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_TRUE(table.Put("a", 2));  // moved: the old number is free again
  EXPECT_EQ(table.At(5), nullptr);
  EXPECT_TRUE(table.Put("b", 2));  // replaces a
  EXPECT_EQ(table.Find("a"), NO_CALL_NUMBER);
  EXPECT_EQ(table.At(2)->name, "b");
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_FALSE(table.Put("c", NO_CALL_NUMBER));
  EXPECT_FALSE(table.Put("", 1));
  EXPECT_FALSE(table.Put(std::string(MAX_CALL_NAME_CHARS + 1, 'n').c_str(), 1));
  // 254 is the highest usable number, since 255 is NO_CALL_NUMBER. Clear then has both "b" and "d"
  // to drop.
  EXPECT_TRUE(table.Put("d", 254));
  table.Clear();
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.Find("d"), NO_CALL_NUMBER);
}

class CallMessageTest : public testing::Test {
 protected:
  StringCompressorReference compressor_;  // packed names need the shared codec
};

// Reading follows the order of writing on one buffer: ReadCallName, then ReadCallRest, then the
// arguments, which the caller extracts itself. Each step starts where the one before stopped.
TEST_F(CallMessageTest, ACallReadsBackAsWritten) {
  struct Case {
    const char* what;
    bool withTime;
    std::uint8_t number;
    bool replyWanted;
    std::uint32_t argumentBits;
    std::uint16_t objectId;
  };
  // The rows aim at the edges: 13 bits end inside a byte, 256 bits use the whole argument array,
  // and number 0 and object 0 must count as real values, not as absent ones.
  const Case cases[] = {
      {"by text, plain, no arguments", false, NO_CALL_NUMBER, false, 0, 0xFFFF},
      {"by number, reply, 13 bits", false, 7, true, 13, 0xFFFF},
      {"time prefix, object, 256 bits", true, NO_CALL_NUMBER, true, 256, 42},
      {"object 0, one bit", false, 0, false, 1, 0},
  };
  const unsigned char arguments[32] = {0xA5, 0x5A, 0xFF, 0x01};
  const std::uint32_t time = 0x12345678;
  for (const Case& c : cases) {
    CallRequest request;
    request.timestamp = c.withTime ? &time : nullptr;
    request.name = "Door.Open";
    // The name is set in every row, but it travels only when the number is NO_CALL_NUMBER;
    // otherwise the number goes in its place.
    request.number = c.number;
    request.replyWanted = c.replyWanted;
    request.arguments = c.argumentBits > 0 ? arguments : nullptr;
    request.argumentBits = c.argumentBits;
    request.objectId = NetworkID{UNASSIGNED_SYSTEM_ADDRESS, c.objectId};
    BitBuffer message;
    WriteCallMessage(request, message);
    EXPECT_EQ(message.Data()[0], c.withTime ? MSG_TIME_PREFIX : MSG_REMOTE_CALL) << c.what;

    CallHeader header;
    ASSERT_TRUE(ReadCallName(message, header)) << c.what;
    ASSERT_TRUE(ReadCallRest(message, header)) << c.what;
    EXPECT_EQ(header.hasTimestamp, c.withTime) << c.what;
    EXPECT_EQ(header.timestamp, c.withTime ? time : 0u) << c.what;
    EXPECT_EQ(header.byNumber, c.number != NO_CALL_NUMBER) << c.what;
    if (header.byNumber) {
      EXPECT_EQ(header.number, c.number) << c.what;
    } else {
      EXPECT_STREQ(header.name, "Door.Open") << c.what;
    }
    EXPECT_EQ(header.replyWanted, c.replyWanted) << c.what;
    EXPECT_EQ(header.argumentBits, c.argumentBits) << c.what;
    EXPECT_EQ(header.objectId.localId, c.objectId) << c.what;
    if (c.argumentBits == 0) {
      // Starts at 1 so that a read which leaves it untouched cannot pass for the expected 0.
      std::uint32_t zero = 1;  // no arguments: a packed 0 stands in their place
      EXPECT_TRUE(message.ExtractPackedValue(zero)) << c.what;
      EXPECT_EQ(zero, 0u) << c.what;
    } else {
      unsigned char read[32] = {};
      ASSERT_TRUE(message.ExtractBits(read, c.argumentBits, false)) << c.what;
      // Left-aligned: whole bytes as they are, a partial last byte in its high bits.
      for (std::uint32_t bit = 0; bit < c.argumentBits; ++bit) {
        // Bit 0 is the highest bit of byte 0. In the 13-bit row the last index is 12, giving byte
        // 1 and mask 0x80 >> 4 = 0x08, so the top five bits of 0x5A are compared and the lower
        // three are not.
        const bool expected = (arguments[bit / 8] & (0x80u >> (bit % 8))) != 0;
        EXPECT_EQ((read[bit / 8] & (0x80u >> (bit % 8))) != 0, expected) << c.what << " bit " << bit;
      }
    }
    // Nothing may be left over: a stray bit would mean that writer and reader disagree about the
    // layout.
    EXPECT_EQ(message.UnreadBits(), 0u) << c.what;
  }
}

TEST_F(CallMessageTest, ANameLongerThanACallCanHaveIsRefusedNotCut) {
  // A name of 256 characters would arrive as its first 255 (another call's name, maybe).
  const std::string longName(MAX_CALL_NAME_CHARS + 1, 'q');
  // Built by hand in the order identifier, one set bit, name, so that the overlong name gets into
  // the buffer without going through WriteCallMessage.
  BitBuffer message;
  message.Append<std::uint8_t>(MSG_REMOTE_CALL);
  message.AppendOne();
  // The limit is one above the usual name buffer, which leaves room for the overlong name and its
  // terminator.
  compressor_->PackString(longName.c_str(), CALL_NAME_BUFFER_BYTES + 1, message);
  CallHeader header;
  EXPECT_FALSE(ReadCallName(message, header));

  BitBuffer index;
  index.Append<std::uint8_t>(MSG_CALL_INDEX);
  compressor_->PackString(longName.c_str(), CALL_NAME_BUFFER_BYTES + 1, index);
  // The number 3 is valid, so the name's length is the only ground for refusing this message.
  index.AppendPackedValue(std::uint8_t{3});
  char name[CALL_NAME_BUFFER_BYTES];
  std::uint8_t number = 0;
  EXPECT_FALSE(ReadCallIndex(index, name, number));

  // The longest name a call can have travels whole, both ways.
  const std::string longest(MAX_CALL_NAME_CHARS, 'q');
  BitBuffer good;
  WriteCallIndex(longest.c_str(), 9, good);
  ASSERT_TRUE(ReadCallIndex(good, name, number));
  EXPECT_EQ(std::string(name), longest);
  EXPECT_EQ(number, 9);
}

TEST_F(CallMessageTest, ShortOrForeignMessagesAreRefused) {
  CallRequest request;
  request.name = "f";
  request.replyWanted = true;
  const unsigned char arguments[2] = {1, 2};
  request.arguments = arguments;
  request.argumentBits = 16;
  BitBuffer whole;
  WriteCallMessage(request, whole);
  // Every cut before the arguments fails one of the two reads.
  bool anyCutPassed = false;
  // The 16 argument bits come last, so taking them off the total leaves the length of the header.
  const std::uint32_t headerBits = whole.BitLength() - 16;
  for (std::uint32_t bits = 0; bits < headerBits; ++bits) {
    // Reading moves a buffer's position, so each length gets a fresh one.
    BitBuffer cut(whole.Data(), whole.ByteLength(), false);
    cut.SetBitLength(bits);
    CallHeader header;
    // A cut inside the name fails the first read, and && then skips the second; a later cut has to
    // fail in ReadCallRest.
    if (ReadCallName(cut, header) && ReadCallRest(cut, header)) anyCutPassed = true;
  }
  EXPECT_FALSE(anyCutPassed);

  // A well-formed time prefix with four bytes of time, followed by the identifier of a reply: the
  // reader must check the identifier behind the prefix too.
  const unsigned char notACall[] = {MSG_TIME_PREFIX, 1, 2, 3, 4, MSG_REMOTE_CALL_REPLY, 0};
  BitBuffer foreign(notACall, sizeof notACall, false);
  CallHeader header;
  EXPECT_FALSE(ReadCallName(foreign, header));
  char name[CALL_NAME_BUFFER_BYTES];
  std::uint8_t number = 0;
  BitBuffer index;
  // The writer accepts NO_CALL_NUMBER, so the refusal has to come from ReadCallIndex.
  WriteCallIndex("f", NO_CALL_NUMBER, index);
  EXPECT_FALSE(ReadCallIndex(index, name, number));  // 255 names nothing
}

}  // namespace
}  // namespace qv::test
