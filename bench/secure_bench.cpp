// Secure links: datagram sealing and opening (table AES and AES-NI), their parts, and the
// key exchange's costs (key-pair generation, one handshake's public and private operation).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/Random.h"
#include "secure/Aes128.h"
#include "secure/CSHA1.h"
#include "secure/DataBlockEncryptor.h"
#include "secure/RsaKeyPair.h"

namespace {

// The plaintext length for sealing, and the byte count behind the reported rates of the seal and
// open benchmarks.
constexpr std::uint32_t DATAGRAM_BYTES = 1400;
// One fixed key for the encryptor benchmarks and for the bare AES passes, so both engines start
// from the same key schedule input.
const unsigned char LINK_KEY[16] = {0x3A, 0x91, 0x5C, 0x07, 0xEE, 0x42, 0x18, 0xB3,
                                    0x66, 0x2D, 0xF0, 0x0B, 0x74, 0xC9, 0x85, 0x1E};

// Maps benchmark argument 0 to the table engine and any other value to the hardware one. On false
// the benchmark is already marked as skipped and no key is installed, so the caller must return
// before its timing loop.
bool PrepareEncryptor(benchmark::State& state, qv::DataBlockEncryptor& encryptor) {
  const auto engine = state.range(0) == 0 ? qv::AES_ENGINE_TABLE : qv::AES_ENGINE_HARDWARE;
  if (!encryptor.SelectEngine(engine)) {
    state.SkipWithError("no AES-NI on this processor");
    return false;
  }
  state.SetLabel(engine == qv::AES_ENGINE_TABLE ? "table" : "AES-NI");
  encryptor.InstallKey(LINK_KEY);
  return true;
}

// The vector is longer than the datagram by DATA_BLOCK_MAX_GROWTH, which gives sealing in place
// room to lengthen the data. The payload is a repeatable pattern modulo 256, starting 7, 138, 13;
// the spare bytes at the end stay zero.
std::vector<unsigned char> Datagram() {
  std::vector<unsigned char> data(DATAGRAM_BYTES + qv::DATA_BLOCK_MAX_GROWTH);
  for (std::uint32_t i = 0; i < DATAGRAM_BYTES; ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  return data;
}

// What the reliability layer does per datagram: seal in place on one end, open in place on
// the other. Bytes counted are the datagram's 1400.
void BM_SealThenOpen(benchmark::State& state) {
  qv::DataBlockEncryptor encryptor;
  if (!PrepareEncryptor(state, encryptor)) return;
  std::vector<unsigned char> buffer = Datagram();
  for (auto _ : state) {
    std::uint32_t sealed = 0, opened = 0;
    // The length that sealing reports through its last argument is what the open call must be
    // given, not the 1400 of the plaintext. Opening restores the buffer, so the next iteration can
    // seal it again without a copy inside the timed loop.
    encryptor.EncryptBlocks(buffer.data(), DATAGRAM_BYTES, buffer.data(), sealed);
    if (!encryptor.DecryptBlocks(buffer.data(), sealed, buffer.data(), opened)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  // The payload is counted once although it is both sealed and opened, so this rate is for the
  // pair of operations and comes out lower than that of either one alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * DATAGRAM_BYTES);
}
BENCHMARK(BM_SealThenOpen)->Arg(0)->Arg(1);

void BM_Seal(benchmark::State& state) {
  qv::DataBlockEncryptor encryptor;
  if (!PrepareEncryptor(state, encryptor)) return;
  // The source stays constant and the output goes to a second buffer, so each iteration seals the
  // same plaintext.
  const std::vector<unsigned char> data = Datagram();
  std::vector<unsigned char> buffer(data.size());
  for (auto _ : state) {
    std::uint32_t sealed = 0;
    encryptor.EncryptBlocks(data.data(), DATAGRAM_BYTES, buffer.data(), sealed);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * DATAGRAM_BYTES);
}
BENCHMARK(BM_Seal)->Arg(0)->Arg(1);

void BM_Open(benchmark::State& state) {
  qv::DataBlockEncryptor encryptor;
  if (!PrepareEncryptor(state, encryptor)) return;
  std::vector<unsigned char> sealed = Datagram();
  std::uint32_t sealedLength = 0;
  // Sealed once, outside the timing. The loop opens into a separate buffer because opening in
  // place would overwrite the sealed bytes that the next iteration needs.
  encryptor.EncryptBlocks(sealed.data(), DATAGRAM_BYTES, sealed.data(), sealedLength);
  std::vector<unsigned char> buffer(sealedLength);
  for (auto _ : state) {
    std::uint32_t opened = 0;
    if (!encryptor.DecryptBlocks(sealed.data(), sealedLength, buffer.data(), opened)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * DATAGRAM_BYTES);
}
BENCHMARK(BM_Open)->Arg(0)->Arg(1);

// The parts: the eexec checksum alone, and the AES passes alone.
void BM_EexecChecksum(benchmark::State& state) {
  const std::vector<unsigned char> data = Datagram();
  // The 1404 bytes run four past the filled 1400, into the zeroed spare room, so this relies on
  // DATA_BLOCK_MAX_GROWTH being at least 4.
  for (auto _ : state) benchmark::DoNotOptimize(qv::EexecChecksum(data.data(), 1404));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1404);
}
BENCHMARK(BM_EexecChecksum);

void BM_AesSealPass(benchmark::State& state) {
  // The pass functions are called directly, without SelectEngine, so the processor check has to be
  // made here. Running AES instructions on a processor that lacks them would end the program with
  // an illegal instruction.
  if (state.range(0) == 1 && !qv::CpuHasAesInstructions()) return state.SkipWithError("no AES-NI");
  state.SetLabel(state.range(0) == 0 ? "table" : "AES-NI");
  unsigned char enc[qv::AES128_SCHEDULE_BYTES], dec[qv::AES128_SCHEDULE_BYTES];
  qv::Aes128ExpandKey(LINK_KEY, enc, dec);
  // 1408 bytes are 88 whole AES blocks of 16. The pass works in place, so each iteration encrypts
  // the result of the one before.
  std::vector<unsigned char> buffer(1408, 0x5A);
  const auto pass = state.range(0) == 0 ? qv::Aes128SealChainTable : qv::Aes128SealChainHardware;
  for (auto _ : state) {
    pass(enc, buffer.data(), 1408);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1408);
}
BENCHMARK(BM_AesSealPass)->Arg(0)->Arg(1);

void BM_AesOpenPass(benchmark::State& state) {
  if (state.range(0) == 1 && !qv::CpuHasAesInstructions()) return state.SkipWithError("no AES-NI");
  state.SetLabel(state.range(0) == 0 ? "table" : "AES-NI");
  unsigned char enc[qv::AES128_SCHEDULE_BYTES], dec[qv::AES128_SCHEDULE_BYTES];
  qv::Aes128ExpandKey(LINK_KEY, enc, dec);
  std::vector<unsigned char> buffer(1408, 0x5A);
  const auto pass = state.range(0) == 0 ? qv::Aes128OpenChainTable : qv::Aes128OpenChainHardware;
  for (auto _ : state) {
    // Takes the decryption schedule, where the seal pass takes the encryption one; a single
    // Aes128ExpandKey call fills both. Source and destination are the same buffer here.
    pass(dec, buffer.data(), buffer.data(), 1408);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1408);
}
BENCHMARK(BM_AesOpenPass)->Arg(0)->Arg(1);

// Key exchange. Generation draws from the shared generator; each iteration is a new pair.
void BM_GenerateKeyPair(benchmark::State& state) {
  // Seeded once, outside the loop: the iterations draw different pairs, while a new run starts
  // again from the same seed. The search for primes takes a varying time, so a single iteration
  // says little.
  qv::SeedRandom(1);
  for (auto _ : state) {
    qv::RsaKeyPair pair;
    pair.GenerateKeyPair();
    benchmark::DoNotOptimize(pair.Modulus().word[0]);
  }
}
BENCHMARK(BM_GenerateKeyPair)->Unit(benchmark::kMillisecond);

// Prepares both ends outside the timing: the acceptor owns a full key pair, the requester holds
// just its public half, and cipher is block encrypted with that half. The public benchmark repeats
// the encryption, the private one decrypts cipher.
struct Handshake {
  qv::RsaKeyPair acceptor, requester;
  qv::BigInt256 block, cipher;
  Handshake() {
    qv::SeedRandom(2);
    acceptor.GenerateKeyPair();
    requester.AdoptPublicKey(acceptor.PublicExponent(), acceptor.Modulus());
    unsigned char bytes[32] = {};
    // Fills 20 of the 32 bytes and leaves the other 12 zero, so the block carries 160 random bits
    // in a 256-bit number.
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(qv::NextRandom());
    block = qv::BigInt256::FromBytes(bytes);
    requester.PublicEncrypt(block, cipher);
  }
};

// The requesting side: adopt the offered key and encrypt the 20-byte random block.
void BM_HandshakePublicOperation(benchmark::State& state) {
  Handshake h;
  for (auto _ : state) {
    // A new object for each iteration, so that adopting the key is timed along with the
    // encryption.
    qv::RsaKeyPair temporary;
    temporary.AdoptPublicKey(h.acceptor.PublicExponent(), h.acceptor.Modulus());
    qv::BigInt256 cipher;
    temporary.PublicEncrypt(h.block, cipher);
    benchmark::DoNotOptimize(cipher.word[0]);
  }
}
BENCHMARK(BM_HandshakePublicOperation)->Unit(benchmark::kMicrosecond);

// The accepting side: decrypt the answer through p and q.
void BM_HandshakePrivateOperation(benchmark::State& state) {
  Handshake h;
  for (auto _ : state) {
    qv::BigInt256 message;
    h.acceptor.PrivateDecrypt(h.cipher, message);
    benchmark::DoNotOptimize(message.word[0]);
  }
}
BENCHMARK(BM_HandshakePrivateOperation)->Unit(benchmark::kMicrosecond);

// One handshake cookie: SHA-1 over address, port and secret (26 bytes).
void BM_CookieSha1(benchmark::State& state) {
  unsigned char secret[20] = {1, 2, 3};
  const unsigned char address[4] = {127, 0, 0, 1}, port[2] = {0x7B, 0xEB};
  for (auto _ : state) {
    // The input is 4 + 2 + 20 = 26 bytes. With SHA-1's padding byte and 8-byte length that makes
    // 35, which fits one 64-byte block, so a cookie costs a single compression.
    qv::CSHA1 sha;
    sha.Feed(address, 4);
    sha.Feed(port, 2);
    sha.Feed(secret, 20);
    sha.Finish();
    benchmark::DoNotOptimize(sha.Digest()[0]);
  }
}
BENCHMARK(BM_CookieSha1);

}  // namespace

BENCHMARK_MAIN();
