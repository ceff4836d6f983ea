// The link impairment model with virtual time: seeded decisions, the token bucket with its
// queue, delay and jitter, reordering, the drop rules and the delay line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "LinkImpairment.h"

namespace qv {
namespace {

constexpr ImpairTimeUs T0 = 5000000;  // an arbitrary start, away from 0
constexpr ImpairTimeUs MS = 1000;

// One offered datagram and what became of it.
struct Fate {
  unsigned copies = 0;
  ImpairTimeUs deliveries[LinkImpairment::MAX_COPIES] = {};
};

Fate Offer(LinkImpairment& link, ImpairTimeUs now, const std::vector<unsigned char>& datagram) {
  Fate fate;
  fate.copies = link.Offer(now, datagram.data(), static_cast<std::uint32_t>(datagram.size()), fate.deliveries);
  return fate;
}

// Offers count datagrams of size bytes, spaced by spacing, and returns their fates.
std::vector<Fate> OfferMany(LinkImpairment& link, unsigned count, std::uint32_t size = 100, ImpairTimeUs spacing = MS) {
  std::vector<Fate> fates;
  const std::vector<unsigned char> datagram(size, 0x42);
  for (unsigned i = 0; i < count; ++i) fates.push_back(Offer(link, T0 + i * spacing, datagram));
  return fates;
}

TEST(ImpairRandomTest, SameSeedSameValuesWithinRange) {
  ImpairRandom a(7);
  ImpairRandom b(7);
  ImpairRandom c(8);
  unsigned differ = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t x = a.Next();
    EXPECT_EQ(x, b.Next());
    differ += x != c.Next();
    const double unit = a.Unit();
    b.Unit();
    c.Unit();
    EXPECT_GE(unit, 0.0);
    EXPECT_LT(unit, 1.0);
    EXPECT_LT(a.Below(10), 10u);
    b.Below(10);
    c.Below(10);
  }
  EXPECT_GT(differ, 990u);
  EXPECT_EQ(a.Below(0), 0u);
  // The first value of seed 0 is splitmix64's published first output.
  EXPECT_EQ(ImpairRandom(0).Next(), 0xE220A8397B1DCDAFull);
}

TEST(LinkImpairmentTest, LossAndDuplicationFollowTheirRatesAndTheSeed) {
  struct Case {
    double loss;
    double duplicate;
  };
  for (const Case c : {Case{0.05, 0.0}, Case{0.3, 0.1}, Case{0.0, 0.5}}) {
    ImpairSettings settings;
    settings.lossRate = c.loss;
    settings.duplicateRate = c.duplicate;
    LinkImpairment link(settings, 99);
    constexpr unsigned N = 100000;
    const std::vector<Fate> fates = OfferMany(link, N);
    const ImpairCounters& counters = link.Counters();
    EXPECT_EQ(counters.in, N);
    EXPECT_EQ(counters.inBytes, N * 100u);
    EXPECT_NEAR(static_cast<double>(counters.droppedLoss) / N, c.loss, 0.01);
    // Duplication applies to what loss left.
    EXPECT_NEAR(static_cast<double>(counters.duplicated) / (N - counters.droppedLoss), c.duplicate, 0.01);
    std::uint64_t copies = 0;
    for (const Fate& fate : fates) copies += fate.copies;
    EXPECT_EQ(copies, N - counters.droppedLoss + counters.duplicated);
    EXPECT_EQ(counters.scheduled, copies);

    // The same seed decides the same for every datagram; another seed does not.
    LinkImpairment again(settings, 99);
    LinkImpairment other(settings, 100);
    const std::vector<Fate> same = OfferMany(again, N);
    const std::vector<Fate> different = OfferMany(other, N);
    unsigned mismatches = 0;
    for (unsigned i = 0; i < N; ++i) {
      ASSERT_EQ(same[i].copies, fates[i].copies) << i;
      mismatches += different[i].copies != fates[i].copies;
    }
    EXPECT_GT(mismatches, 0u);
  }
}

// The n-th datagram's random decisions do not depend on what became of earlier ones: a
// queue that drops some copies leaves the loss decisions of the rest unchanged.
TEST(LinkImpairmentTest, DecisionsDependOnlyOnTheSeedAndTheDatagramsPlace) {
  ImpairSettings open;
  open.lossRate = 0.2;
  ImpairSettings narrow = open;
  narrow.rateBitsPerSecond = 80000;  // 10 bytes per millisecond: most of 100 bytes a ms queue up
  narrow.queueBytes = 300;
  LinkImpairment a(open, 5);
  LinkImpairment b(narrow, 5);
  const std::vector<Fate> fa = OfferMany(a, 5000);
  const std::vector<Fate> fb = OfferMany(b, 5000);
  EXPECT_GT(b.Counters().droppedQueue, 1000u);
  EXPECT_EQ(a.Counters().droppedLoss, b.Counters().droppedLoss);
  for (unsigned i = 0; i < fa.size(); ++i) {
    if (fa[i].copies == 0) {
      EXPECT_EQ(fb[i].copies, 0u) << i;  // lost in both
    }
  }
}

TEST(LinkImpairmentTest, DelayAndJitterKeepTheOrder) {
  ImpairSettings settings;
  settings.delayUs = 50 * MS;
  settings.jitterUs = 10 * MS;
  LinkImpairment link(settings, 3);
  // Closely spaced datagrams: jitter alone would reorder them, but never does.
  const std::vector<Fate> fates = OfferMany(link, 2000, 100, 100);
  ImpairTimeUs previous = 0;
  ImpairTimeUs largestExtra = 0;
  for (unsigned i = 0; i < fates.size(); ++i) {
    ASSERT_EQ(fates[i].copies, 1u);
    const ImpairTimeUs sent = T0 + i * 100;
    const ImpairTimeUs due = fates[i].deliveries[0];
    EXPECT_GE(due, sent + settings.delayUs);
    EXPECT_GE(due, previous);
    largestExtra = std::max(largestExtra, due - sent - settings.delayUs);
    previous = due;
  }
  EXPECT_GT(largestExtra, 9 * MS) << "jitter reaches its top";
  EXPECT_EQ(link.Counters().reordered, 0u);

  // Widely spaced, no datagram waits for another: the jitter is all there is.
  LinkImpairment spaced(settings, 3);
  const std::vector<Fate> apart = OfferMany(spaced, 200, 100, 100 * MS);
  for (unsigned i = 0; i < apart.size(); ++i) {
    const ImpairTimeUs extra = apart[i].deliveries[0] - (T0 + i * 100 * MS) - settings.delayUs;
    EXPECT_LE(extra, settings.jitterUs) << i;
  }
}

TEST(LinkImpairmentTest, ReorderedCopiesAreHeldBackAndOvertaken) {
  ImpairSettings settings;
  settings.delayUs = 20 * MS;
  settings.reorderRate = 0.25;
  settings.reorderHoldUs = 5 * MS;
  LinkImpairment link(settings, 11);
  const std::vector<Fate> fates = OfferMany(link, 4000, 100, MS);
  unsigned overtaken = 0;
  for (unsigned i = 0; i + 1 < fates.size(); ++i) {
    const ImpairTimeUs due = fates[i].deliveries[0];
    EXPECT_TRUE(due == T0 + i * MS + 20 * MS || due == T0 + i * MS + 25 * MS) << i;
    overtaken += fates[i + 1].deliveries[0] < due;
  }
  EXPECT_NEAR(link.Counters().reordered / 4000.0, 0.25, 0.03);
  EXPECT_GT(overtaken, 500u) << "a held-back datagram lets the next ones pass";
}

TEST(LinkImpairmentTest, DropRulesTakeTheFirstMatchingDatagrams) {
  struct Case {
    const char* what;
    DropRule rule;
    std::vector<std::vector<unsigned char>> datagrams;
    std::vector<unsigned> copies;
  };
  const Case cases[] = {
      {"first two of any", {2, IMPAIR_ANY_FIRST_BYTE}, {{1}, {2}, {3}, {4}}, {0, 0, 1, 1}},
      {"first with byte 10", {1, 10}, {{11}, {10, 1}, {10, 2}, {}}, {1, 0, 1, 1}},
      {"first three with byte 10", {3, 10}, {{10}, {}, {9}, {10}, {10}, {10}}, {0, 1, 1, 0, 0, 1}},
      {"none", {0, IMPAIR_ANY_FIRST_BYTE}, {{1}, {2}}, {1, 1}},
  };
  for (const Case& c : cases) {
    ImpairSettings settings;
    settings.drop = c.rule;
    settings.lossRate = 0.0;
    LinkImpairment link(settings, 1);
    std::vector<unsigned> copies;
    for (const auto& datagram : c.datagrams) copies.push_back(Offer(link, T0, datagram).copies);
    EXPECT_EQ(copies, c.copies) << c.what;
    EXPECT_EQ(link.Counters().droppedRule, static_cast<std::uint64_t>(std::count(c.copies.begin(), c.copies.end(), 0u)))
        << c.what;
  }
}

TEST(TokenBucketTest, DeparturesFollowTheRateAfterTheBurst) {
  // 8 Mbit/s: one byte a microsecond.
  TokenBucket bucket(8000000, 1500, 1u << 20);
  ImpairTimeUs departure = 0;
  ASSERT_TRUE(bucket.Admit(T0, 1500, departure));
  EXPECT_EQ(departure, T0) << "a full bucket lets the first burst go at once";
  ASSERT_TRUE(bucket.Admit(T0, 1000, departure));
  EXPECT_EQ(departure, T0 + 1000);
  ASSERT_TRUE(bucket.Admit(T0, 1000, departure));
  EXPECT_EQ(departure, T0 + 2000);
  EXPECT_EQ(bucket.QueuedBytes(T0), 2000u);
  EXPECT_EQ(bucket.QueuedBytes(T0 + 1000), 1000u);
  EXPECT_EQ(bucket.QueuedBytes(T0 + 2000), 0u);
  // After a long idle time the bucket is full again, and no more than full.
  ASSERT_TRUE(bucket.Admit(T0 + 1000000000000ull, 1500, departure));
  EXPECT_EQ(departure, T0 + 1000000000000ull);
  ASSERT_TRUE(bucket.Admit(T0 + 1000000000000ull, 1, departure));
  EXPECT_EQ(departure, T0 + 1000000000001ull);
  // A datagram larger than the bucket waits for all of its size.
  TokenBucket small(8000000, 100, 1u << 20);
  ASSERT_TRUE(small.Admit(T0, 1000, departure));
  EXPECT_EQ(departure, T0 + 900);

  // A slow odd rate keeps its long-run pace without drift: 1000 datagrams of 125 bytes at
  // 333 333 bits per second take 3 seconds.
  TokenBucket odd(333333, 125, 1u << 30);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(odd.Admit(T0, 125, departure));
  EXPECT_NEAR(static_cast<double>(departure - T0), 999 * 125 * 8 / 0.333333, 2.0);
}

TEST(TokenBucketTest, QueueOverflowDropsAndLeavesTheQueueAsItWas) {
  TokenBucket bucket(8000000, 1000, 3000);
  ImpairTimeUs departure = 0;
  ASSERT_TRUE(bucket.Admit(T0, 1000, departure));  // leaves at once, not queued
  ASSERT_TRUE(bucket.Admit(T0, 1000, departure));
  ASSERT_TRUE(bucket.Admit(T0, 1000, departure));
  ASSERT_TRUE(bucket.Admit(T0, 1000, departure));
  EXPECT_EQ(bucket.QueuedBytes(T0), 3000u);
  EXPECT_FALSE(bucket.Admit(T0, 1, departure));
  EXPECT_EQ(bucket.QueuedBytes(T0), 3000u);
  ASSERT_TRUE(bucket.Admit(T0 + 1000, 1000, departure)) << "one has left";
  EXPECT_EQ(departure, T0 + 4000);
}

TEST(LinkImpairmentTest, RateLimitSpacesCopiesAndCountsQueueDrops) {
  ImpairSettings settings;
  settings.rateBitsPerSecond = 8000000;
  settings.burstBytes = 1000;
  settings.queueBytes = 10000;
  settings.delayUs = 7 * MS;
  LinkImpairment link(settings, 1);
  // 50 datagrams of 1000 bytes at once: the first goes, ten wait, the rest do not fit.
  const std::vector<Fate> fates = OfferMany(link, 50, 1000, 0);
  std::vector<ImpairTimeUs> due;
  for (const Fate& fate : fates)
    if (fate.copies == 1) due.push_back(fate.deliveries[0]);
  ASSERT_EQ(due.size(), 11u);
  for (unsigned i = 0; i < due.size(); ++i) EXPECT_EQ(due[i], T0 + 7 * MS + i * 1000u);
  EXPECT_EQ(link.Counters().droppedQueue, 39u);
}

TEST(DelayLineTest, EarliestFirstAndEqualTimesInOrder) {
  DelayLine line;
  line.Push(30, 1, {3});
  line.Push(10, 2, {1});
  line.Push(30, 3, {4});
  line.Push(20, 4, {2});
  line.Push(10, 5, {0});
  ASSERT_EQ(line.Size(), 5u);
  std::vector<std::pair<ImpairTimeUs, std::uint64_t>> out;
  std::vector<unsigned char> bytes;
  while (!line.Empty()) {
    const ImpairTimeUs next = line.NextDue();
    DelayedDatagram d = line.Pop();
    EXPECT_EQ(d.due, next);
    out.emplace_back(d.due, d.flow);
    bytes.push_back(d.bytes.at(0));
  }
  EXPECT_EQ(out, (std::vector<std::pair<ImpairTimeUs, std::uint64_t>>{{10, 2}, {10, 5}, {20, 4}, {30, 1}, {30, 3}}));
  EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 0, 2, 3, 4}));
}

}  // namespace
}  // namespace qv
