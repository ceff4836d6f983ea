// The applier on hand-made patches: every way a patch can be refused, the edge cases of the
// format, and the memory bounds that keep a hostile patch cheap.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "PatchTestSupport.h"
#include "patch/ApplyBinaryPatch.h"
#include "patch/PatchStreamState.h"
#include "platform/MemoryHooks.h"

namespace qv {
namespace {

using namespace patchtest;

struct Applied {
  bool ok = false;
  PatchFailure failure = PatchFailure::NONE;
  Bytes data;              // the new contents on success
  bool blockHandedBack = false;
  std::uint8_t lastByte = 0xFF;  // the byte after the contents in the handed-back block
};

Applied Apply(const Bytes& oldData, const Bytes& patch) {
  Applied a;
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(1);
  std::size_t length = 12345;
  a.ok = ApplyBinaryPatch(oldData.data(), oldData.size(), patch.data(), patch.size(), &out, &length, &a.failure);
  a.blockHandedBack = out != nullptr;
  if (out != nullptr) {
    a.data.assign(out, out + length);
    a.lastByte = out[length];
    ReleaseBlock(out);
  } else {
    EXPECT_EQ(length, 0u);
  }
  return a;
}

const Bytes kOld = ToBytes("ABCDEFGHIJKLMNOP");

// ---- refusals -------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::function<Bytes()> patch;
  PatchFailure expected;
};

Bytes WithByte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

// A valid patch turning kOld into "ABCDxyzEFGH..." style output, for mutation.
Bytes GoodPatch() { return MakePatch({{4, 3, 0}, {12, 0, 0}}, Bytes(16, 0), ToBytes("xyz"), 19); }

const RefusalCase kRefusals[] = {
    {"Empty", [] { return Bytes{}; }, PatchFailure::TOO_SHORT},
    {"ThirtyOneBytes",
     [] {
       Bytes b = GoodPatch();
       b.resize(31);
       return b;
     },
     PatchFailure::TOO_SHORT},
    {"WrongMagic", [] { return WithByte(GoodPatch(), 7, '1'); }, PatchFailure::BAD_MAGIC},
    {"NegativeControlSize", [] { return WithByte(GoodPatch(), 15, 0x80); }, PatchFailure::BAD_NUMBER},
    {"NegativeDiffSize", [] { return WithByte(GoodPatch(), 23, 0x80); }, PatchFailure::BAD_NUMBER},
    {"NegativeNewLength", [] { return WithByte(GoodPatch(), 31, 0x80); }, PatchFailure::BAD_NUMBER},
    // The reader of the 64-bit encoding would see 2^32 + 19 here, the 32-bit reading 19.
    {"NewLengthWithHighBytes", [] { return WithByte(GoodPatch(), 28, 1); }, PatchFailure::BAD_NUMBER},
    {"NewLengthOf2GiB", [] { return RawPatch(0, 0, std::int64_t{1} << 31); }, PatchFailure::BAD_NUMBER},
    {"ControlPastEnd", [] { return RawPatch(1, 0, 0); }, PatchFailure::BLOCKS_PAST_END},
    {"ControlAndDiffPastEnd",
     [] {
       const Bytes good = GoodPatch();
       return Concat({RawPatch(ReadPatchNumber(&good[8]), static_cast<std::int64_t>(good.size()), 19),
                      Bytes(good.begin() + 32, good.end())});
     },
     PatchFailure::BLOCKS_PAST_END},
    // Nothing in the blocks can make N bytes: refused before the new block exists.
    {"ThirtyTwoBytesWithNewLength", [] { return RawPatch(0, 0, 5); }, PatchFailure::NEW_LENGTH_UNBACKED},
    {"NewLengthBeyondBlocks", [] { return MakePatch({{4, 3, 0}}, Bytes(4, 0), ToBytes("xyz"), 8); },
     PatchFailure::NEW_LENGTH_UNBACKED},
    {"ControlNotBzip2", [] { return PatchOf(ToBytes("not bzip2 data"), Bzip2(Bytes(4, 0)), Bzip2({}), 4); },
     PatchFailure::BAD_BLOCK},
    {"DiffBlockCorrupt",
     [] {
       Bytes diff = Bzip2(RandomBytes(5000, 1));
       diff[diff.size() / 2] ^= 0x55;
       return PatchOf(Bzip2(Control({{5000, 0, 0}})), diff, Bzip2({}), 5000);
     },
     PatchFailure::BAD_BLOCK},
    {"GarbageAfterLastExtraStream",
     [] { return PatchOf(Bzip2(Control({{0, 3, 0}})), Bzip2({}), Concat({Bzip2(ToBytes("xyz")), ToBytes("junk")}), 3); },
     PatchFailure::BAD_BLOCK},
    // Damage after the last triple used still fails (here the stream's closing checksum): the
    // whole control block must be sound.
    {"ControlDamagedAfterNeededTriples",
     [] {
       Bytes control = Bzip2(Control({{0, 3, 0}}));
       control[control.size() - 3] ^= 0x10;
       return PatchOf(control, Bzip2({}), Bzip2(ToBytes("xyz")), 3);
     },
     PatchFailure::BAD_BLOCK},
    {"ControlEndsMidTriple",
     [] {
       Bytes control = Control({{0, 3, 0}});
       control.resize(20);
       return PatchOf(Bzip2(control), Bzip2({}), Bzip2(ToBytes("xyz")), 3);
     },
     PatchFailure::CONTROL_EXHAUSTED},
    {"ControlRunsOutBeforeNewFileIsDone", [] { return MakePatch({{2, 0, 0}}, Bytes(4, 0), {}, 4); },
     PatchFailure::CONTROL_EXHAUSTED},
    {"DiffWritesPastNewLength", [] { return MakePatch({{5, 0, 0}}, Bytes(5, 0), {}, 4); },
     PatchFailure::BLOCK_TOO_LARGE},
    {"DiffCountPastNewLength", [] { return MakePatch({{5, 0, 0}}, Bytes(4, 0), ToBytes("x"), 4); },
     PatchFailure::WRITE_PAST_END},
    {"ExtraCountPastNewLength", [] { return MakePatch({{2, 3, 0}}, Bytes(2, 0), ToBytes("xy"), 4); },
     PatchFailure::WRITE_PAST_END},
    {"DiffReadPastDiffBlock", [] { return MakePatch({{3, 1, 0}}, Bytes(2, 0), ToBytes("xy"), 4); },
     PatchFailure::DIFF_PAST_END},
    {"ExtraReadPastExtraBlock", [] { return MakePatch({{0, 3, 0}}, Bytes(2, 0), ToBytes("x"), 3); },
     PatchFailure::EXTRA_PAST_END},
    {"NegativeDiffCount", [] { return MakePatch({{-1, 4, 0}}, Bytes(2, 0), ToBytes("xyzw"), 4); },
     PatchFailure::BAD_NUMBER},
    {"NegativeExtraCount", [] { return MakePatch({{2, -1, 0}, {2, 0, 0}}, Bytes(4, 0), {}, 4); },
     PatchFailure::BAD_NUMBER},
    {"TripleNumberWithIgnoredBitsSet",
     [] {
       Bytes control = Control({{4, 0, 0}});
       control[5] = 1;
       return PatchOf(Bzip2(control), Bzip2(Bytes(4, 0)), Bzip2({}), 4);
     },
     PatchFailure::BAD_NUMBER},
    // Decompression bombs: blocks that decompress to more than a file of N bytes can use.
    {"DiffBlockBomb", [] { return MakePatch({{4, 0, 0}}, Bytes(10'000'000, 0), {}, 4); }, PatchFailure::BLOCK_TOO_LARGE},
    {"ExtraBlockBomb", [] { return MakePatch({{0, 4, 0}}, {}, Bytes(10'000'000, 'x'), 4); }, PatchFailure::BLOCK_TOO_LARGE},
    // Zero triples make no progress: more of them than N + 1 is a bomb, not a patch.
    {"ControlBombOfEmptyTriples",
     [] { return PatchOf(Bzip2(Bytes(24 * 1'000'000, 0)), Bzip2(Bytes(4, 0)), Bzip2({}), 4); },
     PatchFailure::BLOCK_TOO_LARGE},
};

class PatchRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(PatchRefusalTest, FailsForItsReasonAndHandsNothingBack) {
  const Applied a = Apply(kOld, GetParam().patch());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.failure, GetParam().expected) << DescribePatchFailure(a.failure);
  EXPECT_FALSE(a.blockHandedBack);
}

