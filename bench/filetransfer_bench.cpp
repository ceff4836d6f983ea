// Micro benchmarks of the file-transfer path: the content checksum over 64 MiB in memory,
// and Huffman encoding and decoding of 1 MiB of English-like text with the default code.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdint>
#include <string>
#include <vector>

#include "filetransfer/ContentChecksum.h"
#include "serialize/BitBuffer.h"
#include "serialize/HuffmanCodeTree.h"
#include "serialize/StringCompressor.h"

namespace {

std::vector<unsigned char> RandomBytes(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x >> 32);
  }
  return bytes;
}

// Words of patch notes and file names, joined with spaces, full stops and line feeds.
std::vector<unsigned char> EnglishText(std::size_t n) {
  static const char* const words[] = {"the", "update", "server", "sends", "a", "patch", "for", "each", "file",
                                      "game", "release", "of", "and", "to", "checksum", "data", "is", "in",
                                      "that", "with", "client", "list", "new", "version", "tovel.exe", "level",
                                      "textures", "sound", "fixed", "crash", "when", "loading", "map", "42"};
  std::vector<unsigned char> text;
  text.reserve(n);
  std::uint32_t x = 12345;
  while (text.size() < n) {
    x = x * 1103515245u + 12345u;
    const std::string word = words[(x >> 16) % (sizeof words / sizeof *words)];
    text.insert(text.end(), word.begin(), word.end());
    const std::uint32_t r = (x >> 8) % 16;
    text.push_back(r == 0 ? '\n' : r == 1 ? '.' : ' ');
  }
  text.resize(n);
  return text;
}

void BM_ContentChecksum64MiB(benchmark::State& state) {
  const std::vector<unsigned char> bytes = RandomBytes(64u << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::ContentChecksum(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
// Wall time, so the figure compares with whole-program timings of the same machine.
BENCHMARK(BM_ContentChecksum64MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The same hash over a 256 MiB file in the page cache, through FileContentChecksum (with
// its read-ahead helper). Run with --benchmark_enable_random_interleaving=true beside the
// in-memory case, the two medians give what reading the file costs on top of hashing.
void BM_FileContentChecksum256MiB(benchmark::State& state) {
  const std::vector<unsigned char> bytes = RandomBytes(256u << 20);
  char path[] = "/tmp/qv_filetransfer_bench_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    state.SkipWithError("cannot write the temporary file");
    if (fd >= 0) ::close(fd);
    return;
  }
  ::unlink(path);  // gone when closed; stays cached while open
  const std::uint32_t expected = qv::ContentChecksum(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  for (auto _ : state) {
    bool ok = false;
    if (qv::FileContentChecksum(fd, &ok) != expected || !ok) state.SkipWithError("wrong checksum");
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_FileContentChecksum256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_HuffmanEncode1MiB(benchmark::State& state) {
  qv::HuffmanCodeTree tree;
  tree.BuildFromFrequencies(qv::DEFAULT_CHARACTER_FREQUENCIES);
  const std::vector<unsigned char> text = EnglishText(1u << 20);
  qv::BitBuffer out(1u << 20);
  for (auto _ : state) {
    out.Clear();
    tree.EncodeBytes(text.data(), static_cast<std::uint32_t>(text.size()), out);
    benchmark::DoNotOptimize(out.Data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["bits_per_char"] = static_cast<double>(out.BitLength()) / static_cast<double>(text.size());
}
BENCHMARK(BM_HuffmanEncode1MiB)->Unit(benchmark::kMillisecond);

void BM_HuffmanDecode1MiB(benchmark::State& state) {
  qv::HuffmanCodeTree tree;
  tree.BuildFromFrequencies(qv::DEFAULT_CHARACTER_FREQUENCIES);
  const std::vector<unsigned char> text = EnglishText(1u << 20);
  qv::BitBuffer coded(1u << 20);
  tree.EncodeBytes(text.data(), static_cast<std::uint32_t>(text.size()), coded);
  std::vector<unsigned char> out(text.size());
  for (auto _ : state) {
    coded.SetReadPosition(0);
    const std::uint32_t n = tree.DecodeBytes(coded, coded.BitLength(), static_cast<std::uint32_t>(out.size()), out.data());
    if (n != text.size()) state.SkipWithError("decode length mismatch");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_HuffmanDecode1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
