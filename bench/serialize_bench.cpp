// BitBuffer: packed unsigned integers written and read back, against fixed-width ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "serialize/BitBuffer.h"

namespace {

constexpr std::size_t VALUES = 1024;  // values written, then read, per iteration

// Values of one of three mixes:
//   0 small: below 16 (message counts, split indexes of short messages; 8 bits packed);
//   1 mixed: as a datagram's packed fields run (a third each below 16, below 65 536, any);
//   2 large: full 32-bit values (33 bits packed, the worst case).
std::vector<std::uint32_t> Values(std::int64_t mix) {
  std::vector<std::uint32_t> values(VALUES);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < VALUES; ++i) {
    x = x * 1103515245u + 12345u;
    const std::uint32_t r = x ^ (x >> 15);
    if (mix == 0) values[i] = r & 0xF;
    if (mix == 1) values[i] = i % 3 == 0 ? (r & 0xF) : i % 3 == 1 ? (r & 0xFFFF) : r;
    if (mix == 2) values[i] = r | 0x80000000u;
  }
  return values;
}

const char* MixName(std::int64_t mix) { return mix == 0 ? "small" : mix == 1 ? "mixed" : "large"; }

// One item is one value written and read back.
void BM_PackedWriteRead(benchmark::State& state) {
  const std::vector<std::uint32_t> values = Values(state.range(0));
  qv::BitBuffer buffer(VALUES * 5);
  for (auto _ : state) {
    buffer.Clear();
    for (const std::uint32_t v : values) buffer.AppendPackedValue(v);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < VALUES; ++i) {
      std::uint32_t v = 0;
      buffer.ExtractPackedValue(v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(MixName(state.range(0)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * VALUES);
}
BENCHMARK(BM_PackedWriteRead)->Arg(0)->Arg(1)->Arg(2);

// The same values as fixed-width 32-bit fields, for comparison. An odd first bit keeps
// them off byte boundaries, as fields inside a message header are.
void BM_FixedWriteRead(benchmark::State& state) {
  const std::vector<std::uint32_t> values = Values(state.range(0));
  qv::BitBuffer buffer(VALUES * 5);
  for (auto _ : state) {
    buffer.Clear();
    buffer.AppendOne();
    for (const std::uint32_t v : values) buffer.Append(v);
    bool flag = false;
    buffer.ExtractFlag(flag);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < VALUES; ++i) {
      std::uint32_t v = 0;
      buffer.Extract(v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(MixName(state.range(0)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * VALUES);
}
BENCHMARK(BM_FixedWriteRead)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