INSTANTIATE_TEST_SUITE_P(Cases, PatchRefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

// ---- successes and edge cases ---------------------------------------------------------------

TEST(PatchApplyTest, GoodPatchAddsDiffToOldAndCopiesExtra) {
  const Bytes diff = Concat({Bytes{0, 1, 0, 1}, Bytes(12, 0)});
  const Applied a = Apply(kOld, MakePatch({{4, 3, 0}, {12, 0, 0}}, diff, ToBytes("xyz"), 19));
  ASSERT_TRUE(a.ok) << DescribePatchFailure(a.failure);
  EXPECT_EQ(a.data, ToBytes("ACCExyzEFGHIJKLMNOP"));
  EXPECT_EQ(a.lastByte, 0);
}

TEST(PatchApplyTest, ByteAdditionWrapsModulo256) {
  const Bytes oldData{0xF0, 0x01};
  const Applied a = Apply(oldData, MakePatch({{2, 0, 0}}, Bytes{0x20, 0xFF}, {}, 2));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.data, (Bytes{0x10, 0x00}));
}

TEST(PatchApplyTest, EmptyResultFromEmptyBlocks) {
  const Applied a = Apply(kOld, MakePatch({}, {}, {}, 0));
  ASSERT_TRUE(a.ok) << DescribePatchFailure(a.failure);
  EXPECT_TRUE(a.blockHandedBack);  // a block of one byte, holding nothing
  EXPECT_TRUE(a.data.empty());
  EXPECT_EQ(a.lastByte, 0);
}

