// Reliability layer benchmarks.
//
// In-memory pair (no simulated limits, the layer's own pace run down to nothing first):
// what the layer costs on the processor, as 100-byte RELIABLE_ORDERED messages per second
// and as MB/s of 1 MiB messages.
// Simulated link (100 Mbit/s, 20 ms round trip, a drop-tail queue of one round trip of
// data): goodput as a share of the link's capacity at 0%, 1% and 5% random loss, and the
// simulated time to deliver one 64 MiB message. These run in virtual time, so their
// figures do not depend on the machine; they are reported as counters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/MemoryHooks.h"
#include "reliability/SimLink.h"

namespace qv {
namespace {

using sim::LinkConditions;
using sim::SimPair;

// Takes every message out of b and returns their payload bits.
std::uint64_t DrainBits(ReliabilityLayer& layer, std::uint64_t* messages = nullptr) {
  std::uint64_t bits = 0;
  unsigned char* data = nullptr;
  while (std::uint32_t got = layer.Receive(&data)) {
    bits += got;
    if (messages != nullptr) ++*messages;
    ReleaseBlock(data);
  }
  return bits;
}

// A pair joined by a link with no delay and no limits, stepped 50 us at a time, after a
// warm-up that runs the pace down to its floor.
struct InMemoryPair {
  InMemoryPair() : pair(1) {
    pair.collect = false;
    pair.tickUs = 50;
    LinkConditions instant;
    instant.oneWayDelayUs = 0;
    pair.SetConditions(instant);
    std::vector<unsigned char> payload(100, 7);
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 500; ++i)
        pair.a.Send(payload.data(), 800, PRIORITY_HIGH, RELIABLE_ORDERED, 0, true, pair.mtu, pair.now);
      pair.RunUntil([&] { return !pair.a.HasPendingOutput(); }, 60000000);
      DrainBits(pair.b);
    }
  }
  SimPair pair;
};

void BM_PairSmallOrderedMessages(benchmark::State& state) {
  InMemoryPair setup;
  SimPair& pair = setup.pair;
  const int batch = 1000;
  std::vector<unsigned char> payload(100, 0x5A);
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i)
      pair.a.Send(payload.data(), 800, PRIORITY_HIGH, RELIABLE_ORDERED, 0, true, pair.mtu, pair.now);
    std::uint64_t got = 0;
    while (got < static_cast<std::uint64_t>(batch)) {
      pair.Step();
      DrainBits(pair.b, &got);
    }
    delivered += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
  state.counters["pace_us"] = static_cast<double>(pair.a.Timing().datagramInterval);
}
BENCHMARK(BM_PairSmallOrderedMessages)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PairOneMebibyteMessages(benchmark::State& state) {
  InMemoryPair setup;
  SimPair& pair = setup.pair;
  std::vector<unsigned char> payload(1 << 20, 0x3C);
  for (auto _ : state) {
    pair.a.Send(payload.data(), (1u << 20) * 8u, PRIORITY_HIGH, RELIABLE_ORDERED, 0, true, pair.mtu, pair.now);
    std::uint64_t got = 0;
    while (got == 0) {
      pair.Step();
      DrainBits(pair.b, &got);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_PairOneMebibyteMessages)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The simulated wide-area link of the figures.
LinkConditions WideLink(double loss) {
  LinkConditions link;
  link.oneWayDelayUs = 10000;       // 20 ms round trip
  link.bitsPerSecond = 100000000;   // 100 Mbit/s
  link.queueLimitBytes = 250000;    // one round trip of data
  link.lossRate = loss;
  return link;
}

// Keeps a backlog of 64 KiB reliable messages for simSeconds and counts the payload that
// arrives, over the whole run and over its second half (after the pace has settled).
void BM_SimulatedGoodput(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const TimeUs duration = 30000000;
  double share = 0;
  double steadyShare = 0;
  for (auto _ : state) {
    SimPair pair(static_cast<std::uint64_t>(state.range(1)));
    pair.collect = false;
    pair.tickUs = 200;
    pair.SetConditions(WideLink(loss));
    std::vector<unsigned char> payload(64 * 1024, 0x11);
    const TimeUs start = pair.now;
    std::uint64_t bits = 0;
    std::uint64_t bitsAtHalf = 0;
    while (pair.now < start + duration) {
      const ConnectionStats& stats = pair.a.ReadStats();
      if (stats.messagesWaiting[PRIORITY_LOW] < 2000)
        pair.a.Send(payload.data(), static_cast<std::uint32_t>(payload.size() * 8), PRIORITY_LOW, RELIABLE, 0, true,
                    pair.mtu, pair.now);
      pair.Step();
      bits += DrainBits(pair.b);
      if (bitsAtHalf == 0 && pair.now >= start + duration / 2) bitsAtHalf = bits;
    }
    share = static_cast<double>(bits) / (1e8 * static_cast<double>(duration) / 1e6);
    steadyShare = static_cast<double>(bits - bitsAtHalf) / (1e8 * static_cast<double>(duration / 2) / 1e6);
  }
  state.counters["goodput_share"] = share;
  state.counters["steady_share"] = steadyShare;
}
BENCHMARK(BM_SimulatedGoodput)
    ->ArgsProduct({{0, 1, 5}, {1, 2, 3}})
    ->ArgNames({"loss_pct", "seed"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Simulated seconds until one 64 MiB RELIABLE_ORDERED message has arrived whole.
void BM_SimulatedDeliverSixtyFourMebibytes(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  double seconds = 0;
  for (auto _ : state) {
    SimPair pair(static_cast<std::uint64_t>(state.range(1)));
    pair.collect = false;
    pair.tickUs = 200;
    pair.SetConditions(WideLink(loss));
    std::vector<unsigned char> message(64u << 20, 0x42);
    const TimeUs start = pair.now;
    pair.a.Send(message.data(), static_cast<std::uint32_t>(message.size() * 8), PRIORITY_LOW, RELIABLE_ORDERED, 0,
                true, pair.mtu, pair.now);
    std::uint64_t bits = 0;
    while (bits == 0 && pair.now < start + 3600000000ull) {
      pair.Step();
      bits = DrainBits(pair.b);
    }
    seconds = static_cast<double>(pair.now - start) / 1e6;
  }
  state.counters["sim_seconds"] = seconds;
  state.counters["share_of_capacity"] = (64.0 * 1048576 * 8 / 1e8) / seconds;
}
BENCHMARK(BM_SimulatedDeliverSixtyFourMebibytes)
    ->ArgsProduct({{0, 1}, {1, 2, 3}})
    ->ArgNames({"loss_pct", "seed"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
