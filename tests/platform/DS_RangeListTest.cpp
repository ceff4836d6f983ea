/*
 * Checks a list of number ranges in two roles: as a set that merges neighbouring numbers on
 * insertion, and as a bit-packed message. Expected contents come from literal tables or from Runs,
 * which derives the maximal runs from a std::set by a separate route. On the wire a packed count
 * comes first, then for each range a flag, the min and, only when the flag is clear, the max.
 * Serialize can stop at a bit budget and drop what it wrote from the front of the list, so
 * repeated calls send a long list in pieces. Deserialize replaces the list's earlier contents and
 * refuses malformed input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "platform/DS_RangeList.h"
#include "serialize/BitBuffer.h"

namespace qv {
namespace {

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
// The largest 32-bit value, where adding 1 wraps to 0; the boundary cases are built around it.
constexpr std::uint32_t TOP = 0xFFFFFFFFu;

Ranges Contents(const DS_RangeList<std::uint32_t>& list) {
  Ranges out;
  for (unsigned i = 0; i < list.Size(); ++i) out.emplace_back(list[i].min, list[i].max);
  return out;
}

// Numbers go in one at a time in the order given, so the order of the arguments decides which
// merges happen on the way.
DS_RangeList<std::uint32_t> Build(std::initializer_list<std::uint32_t> numbers) {
  DS_RangeList<std::uint32_t> list;
  for (std::uint32_t n : numbers) list.Insert(n);
  return list;
}

// The set {lo..hi} of every range, as maximal runs: what a range list must hold.
Ranges Runs(const std::set<std::uint32_t>& numbers) {
  Ranges out;
  for (std::uint32_t n : numbers) {
    // The set iterates in ascending order, so a number either extends the last run by one or
    // starts a new run: {1, 2, 4} gives {1, 2} and {4, 4}.
    if (!out.empty() && out.back().second + 1 == n && out.back().second != TOP)
      out.back().second = n;
    else
      out.emplace_back(n, n);
  }
  return out;
}

TEST(DS_RangeList, InsertMergesNeighbours) {
  // The 4 comes last on purpose: by then the list holds {1, 3}, {5, 5} and {10, 10}, and 4 closes
  // the gap between the first two.
  DS_RangeList<std::uint32_t> list = Build({1, 2, 3, 10, 5, 4});
  EXPECT_EQ(Contents(list), (Ranges{{1, 5}, {10, 10}}));
  list.Insert(6);
  EXPECT_EQ(Contents(list), (Ranges{{1, 6}, {10, 10}}));
  list.Insert(9);
  EXPECT_EQ(Contents(list), (Ranges{{1, 6}, {9, 10}}));
  // Covers both ends of each range and a number inside one; a duplicate must neither split a range
  // nor add one.
  for (std::uint32_t n : {1u, 3u, 6u, 9u, 10u}) {
    list.Insert(n);
    EXPECT_EQ(Contents(list), (Ranges{{1, 6}, {9, 10}})) << "re-inserting " << n;
  }
}

// One row of the insertion table: the numbers in before are inserted in order, then n, and after
// is the complete list expected. The text in what labels a failure.
struct InsertCase {
  const char* what;
  std::vector<std::uint32_t> before;
  std::uint32_t n;
  Ranges after;
};

TEST(DS_RangeList, InsertCases) {
  const std::vector<InsertCase> cases = {
      {"first number", {}, 7, {{7, 7}}},
      {"new first range", {5, 6}, 2, {{2, 2}, {5, 6}}},
      {"lowers the first min", {5, 6}, 4, {{4, 6}}},
      {"raises the last max", {5, 6}, 7, {{5, 7}}},
      {"appends past the last", {5, 6}, 9, {{5, 6}, {9, 9}}},
      {"fills the gap of one", {1, 2, 4, 5}, 3, {{1, 5}}},
      {"joins three ranges into two", {1, 3, 5}, 2, {{1, 3}, {5, 5}}},
      {"extends the earlier range", {1, 2, 8}, 3, {{1, 3}, {8, 8}}},
      {"lowers the later range", {1, 2, 8}, 7, {{1, 2}, {7, 8}}},
      {"lands in a wide gap", {1, 9}, 5, {{1, 1}, {5, 5}, {9, 9}}},
      {"inside the last range", {1, 2, 3}, 2, {{1, 3}}},
      {"the largest number", {TOP - 1}, TOP, {{TOP - 1, TOP}}},
      {"below a range that ends at the top", {TOP}, 0, {{0, 0}, {TOP, TOP}}},
      {"joins up to the top", {TOP - 2, TOP}, TOP - 1, {{TOP - 2, TOP}}},
      {"zero before one", {1}, 0, {{0, 1}}},
  };
  for (const InsertCase& c : cases) {
    DS_RangeList<std::uint32_t> list;
    for (std::uint32_t n : c.before) list.Insert(n);
    list.Insert(c.n);
    EXPECT_EQ(Contents(list), c.after) << c.what;
  }
}

// A list that holds [TOP - 5, TOP] must not treat "max + 1" (which wraps to 0) as adjacent.
TEST(DS_RangeList, RangeEndingAtTheTopDoesNotWrap) {
  DS_RangeList<std::uint32_t> list = Build({TOP - 5, TOP - 4, TOP - 3, TOP - 2, TOP - 1, TOP});
  ASSERT_EQ(Contents(list), (Ranges{{TOP - 5, TOP}}));
  list.Insert(0);
  // TOP - 6 is still missing, so this number stays a range of its own instead of joining the one
  // that starts at TOP - 5.
  list.Insert(TOP - 7);
  EXPECT_EQ(Contents(list), (Ranges{{0, 0}, {TOP - 7, TOP - 7}, {TOP - 5, TOP}}));
}

TEST(DS_RangeList, RandomInsertionsMatchTheRunsOfASet) {
  std::mt19937 random(2024);
  for (int round = 0; round < 50; ++round) {
    DS_RangeList<std::uint32_t> list;
    std::set<std::uint32_t> model;
    const std::uint32_t base = round % 2 ? TOP - 300 : 0;  // also near the top of the range
    for (int i = 0; i < 200; ++i) {
      // Only 300 values are possible for 200 insertions, so duplicates, gap closings and joins
      // come up often.
      const std::uint32_t n = base + static_cast<std::uint32_t>(random() % 300);
      list.Insert(n);
      model.insert(n);
      ASSERT_EQ(Contents(list), Runs(model)) << "round " << round << " after inserting " << n;
    }
  }
}

// ---- the wire form ----

std::uint32_t PackedCountBits(std::uint16_t count) {
  // Measures the count's size by packing it, so the expected totals below don't depend on how many
  // bits a packed value takes.
  BitBuffer b;
  b.AppendPackedValue(count);
  return b.BitLength();
}

TEST(DS_RangeList, SerializeWritesTheExactLayout) {
  DS_RangeList<std::uint32_t> list = Build({1, 3, 4, 5, 0x12345678});
  BitBuffer buffer;
  buffer.AppendOne();  // something already in the buffer: only appended bits are counted
  const unsigned bits = list.Serialize(buffer, 10000, false);
  // A single number costs 33 bits (flag and min) and a real range 65 (flag, min and max). The
  // input collapses to {1, 1}, {3, 5} and {0x12345678, 0x12345678}, hence 33 + 65 + 33 after the
  // count.
  EXPECT_EQ(bits, PackedCountBits(3) + 33 + 65 + 33);
  EXPECT_EQ(buffer.BitLength(), 1 + bits);
  EXPECT_EQ(list.Size(), 3u) << "clearSerialized false keeps the ranges";

  bool flag = false;
  std::uint16_t count = 0;
  std::uint32_t value = 0;
  // Consumes the marker bit appended before the list; without this read the count would be decoded
  // one bit too early.
  ASSERT_TRUE(buffer.ExtractFlag(flag));
  ASSERT_TRUE(buffer.ExtractPackedValue(count));
  EXPECT_EQ(count, 3u);
  const std::vector<std::pair<bool, std::vector<std::uint32_t>>> expected = {
      {true, {1}}, {false, {3, 5}}, {true, {0x12345678}}};
  for (const auto& [single, values] : expected) {
    ASSERT_TRUE(buffer.ExtractFlag(flag));
    EXPECT_EQ(flag, single);
    for (std::uint32_t v : values) {
      ASSERT_TRUE(buffer.Extract(value));
      EXPECT_EQ(value, v);
    }
  }
  EXPECT_EQ(buffer.UnreadBits(), 0u);
  // Raw values are least significant byte first: 0x12345678 ends with bytes 78 56 34 12.
  BitBuffer raw;
  DS_RangeList<std::uint32_t> one = Build({0x12345678});
  one.Serialize(raw, 1000, false);
  BitBuffer tail;
  // Skips the count and the single-number flag. The value need not start on a byte boundary there,
  // so its 32 bits are copied to the start of an empty buffer, where the bytes can be inspected
  // one by one.
  raw.SetReadPosition(PackedCountBits(1) + 1);
  tail.AppendFrom(raw, 32);
  EXPECT_EQ(tail.Data()[0], 0x78);
  EXPECT_EQ(tail.Data()[3], 0x12);
}

struct BudgetCase {
  unsigned maxBits;
  unsigned rangesWritten;
};

// Five single ranges of 33 bits: range k is written while 33k + 81 <= maxBits.
TEST(DS_RangeList, SerializeStopsAtTheBitBudget) {
  // The rows sit on both sides of each step: k = 0 needs 81 bits, k = 1 needs 33 + 81 = 114, k = 2
  // needs 147, and the fifth range (k = 4) needs 213.
  const std::vector<BudgetCase> cases = {{0, 0},   {80, 0},  {81, 1},  {113, 1}, {114, 2},
                                         {146, 2}, {147, 3}, {213, 5}, {100000, 5}};
  for (const BudgetCase& c : cases) {
    DS_RangeList<std::uint32_t> list = Build({10, 20, 30, 40, 50});
    BitBuffer buffer;
    const unsigned bits = list.Serialize(buffer, c.maxBits, true);
    EXPECT_EQ(bits, PackedCountBits(static_cast<std::uint16_t>(c.rangesWritten)) + 33 * c.rangesWritten)
        << "maxBits " << c.maxBits;
    std::uint16_t count = 0;
    ASSERT_TRUE(buffer.ExtractPackedValue(count));
    EXPECT_EQ(count, c.rangesWritten) << "maxBits " << c.maxBits;
    EXPECT_EQ(list.Size(), 5u - c.rangesWritten) << "written ranges leave the front";
    if (list.Size() > 0) {
      // The list starts as 10, 20, 30, 40, 50. With a budget of 113 one range is written, so the
      // new front is 20.
      EXPECT_EQ(list[0].min, 10u * (c.rangesWritten + 1));
    }
  }
}

TEST(DS_RangeList, SerializeBelowEightyOneBitsWritesACountOfZeroAndRemovesNothing) {
  DS_RangeList<std::uint32_t> list = Build({1, 2, 7});
  BitBuffer buffer;
  EXPECT_EQ(list.Serialize(buffer, 80, true), PackedCountBits(0));
  EXPECT_EQ(Contents(list), (Ranges{{1, 2}, {7, 7}}));
  // Starts with a number in it to show that reading a count of zero empties the list.
  DS_RangeList<std::uint32_t> decoded = Build({99});
  ASSERT_TRUE(decoded.Deserialize(buffer));
  EXPECT_EQ(decoded.Size(), 0u);
}

TEST(DS_RangeList, RoundTripOfRandomLists) {
  std::mt19937 random(77);
  for (int round = 0; round < 100; ++round) {
    DS_RangeList<std::uint32_t> list;
    const int inserts = static_cast<int>(random() % 400);
    // In each third round the values run from TOP - 999 up to and including TOP, so ranges that
    // end at the largest number are encoded too.
    for (int i = 0; i < inserts; ++i) list.Insert(random() % 1000 + (round % 3 == 0 ? TOP - 999 : 0));
    BitBuffer buffer;
    list.Serialize(buffer, 0xFFFFFFFFu, false);
    DS_RangeList<std::uint32_t> decoded;
    ASSERT_TRUE(decoded.Deserialize(buffer));
    ASSERT_EQ(Contents(decoded), Contents(list));
    EXPECT_EQ(buffer.UnreadBits(), 0u);
  }
}

// Two lists written one after the other into one datagram-sized budget.
TEST(DS_RangeList, SerializeInPiecesSendsEveryRangeOnce) {
  DS_RangeList<std::uint32_t> list;
  for (std::uint32_t n = 0; n < 600; n += 2) list.Insert(n);  // 300 single ranges
  DS_RangeList<std::uint32_t> received;
  Ranges all;
  int datagrams = 0;
  while (list.Size() > 0) {
    BitBuffer buffer;
    list.Serialize(buffer, 1000, true);
    ASSERT_TRUE(received.Deserialize(buffer));
    // Keeps the loop finite: if nothing was sent, the list would never shrink.
    ASSERT_GT(received.Size(), 0u);
    const Ranges piece = Contents(received);
    all.insert(all.end(), piece.begin(), piece.end());
    ++datagrams;
  }
  EXPECT_EQ(all.size(), 300u);
  for (unsigned i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], std::make_pair(2 * i, 2 * i));
  // Range k needs 33k + 81 <= 1000, which holds for k = 0..27, so 28 ranges fit. Adding 27 before
  // dividing rounds up: 327 / 28 = 11 datagrams.
  EXPECT_EQ(datagrams, (300 + 27) / 28);  // 28 ranges of 33 bits fit in 1000 bits
}

// Writes a hand-made encoding: count, then (flag, min[, max]) per range.
void Encode(BitBuffer& buffer, std::uint16_t count, const Ranges& ranges) {
  // The count is written as given and is not compared with the number of ranges, so callers can
  // produce encodings that Serialize would not.
  buffer.AppendPackedValue(count);
  for (const auto& [min, max] : ranges) {
    buffer.AppendFlag(min == max);
    buffer.Append(min);
    if (min != max) buffer.Append(max);
  }
}

TEST(DS_RangeList, DeserializeAppendsAsReadWithoutMerging) {
  BitBuffer buffer;
  // 5 and 6 are adjacent and {1, 2} is out of order. Insert would merge and sort them, but
  // decoding keeps them as sent, and the earlier 100 is gone.
  Encode(buffer, 3, {{5, 5}, {6, 6}, {1, 2}});
  DS_RangeList<std::uint32_t> list = Build({100});
  ASSERT_TRUE(list.Deserialize(buffer));
  EXPECT_EQ(Contents(list), (Ranges{{5, 5}, {6, 6}, {1, 2}}));
}

TEST(DS_RangeList, DeserializeRefusesAMaxBelowItsMin) {
  BitBuffer buffer;
  buffer.AppendPackedValue(std::uint16_t{2});
  buffer.AppendFlag(false);
  buffer.Append(std::uint32_t{1});
  buffer.Append(std::uint32_t{4});
  // The first range, {1, 4}, is valid, so the refusal has to come from this second one, whose max
  // of 8 is below its min of 9.
  buffer.AppendFlag(false);
  buffer.Append(std::uint32_t{9});
  buffer.Append(std::uint32_t{8});
  DS_RangeList<std::uint32_t> list;
  EXPECT_FALSE(list.Deserialize(buffer));
}

TEST(DS_RangeList, DeserializeRefusesEveryTruncation) {
  BitBuffer full;
  // Mixes single numbers with a real range so that the cuts fall inside the count, a flag, a min
  // and a max.
  Encode(full, 3, {{1, 1}, {3, 9}, {TOP, TOP}});
  for (std::uint32_t bits = 0; bits < full.BitLength(); ++bits) {
    BitBuffer cut(full.Data(), full.ByteLength(), true);
    cut.SetBitLength(bits);
    DS_RangeList<std::uint32_t> list;
    EXPECT_FALSE(list.Deserialize(cut)) << "cut to " << bits << " bits";
  }
  // The uncut copy goes through the same construction and must decode, which shows that the
  // refusals above come from the missing bits.
  BitBuffer whole(full.Data(), full.ByteLength(), true);
  whole.SetBitLength(full.BitLength());
  DS_RangeList<std::uint32_t> list;
  EXPECT_TRUE(list.Deserialize(whole));
}

TEST(DS_RangeList, DeserializeRefusesACountTheInputCannotHold) {
  BitBuffer buffer;
  Encode(buffer, 65535, {{1, 1}, {2, 2}});
  DS_RangeList<std::uint32_t> list;
  EXPECT_FALSE(list.Deserialize(buffer));
  EXPECT_EQ(list.Size(), 0u) << "refused before reading (or allocating for) any range";
}

// Serialize writes at most 65534 ranges (it asserts on more); a count of 65535 can only come
// from a broken or hostile sender and is refused even when every range it announces follows.
TEST(DS_RangeList, DeserializeRefusesACountSerializeCannotWrite) {
  DS_RangeList<std::uint32_t> largest;
  // A step of 2 leaves a gap after each number, so nothing merges and the list ends up with one
  // range per insertion.
  for (std::uint32_t n = 0; n < 2u * MAX_SERIALIZED_RANGES; n += 2) largest.Insert(n);
  ASSERT_EQ(largest.Size(), 65534u);
  BitBuffer written;
  largest.Serialize(written, 0xFFFFFFFFu, false);
  DS_RangeList<std::uint32_t> back;
  ASSERT_TRUE(back.Deserialize(written)) << "the largest list Serialize writes reads back";
  EXPECT_EQ(back.Size(), 65534u);

  Ranges oneMore(65535);
  for (std::uint32_t i = 0; i < 65535u; ++i) oneMore[i] = {2 * i, 2 * i};
  BitBuffer forged;
  // Encode is needed here because Serialize asserts on a list this long.
  Encode(forged, 65535, oneMore);
  DS_RangeList<std::uint32_t> list = Build({100});
  EXPECT_FALSE(list.Deserialize(forged));
  EXPECT_EQ(list.Size(), 0u) << "refused before reading any range";
}

TEST(DS_RangeListDeathTest, SerializingTooManyRangesAsserts) {
  DS_RangeList<std::uint32_t> list;
  for (std::uint32_t n = 0; n < 2u * 65535u; n += 2) list.Insert(n);
  ASSERT_EQ(list.Size(), 65535u);
  BitBuffer buffer;
  // The assertion looks at the whole list, not at what the budget would let through: 1000 bits
  // would hold only 28 ranges, yet 65535 < 65535 is false and the call still aborts.
  EXPECT_DEATH(list.Serialize(buffer, 1000, false), "ranges.Size\\(\\) < \\(unsigned short\\)-1");
}

}  // namespace
}  // namespace qv
