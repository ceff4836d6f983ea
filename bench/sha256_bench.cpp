// SHA-256 throughput over 1 MiB pieces: the processor's SHA instructions, the portable
// code, and libsodium's crypto_hash_sha256 (the reference the release checks first used).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "release/Sha256.h"

namespace {

// Bytes hashed per iteration, and the factor that turns iterations into throughput.
constexpr std::size_t PIECE_BYTES = 1 << 20;

// The bytes are built on the first call and kept, so every benchmark here hashes the same input.
const std::vector<std::uint8_t>& Piece() {
  static const std::vector<std::uint8_t> piece = [] {
    std::vector<std::uint8_t> bytes(PIECE_BYTES);
    // i * 131 alone repeats every 256 bytes; adding i >> 11 raises the pattern by one every 2048
    // bytes, so byte 0 is 0 and byte 2048 is 1.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    return bytes;
  }();
  return piece;
}

void BM_Sha256(benchmark::State& state, qv::Sha256Engine engine) {
  // Skipping keeps a processor without these instructions from reporting a figure under the
  // ShaInstructions name.
  if (engine == qv::SHA256_ENGINE_BEST && !qv::Sha256::HasShaInstructions()) {
    state.SkipWithError("no SHA instructions on this processor");
    return;
  }
  for (auto _ : state) {
    // A new object each time, so each digest covers exactly one piece.
    qv::Sha256 sha(engine);
    sha.Update(Piece().data(), Piece().size());
    benchmark::DoNotOptimize(sha.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(PIECE_BYTES));
}

void BM_Sha256Libsodium(benchmark::State& state) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  for (auto _ : state) {
    crypto_hash_sha256(digest, Piece().data(), Piece().size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(PIECE_BYTES));
}

BENCHMARK_CAPTURE(BM_Sha256, ShaInstructions, qv::SHA256_ENGINE_BEST);
BENCHMARK_CAPTURE(BM_Sha256, Portable, qv::SHA256_ENGINE_PORTABLE);
BENCHMARK(BM_Sha256Libsodium);

}  // namespace

BENCHMARK_MAIN();