// A zero-length control block decompresses to nothing: with N = 0 nothing else is needed.
TEST(PatchApplyTest, ThirtyTwoByteHeaderAloneGivesEmptyResultWhenNewLengthIsZero) {
  const Applied a = Apply(kOld, RawPatch(0, 0, 0));
  ASSERT_TRUE(a.ok) << DescribePatchFailure(a.failure);
  EXPECT_TRUE(a.data.empty());
}

TEST(PatchApplyTest, NegativeSeekMovesOldPositionBack) {
  // Copy "ABCD", step back four, copy "ABCD" again, then skip ahead and copy "IJ".
  const Applied a = Apply(kOld, MakePatch({{4, 0, -4}, {4, 0, 4}, {2, 0, 0}}, Bytes(10, 0), {}, 10));
  ASSERT_TRUE(a.ok) << DescribePatchFailure(a.failure);
  EXPECT_EQ(a.data, ToBytes("ABCDABCDIJ"));
}

TEST(PatchApplyTest, DiffRangesOutsideOldDataCopyDiffBytesUnchanged) {
  // Starts two bytes before the old data, then runs two bytes past its end.
  const Applied before = Apply(kOld, MakePatch({{0, 0, -2}, {4, 0, 0}}, Bytes{'a', 'b', 0, 0}, {}, 4));
  ASSERT_TRUE(before.ok) << DescribePatchFailure(before.failure);
  EXPECT_EQ(before.data, ToBytes("abAB"));
  const Applied after = Apply(kOld, MakePatch({{0, 0, 14}, {4, 0, 0}}, Bytes{0, 0, 'y', 'z'}, {}, 4));
  ASSERT_TRUE(after.ok) << DescribePatchFailure(after.failure);
  EXPECT_EQ(after.data, ToBytes("OPyz"));
  Bytes diff(20, 0);
  diff[0] = 'a';
  diff[19] = 'z';
  diff[5] = 1;
  const Applied both = Apply(kOld, MakePatch({{0, 0, -2}, {20, 0, 0}}, diff, {}, 20));
  ASSERT_TRUE(both.ok) << DescribePatchFailure(both.failure);
  EXPECT_EQ(both.data, Concat({Bytes{'a', 0}, ToBytes("ABCEEFGHIJKLMNOP"), Bytes{0, 'z'}}));
  const Applied far = Apply(kOld, MakePatch({{0, 0, -1'000'000}, {2, 0, 0}}, Bytes{'q', 'r'}, {}, 2));
  ASSERT_TRUE(far.ok);
  EXPECT_EQ(far.data, ToBytes("qr"));
}

