// AES-128 with the AES-NI instructions. Only this file's functions are compiled for AES-NI
// (through the target attribute), so the rest of the build needs no special flags and the
// program still runs on processors without it: callers ask CpuHasAesInstructions() first.
#include <cstdint>

#include "platform/Assert.h"
#include "secure/Aes128.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QV_AES_TARGET __attribute__((target("aes,sse4.1")))
#define QV_HAVE_AES_NI 1
#else
#define QV_HAVE_AES_NI 0
#endif

namespace qv {

#if QV_HAVE_AES_NI

namespace {

struct RoundKeys {
  __m128i k[11];
};

QV_AES_TARGET inline RoundKeys LoadKeys(const unsigned char* schedule) {
  RoundKeys keys;
  for (int i = 0; i < 11; ++i)
    keys.k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 16 * i));
  return keys;
}

QV_AES_TARGET inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

QV_AES_TARGET inline void Store(unsigned char* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

QV_AES_TARGET inline __m128i Encrypt(const RoundKeys& keys, __m128i b) {
  b = _mm_xor_si128(b, keys.k[0]);
  for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, keys.k[r]);
  return _mm_aesenclast_si128(b, keys.k[10]);
}

QV_AES_TARGET inline __m128i Decrypt(const RoundKeys& keys, __m128i b) {
  b = _mm_xor_si128(b, keys.k[0]);
  for (int r = 1; r < 10; ++r) b = _mm_aesdec_si128(b, keys.k[r]);
  return _mm_aesdeclast_si128(b, keys.k[10]);
}

}  // namespace

bool CpuHasAesInstructions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_AES) != 0 && (ecx & bit_SSE4_1) != 0;
}

// Sealing is one dependency chain (each block waits for the one after it), so it runs at the
// instruction latency; there is nothing to interleave.
QV_AES_TARGET void Aes128SealChainHardware(const unsigned char* encryptionKeys, unsigned char* data,
                                           std::uint32_t length) {
  const RoundKeys keys = LoadKeys(encryptionKeys);
  const __m128i c0 = Encrypt(keys, Load(data));
  Store(data, c0);
  __m128i next = c0;
  for (std::uint32_t offset = length - 16; offset >= 16; offset -= 16) {
    next = Encrypt(keys, _mm_xor_si128(Load(data + offset), next));
    Store(data + offset, next);
  }
}

// Opening has no chain between blocks: every ciphertext is known, so four blocks go through
// the pipeline together. All loads of a group happen before its stores, and the group's
// successor block (k + 4) is only read, never written, so in-place opening stays correct.
QV_AES_TARGET void Aes128OpenChainHardware(const unsigned char* decryptionKeys,
                                           const unsigned char* input, unsigned char* output,
                                           std::uint32_t length) {
  const RoundKeys keys = LoadKeys(decryptionKeys);
  const __m128i c0 = Load(input);
  std::uint32_t offset = 16;
  for (; offset + 64 < length; offset += 64) {
    __m128i b0 = Load(input + offset), b1 = Load(input + offset + 16);
    __m128i b2 = Load(input + offset + 32), b3 = Load(input + offset + 48);
    const __m128i n3 = Load(input + offset + 64);
    const __m128i n0 = b1, n1 = b2, n2 = b3;
    b0 = _mm_xor_si128(b0, keys.k[0]);
    b1 = _mm_xor_si128(b1, keys.k[0]);
    b2 = _mm_xor_si128(b2, keys.k[0]);
    b3 = _mm_xor_si128(b3, keys.k[0]);
    for (int r = 1; r < 10; ++r) {
      b0 = _mm_aesdec_si128(b0, keys.k[r]);
      b1 = _mm_aesdec_si128(b1, keys.k[r]);
      b2 = _mm_aesdec_si128(b2, keys.k[r]);
      b3 = _mm_aesdec_si128(b3, keys.k[r]);
    }
    Store(output + offset, _mm_xor_si128(_mm_aesdeclast_si128(b0, keys.k[10]), n0));
    Store(output + offset + 16, _mm_xor_si128(_mm_aesdeclast_si128(b1, keys.k[10]), n1));
    Store(output + offset + 32, _mm_xor_si128(_mm_aesdeclast_si128(b2, keys.k[10]), n2));
    Store(output + offset + 48, _mm_xor_si128(_mm_aesdeclast_si128(b3, keys.k[10]), n3));
  }
  for (; offset < length; offset += 16) {
    const __m128i chained = offset + 16 < length ? Load(input + offset + 16) : c0;
    Store(output + offset, _mm_xor_si128(Decrypt(keys, Load(input + offset)), chained));
  }
  Store(output, Decrypt(keys, c0));
}

#else  // no x86: the hardware engine is never chosen

bool CpuHasAesInstructions() { return false; }

void Aes128SealChainHardware(const unsigned char*, unsigned char*, std::uint32_t) {
  QV_ASSERT(!"AES-NI pass called on a processor without it");
}

void Aes128OpenChainHardware(const unsigned char*, const unsigned char*, unsigned char*, std::uint32_t) {
  QV_ASSERT(!"AES-NI pass called on a processor without it");
}

#endif

}  // namespace qv
