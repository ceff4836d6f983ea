// AES-128 (FIPS-197) as the sealed-datagram mode uses it: key expansion, and the two chained
// passes over a whole datagram, once with lookup tables and once with AES-NI.
//
// Round keys are 11 blocks of 16 bytes in the byte order of FIPS-197. The decryption
// schedule is that of the equivalent inverse cipher: round key 10 first, rounds 9..1 passed
// through InvMixColumns, round key 0 last (the form the AES-NI instructions want).
#pragma once

#include <cstdint>

namespace qv {

constexpr int AES128_SCHEDULE_BYTES = 176;  // 11 round keys of 16 bytes

// Expands a raw 16-byte AES key (no text rule here) into both schedules.
void Aes128ExpandKey(const unsigned char* key, unsigned char* encryptionKeys,
                     unsigned char* decryptionKeys);

// Seals in place: block 0 enciphered alone, then C(last) = E(P(last) ^ C0) and
// C(k) = E(P(k) ^ C(k+1)) down to k = 1. length is a positive multiple of 16.
void Aes128SealChainTable(const unsigned char* encryptionKeys, unsigned char* data,
                          std::uint32_t length);
void Aes128SealChainHardware(const unsigned char* encryptionKeys, unsigned char* data,
                             std::uint32_t length);

// Opens: out(k) = D(C(k)) ^ C(k+1) for k = 1..last with C(last+1) = C0, then out(0) = D(C0).
// output may equal input (never a partial overlap). length is a positive multiple of 16.
void Aes128OpenChainTable(const unsigned char* decryptionKeys, const unsigned char* input,
                          unsigned char* output, std::uint32_t length);
void Aes128OpenChainHardware(const unsigned char* decryptionKeys, const unsigned char* input,
                             unsigned char* output, std::uint32_t length);

// True when the processor has AES-NI and SSE4.1; the hardware passes need it.
bool CpuHasAesInstructions();

}  // namespace qv
