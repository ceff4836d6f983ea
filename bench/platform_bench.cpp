// The reliability layer's containers against what a user would pick instead:
// - DS_MemoryPool of the layer's message record against new/delete of the same record;
// - DS_BPlusTree (order 32, message number to record pointer, as the resend tree) against
//   std::map for what the layer does to it: numbers inserted in order, then deleted in order
//   as acknowledgements arrive.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#include "platform/DS_BPlusTree.h"
#include "platform/DS_MemoryPool.h"
#include "reliability/ReliableMessage.h"

namespace {

using Record = qv::ReliableMessage;

// How records come and go, per iteration:
//   0: one record taken and given back at once;
//   n > 0: n records taken, then all given back in the order taken (a burst of messages,
//   then their acknowledgements).
struct PoolSource {
  qv::DS_MemoryPool<Record> pool;
  Record* Take() { return pool.Allocate(); }
  void Give(Record* record) { pool.Release(record); }
};
struct HeapSource {
  Record* Take() { return new Record; }
  void Give(Record* record) { delete record; }
};

template <class Source>
void TakeAndGive(benchmark::State& state) {
  Source source;
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::vector<Record*> held(batch == 0 ? 1 : batch);
  for (auto _ : state) {
    if (batch == 0) {
      Record* record = source.Take();
      record->messageNumber = 1;  // the layer fills a record as soon as it has it
      benchmark::DoNotOptimize(record);
      source.Give(record);
      continue;
    }
    for (std::size_t i = 0; i < batch; ++i) {
      held[i] = source.Take();
      held[i]->messageNumber = static_cast<std::uint32_t>(i);
    }
    benchmark::DoNotOptimize(held.data());
    benchmark::ClobberMemory();
    for (std::size_t i = 0; i < batch; ++i) source.Give(held[i]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(batch == 0 ? 1 : batch));
}

// A sliding window: each step takes one record and gives back the one taken window steps
// earlier, as a connection with window messages in flight does.
template <class Source>
void SlidingWindow(benchmark::State& state) {
  Source source;
  const auto window = static_cast<std::size_t>(state.range(0));
  std::vector<Record*> ring(window);
  for (std::size_t i = 0; i < window; ++i) ring[i] = source.Take();
  std::size_t next = 0;
  for (auto _ : state) {
    source.Give(ring[next]);
    ring[next] = source.Take();
    ring[next]->messageNumber = static_cast<std::uint32_t>(next);
    benchmark::DoNotOptimize(ring[next]);
    next = next + 1 == window ? 0 : next + 1;
  }
  for (Record* record : ring) source.Give(record);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_PoolTakeAndGive(benchmark::State& state) { TakeAndGive<PoolSource>(state); }
void BM_NewDeleteTakeAndGive(benchmark::State& state) { TakeAndGive<HeapSource>(state); }
void BM_PoolSlidingWindow(benchmark::State& state) { SlidingWindow<PoolSource>(state); }
void BM_NewDeleteSlidingWindow(benchmark::State& state) { SlidingWindow<HeapSource>(state); }
BENCHMARK(BM_PoolTakeAndGive)->Arg(0)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_NewDeleteTakeAndGive)->Arg(0)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_PoolSlidingWindow)->Arg(64)->Arg(1024);
BENCHMARK(BM_NewDeleteSlidingWindow)->Arg(64)->Arg(1024);

// Keys 1..N inserted in order, then deleted in order; items are key insertions plus deletions.
void BM_BPlusTreeInsertThenDeleteInOrder(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  qv::DS_BPlusTree<std::uint32_t, Record*, 32> tree;
  Record* value = nullptr;
  for (auto _ : state) {
    for (std::uint32_t key = 1; key <= n; ++key) tree.Insert(key, value);
    for (std::uint32_t key = 1; key <= n; ++key) tree.Delete(key, value);
    benchmark::DoNotOptimize(value);
  }
  if (!tree.IsEmpty()) state.SkipWithError("tree not empty");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * n);
}

void BM_StdMapInsertThenDeleteInOrder(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::map<std::uint32_t, Record*> map;
  Record* value = nullptr;
  for (auto _ : state) {
    for (std::uint32_t key = 1; key <= n; ++key) map.emplace(key, value);
    for (std::uint32_t key = 1; key <= n; ++key) {
      const auto found = map.find(key);  // the tree hands the value out: the same work here
      value = found->second;
      map.erase(found);
    }
    benchmark::DoNotOptimize(value);
  }
  if (!map.empty()) state.SkipWithError("map not empty");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * n);
}
BENCHMARK(BM_BPlusTreeInsertThenDeleteInOrder)->Arg(100)->Arg(10000);
BENCHMARK(BM_StdMapInsertThenDeleteInOrder)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