TEST(PatchApplyTest, AppliesToEmptyOldData) {
  const Applied a = Apply({}, MakePatch({{2, 3, 5}}, Bytes{'h', 'i'}, ToBytes("!!!"), 5));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.data, ToBytes("hi!!!"));
}

TEST(PatchApplyTest, ExtraBlockMayHoldConcatenatedStreams) {
  const Bytes extra = Concat({Bzip2(ToBytes("Hello, ")), Bzip2({}), Bzip2(ToBytes("world"))});
  const Applied a = Apply(kOld, PatchOf(Bzip2(Control({{0, 12, 0}})), Bzip2({}), extra, 12));
  ASSERT_TRUE(a.ok) << DescribePatchFailure(a.failure);
  EXPECT_EQ(a.data, ToBytes("Hello, world"));
}

// Only the extra block is read as a run of streams: after the diff stream's end, the rest of
// its D bytes is not looked at.
TEST(PatchApplyTest, DiffBlockIsOneStream) {
  const Bytes diff = Concat({Bzip2(Bytes(4, 0)), Bzip2(Bytes(4, 0))});
  const Applied ignoredTail = Apply(kOld, PatchOf(Bzip2(Control({{4, 0, 0}})), diff, Bzip2({}), 4));
  ASSERT_TRUE(ignoredTail.ok);
  EXPECT_EQ(ignoredTail.data, ToBytes("ABCD"));
  const Applied needsSecond = Apply(kOld, PatchOf(Bzip2(Control({{8, 0, 0}})), diff, Bzip2({}), 8));
  EXPECT_EQ(needsSecond.failure, PatchFailure::NEW_LENGTH_UNBACKED);
}

// A control stream whose bytes end before its end-of-stream mark is not an error by itself.
TEST(PatchApplyTest, TruncatedControlStreamFailsOnlyWhenTriplesDoNotFit) {
  Bytes control = Bzip2(Control({{4, 3, 0}, {12, 0, 0}}));
  control.resize(control.size() - 4);  // the stream's closing checksum is gone
  const Bytes diff = Bzip2(Bytes(16, 0));
  const Applied cutAfterBlock = Apply(kOld, PatchOf(control, diff, Bzip2(ToBytes("xyz")), 19));
  ASSERT_TRUE(cutAfterBlock.ok) << DescribePatchFailure(cutAfterBlock.failure);
  EXPECT_EQ(cutAfterBlock.data, ToBytes("ABCDxyzEFGHIJKLMNOP"));

  control.resize(control.size() / 2);  // now the block with the triples is cut too
  const Applied cutInBlock = Apply(kOld, PatchOf(control, diff, Bzip2(ToBytes("xyz")), 19));
  EXPECT_EQ(cutInBlock.failure, PatchFailure::CONTROL_EXHAUSTED);
}

TEST(PatchApplyTest, TriplesAfterTheNewFileIsCompleteAreNotRead) {
  const Applied a = Apply(kOld, MakePatch({{4, 0, 0}, {99, 99, 99}}, Bytes(4, 0), {}, 4));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.data, ToBytes("ABCD"));
}

