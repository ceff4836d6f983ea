// AES-128 against the FIPS-197 examples, on both engines, and the two engines against each
// other on the chained passes the sealed datagrams use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Random.h"
#include "secure/Aes128.h"
#include "secure/DataBlockEncryptor.h"

namespace qv {
namespace {

// Reads two digits per byte, so "2b7e" gives 0x2b, 0x7e. The bound i + 1 < size drops an odd last
// digit and makes an empty string an empty vector.
std::vector<unsigned char> Hex(const std::string& text) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// One implementation under test. seal works in place with the encryption schedule, while open
// takes separate source and destination pointers, which may be the same buffer, and needs the
// decryption schedule. name only labels failures.
struct Engine {
  const char* name;
  void (*seal)(const unsigned char*, unsigned char*, std::uint32_t);
  void (*open)(const unsigned char*, const unsigned char*, unsigned char*, std::uint32_t);
};

// The table engine must stay first, because the chain test builds its reference from engines[0].
// The hardware pair joins only after the processor check, since running AES instructions on a
// processor without them would fault.
std::vector<Engine> AvailableEngines() {
  std::vector<Engine> engines{{"table", Aes128SealChainTable, Aes128OpenChainTable}};
  if (CpuHasAesInstructions())
    engines.push_back({"hardware", Aes128SealChainHardware, Aes128OpenChainHardware});
  return engines;
}

// A 16-byte chain pass is a single block: C0 = E(P0) and P0 = D(C0).
TEST(Aes128, Fips197ExampleVectorsOnEveryEngine) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},  // the cipher example
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},  // the AES-128 example vector
  };
  for (const Engine& engine : AvailableEngines()) {
    for (const Case& c : cases) {
      unsigned char enc[AES128_SCHEDULE_BYTES], dec[AES128_SCHEDULE_BYTES];
      // The temporary vector from Hex lives until the end of this full expression, so its data()
      // pointer stays valid for the whole call.
      Aes128ExpandKey(Hex(c.key).data(), enc, dec);
      std::vector<unsigned char> block = Hex(c.plain);
      engine.seal(enc, block.data(), 16);
      EXPECT_EQ(block, Hex(c.cipher)) << engine.name << " key " << c.key;
      engine.open(dec, block.data(), block.data(), 16);
      EXPECT_EQ(block, Hex(c.plain)) << engine.name << " key " << c.key;
    }
  }
}

TEST(Aes128, KeyExpansionMatchesFips197Example) {
  unsigned char enc[AES128_SCHEDULE_BYTES], dec[AES128_SCHEDULE_BYTES];
  Aes128ExpandKey(Hex("2b7e151628aed2a6abf7158809cf4f3c").data(), enc, dec);
  // w[4..7], w[20..23] and w[40..43] of the key expansion example.
  EXPECT_EQ(std::vector<unsigned char>(enc + 16, enc + 32), Hex("a0fafe1788542cb123a339392a6c7605"));
  // Word w[i] starts at byte 4 * i, so w[20] is at 80 and w[40] at 160. The last round key ends at
  // 176, which is 11 round keys of 16 bytes.
  EXPECT_EQ(std::vector<unsigned char>(enc + 80, enc + 96), Hex("d4d1c6f87c839d87caf2b8bc11f915bc"));
  EXPECT_EQ(std::vector<unsigned char>(enc + 160, enc + 176), Hex("d014f9a8c9ee2589e13f0cc8b6630ca6"));
  // The equivalent inverse cipher starts with the last round key and ends with the key.
  EXPECT_EQ(0, std::memcmp(dec, enc + 160, 16));
  // Only the two outer round keys can be compared byte for byte: the equivalent inverse cipher
  // passes the nine between them through InvMixColumns.
  EXPECT_EQ(0, std::memcmp(dec + 160, enc, 16));
}

// Independent chain written from the definition with single-block passes.
void ReferenceSeal(const Engine& engine, const unsigned char* keys, unsigned char* data, std::uint32_t length) {
  // Block 0 is sealed first and without chaining input. Its ciphertext then feeds the last block,
  // and the chain runs from there back to block 1.
  engine.seal(keys, data, 16);
  unsigned char next[16];
  std::memcpy(next, data, 16);
  // For length 48 the offsets are 32 and 16, and the loop ends at 0. For length 16 it starts at 0
  // and does nothing. length must be a multiple of 16 and at least 16, or the unsigned subtraction
  // wraps.
  for (std::uint32_t offset = length - 16; offset >= 16; offset -= 16) {
    for (int i = 0; i < 16; ++i) data[offset + i] ^= next[i];
    engine.seal(keys, data + offset, 16);
    // Keeps the ciphertext just produced, which is XORed into the block 16 bytes lower on the next
    // turn.
    std::memcpy(next, data + offset, 16);
  }
}

TEST(Aes128, ChainsFollowTheBackwardModeAndEnginesAgree) {
  MersenneTwister random;
  // A fixed seed gives the same key and plaintexts on every run, so a failing length can be
  // reproduced.
  random.Seed(7);
  unsigned char key[16];
  for (auto& b : key) b = static_cast<unsigned char>(random.Next());
  unsigned char enc[AES128_SCHEDULE_BYTES], dec[AES128_SCHEDULE_BYTES];
  Aes128ExpandKey(key, enc, dec);
  const std::vector<Engine> engines = AvailableEngines();
  // Lengths around the hardware pass's groups of four blocks, and a datagram-sized one.
  for (std::uint32_t length : {16u, 32u, 48u, 64u, 80u, 96u, 112u, 128u, 144u, 1408u}) {
    std::vector<unsigned char> plain(length);
    for (auto& b : plain) b = static_cast<unsigned char>(random.Next());
    std::vector<unsigned char> expected = plain;
    ReferenceSeal(engines[0], enc, expected.data(), length);
    for (const Engine& engine : engines) {
      std::vector<unsigned char> sealed = plain;
      engine.seal(enc, sealed.data(), length);
      EXPECT_EQ(sealed, expected) << engine.name << " length " << length;
      std::vector<unsigned char> opened(length);
      // This opening has to come before the in-place one, which overwrites sealed with the
      // plaintext.
      engine.open(dec, sealed.data(), opened.data(), length);
      EXPECT_EQ(opened, plain) << engine.name << " into another buffer, length " << length;
      engine.open(dec, sealed.data(), sealed.data(), length);
      EXPECT_EQ(sealed, plain) << engine.name << " in place, length " << length;
    }
  }
}

TEST(Aes128, HardwareEngineAvailabilityIsReportedConsistently) {
  EXPECT_EQ(HardwareAesAvailable(), CpuHasAesInstructions());
  DataBlockEncryptor encryptor;
  EXPECT_EQ(encryptor.Engine(), HardwareAesAvailable() ? AES_ENGINE_HARDWARE : AES_ENGINE_TABLE);
  EXPECT_EQ(encryptor.SelectEngine(AES_ENGINE_HARDWARE), HardwareAesAvailable());
  EXPECT_TRUE(encryptor.SelectEngine(AES_ENGINE_TABLE));
  EXPECT_EQ(encryptor.Engine(), AES_ENGINE_TABLE);
  // The table engine was forced just above, so on a processor with AES instructions AUTO must
  // really switch back to hardware to pass the next check.
  EXPECT_TRUE(encryptor.SelectEngine(AES_ENGINE_AUTO));
  EXPECT_EQ(encryptor.Engine(), HardwareAesAvailable() ? AES_ENGINE_HARDWARE : AES_ENGINE_TABLE);
}

}  // namespace
}  // namespace qv
