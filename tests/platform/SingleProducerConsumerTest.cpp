#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/SingleProducerConsumer.h"

namespace qv {
namespace {

TEST(SingleProducerConsumer, NewRingHasEightNodesAndNothingToRead) {
  SingleProducerConsumer<int> ring;
  EXPECT_EQ(ring.NodeCount(), 8u);
  EXPECT_EQ(ring.BeginRead(), nullptr);
  *ring.BeginWrite() = 1;
  EXPECT_EQ(ring.BeginRead(), nullptr) << "begun but not ended writes are not published";
  ring.EndWrite();
  int* read = ring.BeginRead();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, 1);
  EXPECT_EQ(ring.BeginRead(), nullptr);
  ring.EndRead();
}

TEST(SingleProducerConsumer, HundredWritesBeforeAnyReadGrowTheRingAndClearShrinksIt) {
  SingleProducerConsumer<int> ring;
  for (int i = 0; i < 100; ++i) {
    *ring.BeginWrite() = i;
    ring.EndWrite();
  }
  EXPECT_GT(ring.NodeCount(), 100u);
  for (int i = 0; i < 100; ++i) {
    int* read = ring.BeginRead();
    ASSERT_NE(read, nullptr) << i;
    ASSERT_EQ(*read, i);
    ring.EndRead();
  }
  EXPECT_EQ(ring.BeginRead(), nullptr);
  ring.Clear();
  EXPECT_EQ(ring.NodeCount(), 8u);
  // The ring works as before after Clear.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      *ring.BeginWrite() = round * 100 + i;
      ring.EndWrite();
    }
    for (int i = 0; i < 20; ++i) {
      int* read = ring.BeginRead();
      ASSERT_NE(read, nullptr);
      ASSERT_EQ(*read, round * 100 + i);
      ring.EndRead();
    }
  }
}

TEST(SingleProducerConsumer, ClearDropsUnreadObjects) {
  SingleProducerConsumer<std::string> ring;
  for (int i = 0; i < 30; ++i) {
    *ring.BeginWrite() = "unread " + std::to_string(i);
    ring.EndWrite();
  }
  ring.Clear();
  EXPECT_EQ(ring.NodeCount(), 8u);
  EXPECT_EQ(ring.BeginRead(), nullptr);
  *ring.BeginWrite() = "fresh";
  ring.EndWrite();
  std::string* read = ring.BeginRead();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(*read, "fresh");
  ring.EndRead();
}

// Objects the consumer has begun reading and not given back are never handed to the
// producer again, however far it writes ahead; several writes may also be open at once.
TEST(SingleProducerConsumer, HeldReadsAndOpenWritesAreNeverReused) {
  SingleProducerConsumer<int> ring;
  for (int i = 0; i < 8; ++i) {
    *ring.BeginWrite() = i;
    ring.EndWrite();
  }
  std::vector<int*> held;
  for (int i = 0; i < 3; ++i) held.push_back(ring.BeginRead());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(*held[i], i);
  std::vector<int*> open;
  for (int i = 8; i < 40; ++i) {
    int* slot = ring.BeginWrite();
    for (int* h : held) ASSERT_NE(slot, h);
    *slot = i;
    open.push_back(slot);
  }
  for (size_t i = 0; i < open.size(); ++i) ring.EndWrite();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*held[i], i) << "a held object was overwritten";
  for (int i = 0; i < 3; ++i) ring.EndRead();
  for (int i = 3; i < 40; ++i) {
    int* read = ring.BeginRead();
    ASSERT_NE(read, nullptr) << i;
    ASSERT_EQ(*read, i);
    ring.EndRead();
  }
  EXPECT_EQ(ring.BeginRead(), nullptr);
}

// One producer and one consumer thread at full speed. The objects own heap memory, so a
// missing happens-before between filling and reading shows under ThreadSanitizer; order
// and content are checked on every object. The consumer holds up to three reads at once.
struct Message {
  std::uint64_t sequence = 0;
  std::string text;
};

TEST(SingleProducerConsumerThreaded, StressBetweenTwoThreads) {
  constexpr std::uint64_t COUNT = 100000;
  SingleProducerConsumer<Message> ring;
  std::thread producer([&ring] {
    std::uint64_t next = 0;
    while (next < COUNT) {
      // Sometimes two writes open at once, as a producer that prepares ahead would.
      const unsigned batch = next % 7 == 0 && next + 1 < COUNT ? 2u : 1u;
      for (unsigned b = 0; b < batch; ++b) {
        Message* message = ring.BeginWrite();
        message->sequence = next + b;
        message->text = "message " + std::to_string(next + b);
      }
      for (unsigned b = 0; b < batch; ++b) ring.EndWrite();
      next += batch;
      if (next % 4096 == 0) std::this_thread::yield();  // let the consumer catch up now and then
    }
  });
  std::uint64_t expected = 0;
  unsigned held = 0;
  bool ok = true;
  while (expected < COUNT && ok) {
    Message* message = ring.BeginRead();
    if (message == nullptr) {
      if (held > 0) {
        ring.EndRead();
        --held;
      } else {
        std::this_thread::yield();
      }
      continue;
    }
    ok = message->sequence == expected && message->text == "message " + std::to_string(expected);
    ++expected;
    if (++held == 3) {
      ring.EndRead();
      --held;
    }
  }
  while (held-- > 0) ring.EndRead();
  producer.join();
  EXPECT_TRUE(ok) << "object " << expected - 1 << " out of order or damaged";
  EXPECT_EQ(expected, COUNT);
  EXPECT_EQ(ring.BeginRead(), nullptr);
  ring.Clear();
  EXPECT_EQ(ring.NodeCount(), 8u);
}

}  // namespace
}  // namespace qv