// A negative zero is zero, as the sign-and-magnitude encoding has it.
TEST(PatchApplyTest, NegativeZeroReadsAsZero) {
  Bytes control = Control({{4, 0, 0}});
  control[23] = 0x80;
  control[15] = 0x80;
  const Applied a = Apply(kOld, PatchOf(Bzip2(control), Bzip2(Bytes(4, 0)), Bzip2({}), 4));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.data, ToBytes("ABCD"));
}

// ---- memory ---------------------------------------------------------------------------------

// Counts the blocks the applier takes through the allocation hooks.
class PatchAllocationTest : public testing::Test {
 protected:
  void SetUp() override {
    allocations = 0;
    releases = 0;
    largest = 0;
    SetAllocationFunctions(
        [](std::size_t size) -> void* {
          ++allocations;
          largest = std::max(largest, size);
          return std::malloc(size);
        },
        nullptr,
        [](void* block) {
          ++releases;
          std::free(block);
        });
  }
  void TearDown() override { SetAllocationFunctions(nullptr, nullptr, nullptr); }
  static inline int allocations = 0;
  static inline int releases = 0;
  static inline std::size_t largest = 0;
};

TEST_F(PatchAllocationTest, HugeAnnouncedLengthIsRefusedBeforeAllocating) {
  const Applied a = Apply(kOld, MakePatch({{4, 0, 0}}, Bytes(4, 0), {}, (std::int64_t{1} << 31) - 1));
  EXPECT_EQ(a.failure, PatchFailure::NEW_LENGTH_UNBACKED);
  EXPECT_EQ(allocations, 0);
}

TEST_F(PatchAllocationTest, OneBlockOfNPlusOneOnSuccessAndNoneKeptOnLateFailure) {
  Applied a = Apply(kOld, MakePatch({{4, 0, 0}}, Bytes(4, 0), {}, 4));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(allocations, 1);
  EXPECT_EQ(largest, 5u);
  a = Apply(kOld, MakePatch({{2, 0, 0}}, Bytes(4, 0), {}, 4));  // fails after allocating
  EXPECT_EQ(a.failure, PatchFailure::CONTROL_EXHAUSTED);
  EXPECT_EQ(allocations, releases);
}

// The stream buffer never grows past its limit plus the one byte that shows the limit broken.
TEST(PatchStreamStateTest, OutputLimitStopsABombEarly) {
  const Bytes bomb = Bzip2(Bytes(50'000'000, 0));
  PatchStreamState state;
  state.outputLimit = 100'000;
  EXPECT_FALSE(AppendBzip2Stream(state, bomb.data(), bomb.size(), true));
  EXPECT_TRUE(state.exceededLimit);
  EXPECT_EQ(state.buffer, nullptr);
  ReleasePatchStreamState(state);
}

TEST(PatchStreamStateTest, OutputExactlyAtLimitIsAccepted) {
  const Bytes data = RandomBytes(70'000, 3);
  const Bytes stream = Bzip2(data);
  PatchStreamState state;
  state.outputLimit = data.size();
  ASSERT_TRUE(AppendBzip2Stream(state, stream.data(), stream.size(), false));
  EXPECT_LE(state.capacity, data.size() + 1);
  EXPECT_EQ(Bytes(state.buffer, state.buffer + state.writtenTotal), data);
  EXPECT_EQ(state.consumedTotal, stream.size());
  EXPECT_FALSE(state.reader.Live());
  ReleasePatchStreamState(state);
}

TEST(PatchStreamStateTest, AppendsStreamsOneAfterAnother) {
  const Bytes first = Bzip2(ToBytes("first "));
  const Bytes rest = Concat({Bzip2(ToBytes("second ")), Bzip2(ToBytes("third"))});
  PatchStreamState state;
  ASSERT_TRUE(AppendBzip2Stream(state, first.data(), first.size(), false));
  ASSERT_TRUE(AppendBzip2Stream(state, rest.data(), rest.size(), true));
  EXPECT_EQ(std::string(state.buffer, state.buffer + state.writtenTotal), "first second third");
  ReleasePatchStreamState(state);
}

}  // namespace
}  // namespace qv
