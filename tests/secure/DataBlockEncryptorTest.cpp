// Sealing and opening datagrams: layout, sizes, random draws, round trips on both engines,
// and every way an opening must fail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Random.h"
#include "secure/Aes128.h"
#include "secure/DataBlockEncryptor.h"

namespace qv {
namespace {

// The checksum as the font format states it, with no folding of constants.
std::uint32_t ReferenceChecksum(const unsigned char* data, std::size_t length) {
  std::uint32_t r = 55665, sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint32_t c = data[i] ^ (r >> 8);
    sum += c;
    r = ((c + r) * 52845 + 22719) % 65536;
  }
  return sum;
}

const unsigned char LINK_KEY[16] = {0x3A, 0x91, 0x5C, 0x07, 0xEE, 0x42, 0x18, 0xB3,
                                    0x66, 0x2D, 0xF0, 0x0B, 0x74, 0xC9, 0x85, 0x1E};

std::vector<unsigned char> Datagram(std::uint32_t length, std::uint32_t salt) {
  std::vector<unsigned char> bytes(length);
  for (std::uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + salt * 17 + 5);
  return bytes;
}

// Engines to run every case on: the tables always, AES-NI where the processor has it.
class DataBlockEncryptorEngines : public ::testing::TestWithParam<AesEngine> {
 protected:
  void SetUp() override {
    if (!encryptor.SelectEngine(GetParam())) GTEST_SKIP() << "no AES-NI on this processor";
    encryptor.InstallKey(LINK_KEY);
  }
  DataBlockEncryptor encryptor;
};

std::string EngineName(const ::testing::TestParamInfo<AesEngine>& engine) {
  return engine.param == AES_ENGINE_TABLE ? "Table" : "Hardware";
}

INSTANTIATE_TEST_SUITE_P(Engines, DataBlockEncryptorEngines,
                         ::testing::Values(AES_ENGINE_TABLE, AES_ENGINE_HARDWARE), EngineName);

TEST(EexecChecksum, MatchesTheStatedRecurrence) {
  const unsigned char zero = 0;
  EXPECT_EQ(EexecChecksum(&zero, 1), 55665u >> 8);  // c = 0 ^ (55665 >> 8)
  EXPECT_EQ(EexecChecksum(&zero, 0), 0u);
  MersenneTwister random;
  random.Seed(3);
  std::vector<unsigned char> data(1600);
  for (auto& b : data) b = static_cast<unsigned char>(random.Next());
  for (std::size_t length : {1u, 2u, 12u, 300u, 1600u})
    EXPECT_EQ(EexecChecksum(data.data(), static_cast<std::uint32_t>(length)),
              ReferenceChecksum(data.data(), length)) << length;
}

// Sizes and the header of the sealed form, read back by opening the blocks by hand, with
// the random draws predicted from a generator seeded like the shared one.
TEST_P(DataBlockEncryptorEngines, SealedLayoutSizesPaddingAndRandomDraws) {
  struct Case {
    std::uint32_t n, sealed, padding;
  };
  const Case cases[] = {{1, 16, 9}, {10, 16, 0}, {11, 32, 15}, {26, 32, 0}, {27, 48, 15}, {1400, 1408, 2}};
  unsigned char raw[16] = {};
  std::memcpy(raw, LINK_KEY, 16);
  unsigned char enc[AES128_SCHEDULE_BYTES], dec[AES128_SCHEDULE_BYTES];
  Aes128ExpandKey(raw, enc, dec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::vector<unsigned char> data = Datagram(c.n, c.n);
    std::vector<unsigned char> buffer(c.n + DATA_BLOCK_MAX_GROWTH + 1, 0xCC);
    SeedRandom(1000 + c.n);
    MersenneTwister expected;
    expected.Seed(1000 + c.n);
    std::uint32_t length = 0;
    encryptor.EncryptBlocks(data.data(), c.n, buffer.data(), length);
    ASSERT_EQ(length, c.sealed);
    EXPECT_EQ(SealedLength(c.n), c.sealed);
    EXPECT_EQ(buffer[length], 0xCC) << "wrote past the sealed length";

    Aes128OpenChainTable(dec, buffer.data(), buffer.data(), length);
    EXPECT_EQ(buffer[4], static_cast<unsigned char>(expected.Next()));
    const unsigned char padByte = buffer[5];
    EXPECT_EQ(padByte & 0x0F, c.padding);
    EXPECT_EQ(padByte >> 4, expected.Next() & 0x0F);
    for (std::uint32_t i = 0; i < c.padding; ++i)
      EXPECT_EQ(buffer[6 + i], static_cast<unsigned char>(expected.Next())) << "padding byte " << i;
    EXPECT_EQ(0, std::memcmp(buffer.data() + 6 + c.padding, data.data(), c.n));
    const std::uint32_t stored = buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (std::uint32_t{buffer[3]} << 24);
    EXPECT_EQ(stored, ReferenceChecksum(buffer.data() + 4, length - 4));
  }
}

TEST_P(DataBlockEncryptorEngines, RoundTripsEveryLengthInPlaceAndIntoAnotherBuffer) {
  for (std::uint32_t n = 1; n <= 1500; ++n) {
    const std::vector<unsigned char> data = Datagram(n, 1);
    std::vector<unsigned char> buffer(n + DATA_BLOCK_MAX_GROWTH);
    std::memcpy(buffer.data(), data.data(), n);
    std::uint32_t sealedLength = 0;
    encryptor.EncryptBlocks(buffer.data(), n, buffer.data(), sealedLength);  // in place
    ASSERT_EQ(sealedLength, SealedLength(n));

    std::vector<unsigned char> other(sealedLength);
    std::uint32_t openedLength = 0;
    ASSERT_TRUE(encryptor.DecryptBlocks(buffer.data(), sealedLength, other.data(), openedLength)) << n;
    ASSERT_EQ(openedLength, n);
    ASSERT_EQ(0, std::memcmp(other.data(), data.data(), n)) << n;

    openedLength = 0;
    ASSERT_TRUE(encryptor.DecryptBlocks(buffer.data(), sealedLength, buffer.data(), openedLength)) << n;
    ASSERT_EQ(openedLength, n);
    ASSERT_EQ(0, std::memcmp(buffer.data(), data.data(), n)) << n;
  }
}

TEST(DataBlockEncryptor, EnginesProduceTheSameSealedBytesAndOpenEachOther) {
  if (!HardwareAesAvailable()) GTEST_SKIP() << "no AES-NI on this processor";
  DataBlockEncryptor table, hardware;
  ASSERT_TRUE(table.SelectEngine(AES_ENGINE_TABLE));
  ASSERT_TRUE(hardware.SelectEngine(AES_ENGINE_HARDWARE));
  table.InstallKey(LINK_KEY);
  hardware.InstallKey(LINK_KEY);
  for (std::uint32_t n : {1u, 10u, 11u, 57u, 58u, 59u, 60u, 100u, 1400u}) {
    const std::vector<unsigned char> data = Datagram(n, 2);
    std::vector<unsigned char> a(n + DATA_BLOCK_MAX_GROWTH), b(n + DATA_BLOCK_MAX_GROWTH);
    std::uint32_t la = 0, lb = 0;
    SeedRandom(n);
    table.EncryptBlocks(data.data(), n, a.data(), la);
    SeedRandom(n);
    hardware.EncryptBlocks(data.data(), n, b.data(), lb);
    ASSERT_EQ(la, lb);
    EXPECT_EQ(a, b) << n;
    std::uint32_t opened = 0;
    ASSERT_TRUE(table.DecryptBlocks(b.data(), lb, b.data(), opened));
    EXPECT_EQ(0, std::memcmp(b.data(), data.data(), n));
    ASSERT_TRUE(hardware.DecryptBlocks(a.data(), la, a.data(), opened));
    EXPECT_EQ(0, std::memcmp(a.data(), data.data(), n));
  }
}

TEST_P(DataBlockEncryptorEngines, BadLengthsFailWithoutTouchingTheOutput) {
  std::vector<unsigned char> input(64, 0x5A), output(64, 0xEE);
  for (std::uint32_t length : {0u, 1u, 8u, 15u, 17u, 24u, 40u, 63u}) {
    std::uint32_t outLength = 777;
    EXPECT_FALSE(encryptor.DecryptBlocks(input.data(), length, output.data(), outLength)) << length;
    EXPECT_EQ(outLength, 777u);
    EXPECT_EQ(output, std::vector<unsigned char>(64, 0xEE)) << "decrypted a " << length << "-byte buffer";
  }
  std::uint32_t outLength = 0;
  EXPECT_FALSE(encryptor.DecryptBlocks(nullptr, 32, output.data(), outLength));
}

TEST_P(DataBlockEncryptorEngines, WrongKeyFailsToOpen) {
  DataBlockEncryptor other;
  ASSERT_TRUE(other.SelectEngine(GetParam()));
  unsigned char wrong[16];
  std::memcpy(wrong, LINK_KEY, 16);
  wrong[15] ^= 0x01;  // one bit of the last key byte
  other.InstallKey(wrong);
  for (std::uint32_t n : {1u, 10u, 11u, 200u, 1400u}) {
    const std::vector<unsigned char> data = Datagram(n, 3);
    std::vector<unsigned char> buffer(n + DATA_BLOCK_MAX_GROWTH);
    std::uint32_t length = 0, opened = 0;
    encryptor.EncryptBlocks(data.data(), n, buffer.data(), length);
    EXPECT_FALSE(other.DecryptBlocks(buffer.data(), length, buffer.data(), opened)) << n;
  }
}

// The checksum is a 32-bit sum of bytes, not a keyed tag: a flipped ciphertext bit that
// leaves block 0 alone garbles one block, and the garbled sum can hit the stored one by
// chance, far more often than 2^-32 (the sum spans only a few thousand values). Flips that
// reach block 0 garble the stored checksum itself and must all fail; for the rest the
// chance rate is bounded well below what a broken chain or checksum would give (all pass).
TEST_P(DataBlockEncryptorEngines, FlippedBitsFailToOpen) {
  std::uint32_t flips = 0, accepted = 0;
  for (std::uint32_t n : {1u, 10u, 11u, 26u, 100u, 600u}) {
    const std::vector<unsigned char> data = Datagram(n, 4);
    std::vector<unsigned char> sealed(n + DATA_BLOCK_MAX_GROWTH);
    std::uint32_t length = 0;
    encryptor.EncryptBlocks(data.data(), n, sealed.data(), length);
    std::vector<unsigned char> trial(length);
    for (std::uint32_t bit = 0; bit < length * 8; ++bit) {
      std::memcpy(trial.data(), sealed.data(), length);
      trial[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      std::uint32_t opened = 0;
      const bool ok = encryptor.DecryptBlocks(trial.data(), length, trial.data(), opened);
      ++flips;
      if (bit < 128) {
        EXPECT_FALSE(ok) << "flip of block-0 bit " << bit << " accepted, n = " << n;
      } else if (ok) {
        ++accepted;
        // A chance match never gives back the original datagram.
        EXPECT_FALSE(opened == n && std::memcmp(trial.data(), data.data(), n) == 0);
      }
    }
  }
  EXPECT_LE(accepted * 200, flips) << accepted << " of " << flips << " flips accepted";
}

// The key is a zero-terminated text: bytes from the first zero on count as 0 on both ends,
// so a link key starting with 00 is the all-zero AES key and still interoperates.
TEST(DataBlockEncryptor, KeyIsReadAsTextUpToItsFirstZeroByte) {
  struct Case {
    unsigned char installed[16];
    unsigned char rawAesKey[16];
  };
  const Case cases[] = {
      {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, {}},
      {{0x41, 0x00, 0x7F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}, {0x41}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  const std::vector<unsigned char> data = Datagram(40, 5);
  for (const Case& c : cases) {
    DataBlockEncryptor sender, receiver, truncated;
    sender.InstallKey(c.installed);
    receiver.InstallKey(c.installed);
    truncated.InstallKey(c.rawAesKey);
    std::vector<unsigned char> sealed(64), reference(64);
    std::uint32_t length = 0, referenceLength = 0, opened = 0;
    SeedRandom(77);
    sender.EncryptBlocks(data.data(), 40, sealed.data(), length);
    SeedRandom(77);
    truncated.EncryptBlocks(data.data(), 40, reference.data(), referenceLength);
    EXPECT_EQ(sealed, reference) << "key bytes after the first zero changed the cipher";

    // The cipher is AES under the raw key with zeros from the first zero byte on.
    unsigned char enc[AES128_SCHEDULE_BYTES], dec[AES128_SCHEDULE_BYTES];
    Aes128ExpandKey(c.rawAesKey, enc, dec);
    std::vector<unsigned char> manual(sealed.begin(), sealed.begin() + length);
    Aes128OpenChainTable(dec, manual.data(), manual.data(), length);
    EXPECT_EQ(0, std::memcmp(manual.data() + 6 + (manual[5] & 15), data.data(), 40));

    ASSERT_TRUE(receiver.DecryptBlocks(sealed.data(), length, sealed.data(), opened));
    EXPECT_EQ(0, std::memcmp(sealed.data(), data.data(), 40));
  }
}

TEST(DataBlockEncryptor, RemoveKeyClearsOnlyTheFlagAndReinstallReplacesTheKey) {
  DataBlockEncryptor encryptor;
  EXPECT_FALSE(encryptor.KeyInstalled());
  encryptor.InstallKey(LINK_KEY);
  EXPECT_TRUE(encryptor.KeyInstalled());
  const std::vector<unsigned char> data = Datagram(30, 6);
  std::vector<unsigned char> buffer(64);
  std::uint32_t length = 0, opened = 0;
  encryptor.EncryptBlocks(data.data(), 30, buffer.data(), length);
  encryptor.RemoveKey();
  EXPECT_FALSE(encryptor.KeyInstalled());
  std::vector<unsigned char> copy = buffer;
  EXPECT_TRUE(encryptor.DecryptBlocks(copy.data(), length, copy.data(), opened));

  const unsigned char otherKey[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  encryptor.InstallKey(otherKey);
  EXPECT_TRUE(encryptor.KeyInstalled());
  EXPECT_FALSE(encryptor.DecryptBlocks(buffer.data(), length, buffer.data(), opened));
}

TEST(DataBlockEncryptorDeathTest, SealingNothingRaisesTheAssertion) {
  DataBlockEncryptor encryptor;
  encryptor.InstallKey(LINK_KEY);
  unsigned char buffer[32] = {};
  std::uint32_t length = 0;
  EXPECT_DEATH(encryptor.EncryptBlocks(buffer, 0, buffer, length), "input && inputLength");
  EXPECT_DEATH(encryptor.EncryptBlocks(nullptr, 5, buffer, length), "input && inputLength");
}

}  // namespace
}  // namespace qv
