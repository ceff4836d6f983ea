#include "secure/DataBlockEncryptor.h"

#include <string.h>  // explicit_bzero

#include <cstring>

#include "platform/Assert.h"
#include "platform/Random.h"
#include "secure/Aes128.h"

namespace qv {
namespace {

// The eexec constants of the Type 1 font format.
constexpr std::uint32_t EEXEC_START = 55665;
constexpr std::uint32_t EEXEC_C1 = 52845;
constexpr std::uint32_t EEXEC_C2 = 22719;

// The checksum's speed is bounded by the chain that links one byte to the next. It is
// computed on x = c + r + C2 / C1 (C1 is odd, so it has an inverse modulo 2^16), the value
// before the multiplication, so that r = x * C1 and each step on the chain is: multiply,
// take the high byte, xor the data byte, add. (c + r) * C1 + C2 = (c + r + C2 / C1) * C1.
constexpr std::uint32_t InverseModulo65536(std::uint32_t odd) {
  std::uint32_t x = odd;  // Newton's iteration; each step doubles the correct low bits
  for (int i = 0; i < 4; ++i) x *= 2 - odd * x;
  return x & 0xFFFF;
}
constexpr std::uint32_t EEXEC_C2_OVER_C1 = (EEXEC_C2 * InverseModulo65536(EEXEC_C1)) & 0xFFFF;
constexpr std::uint32_t EEXEC_START_X = (EEXEC_START * InverseModulo65536(EEXEC_C1)) & 0xFFFF;
static_assert(((EEXEC_C2_OVER_C1 * EEXEC_C1) & 0xFFFF) == EEXEC_C2);
static_assert(((EEXEC_START_X * EEXEC_C1) & 0xFFFF) == EEXEC_START);

inline void WipeSchedule(unsigned char* keys) { explicit_bzero(keys, AES128_SCHEDULE_BYTES); }

}  // namespace

std::uint32_t EexecChecksum(const unsigned char* data, std::uint32_t length) {
  // Bits above 16 of x and r are never cleared: only bits 8..15 of r are read, and the
  // low 16 bits of a product depend only on the low 16 bits of its factors.
  std::uint32_t x = EEXEC_START_X;
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint32_t r = x * EEXEC_C1;
    std::uint32_t rPlus = r + EEXEC_C2_OVER_C1;
#if defined(__GNUC__)
    // Keeps the compiler from folding this addition into the one on the chain below.
    asm("" : "+r"(rPlus));
#endif
    const std::uint32_t c = data[i] ^ ((r >> 8) & 0xFF);
    sum += c;
    x = c + rPlus;
  }
  return sum;
}

bool HardwareAesAvailable() {
  static const bool available = CpuHasAesInstructions();
  return available;
}

DataBlockEncryptor::DataBlockEncryptor()
    : engine_(HardwareAesAvailable() ? AES_ENGINE_HARDWARE : AES_ENGINE_TABLE) {
  std::memset(encryptionKeys_, 0, sizeof encryptionKeys_);
  std::memset(decryptionKeys_, 0, sizeof decryptionKeys_);
}

DataBlockEncryptor::~DataBlockEncryptor() {
  WipeSchedule(encryptionKeys_);
  WipeSchedule(decryptionKeys_);
}

void DataBlockEncryptor::InstallKey(const unsigned char* key) {
  QV_ASSERT(key);
  // The key is taken as a zero-terminated text: both ends do this, so they agree.
  unsigned char textKey[DATA_BLOCK_KEY_BYTES] = {};
  for (std::uint32_t i = 0; i < DATA_BLOCK_KEY_BYTES && key[i] != 0; ++i) textKey[i] = key[i];
  Aes128ExpandKey(textKey, encryptionKeys_, decryptionKeys_);
  explicit_bzero(textKey, sizeof textKey);
  keyInstalled_ = true;
}

void DataBlockEncryptor::RemoveKey() { keyInstalled_ = false; }

bool DataBlockEncryptor::SelectEngine(AesEngine engine) {
  if (engine == AES_ENGINE_AUTO) engine = HardwareAesAvailable() ? AES_ENGINE_HARDWARE : AES_ENGINE_TABLE;
  if (engine == AES_ENGINE_HARDWARE && !HardwareAesAvailable()) return false;
  engine_ = engine;
  return true;
}

void DataBlockEncryptor::EncryptBlocks(const unsigned char* input, std::uint32_t inputLength,
                                       unsigned char* output, std::uint32_t& outputLength) {
  QV_ASSERT(input && inputLength);
  QV_ASSERT(output && inputLength <= UINT32_MAX - DATA_BLOCK_MAX_GROWTH);
  const auto randomByte = static_cast<unsigned char>(NextRandom());
  const auto randomNibble = static_cast<unsigned char>((NextRandom() & 0x0F) << 4);
  const std::uint32_t padding = 15 - (inputLength + 5) % 16;
  const std::uint32_t length = inputLength + DATA_BLOCK_HEADER_BYTES + padding;

  std::memmove(output + DATA_BLOCK_HEADER_BYTES + padding, input, inputLength);
  output[4] = randomByte;
  output[5] = static_cast<unsigned char>(randomNibble | padding);
  for (std::uint32_t i = 0; i < padding; ++i)
    output[DATA_BLOCK_HEADER_BYTES + i] = static_cast<unsigned char>(NextRandom());

  const std::uint32_t checksum = EexecChecksum(output + 4, length - 4);
  output[0] = static_cast<unsigned char>(checksum);
  output[1] = static_cast<unsigned char>(checksum >> 8);
  output[2] = static_cast<unsigned char>(checksum >> 16);
  output[3] = static_cast<unsigned char>(checksum >> 24);

  if (engine_ == AES_ENGINE_HARDWARE)
    Aes128SealChainHardware(encryptionKeys_, output, length);
  else
    Aes128SealChainTable(encryptionKeys_, output, length);
  outputLength = length;
}

bool DataBlockEncryptor::DecryptBlocks(const unsigned char* input, std::uint32_t inputLength,
                                       unsigned char* output, std::uint32_t& outputLength) {
  if (input == nullptr || inputLength < DATA_BLOCK_SIZE || inputLength % DATA_BLOCK_SIZE != 0)
    return false;
  QV_ASSERT(output);
  if (engine_ == AES_ENGINE_HARDWARE)
    Aes128OpenChainHardware(decryptionKeys_, input, output, inputLength);
  else
    Aes128OpenChainTable(decryptionKeys_, input, output, inputLength);

  const std::uint32_t padding = output[5] & 0x0F;
  if (DATA_BLOCK_HEADER_BYTES + padding > inputLength) return false;
  const std::uint32_t stored = std::uint32_t{output[0]} | (std::uint32_t{output[1]} << 8) |
                               (std::uint32_t{output[2]} << 16) | (std::uint32_t{output[3]} << 24);
  if (EexecChecksum(output + 4, inputLength - 4) != stored) return false;

  const std::uint32_t length = inputLength - DATA_BLOCK_HEADER_BYTES - padding;
  std::memmove(output, output + DATA_BLOCK_HEADER_BYTES + padding, length);
  outputLength = length;
  return true;
}

}  // namespace qv
