// AES-128 with 32-bit lookup tables: the portable engine, and the key expansion both
// engines share. The tables are computed at compile time from the field arithmetic, so no
// hand-copied constants can be wrong. A column is a 32-bit word with row 0 in its low byte.
#include <array>
#include <cstdint>
#include <cstring>

#include "secure/Aes128.h"

namespace qv {
namespace {

// Doubles x in the AES field. The bit shifted out of the byte is dropped by the cast and made up
// for by XORing 0x1B: 0x57 gives 0xAE, while 0x80 gives 0x1B.
constexpr std::uint8_t Times2(std::uint8_t x) {
  return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}

// Shift-and-add product, with XOR as the addition: each set bit of factor contributes x doubled
// that many times. Multiply(0x57, 3) is 0x57 ^ 0xAE = 0xF9.
constexpr std::uint8_t Multiply(std::uint8_t x, std::uint8_t factor) {
  std::uint8_t product = 0;
  for (; factor != 0; factor >>= 1, x = Times2(x))
    if (factor & 1) product ^= x;
  return product;
}

constexpr std::uint8_t Rotl8(std::uint8_t x, int shift) {
  return static_cast<std::uint8_t>((x << shift) | (x >> (8 - shift)));
}

// shift must be 1 to 31, since a shift of 0 would shift right by the full word width, which is
// undefined. BuildTables therefore treats row 0 separately.
constexpr std::uint32_t Rotl32(std::uint32_t x, int shift) {
  return (x << shift) | (x >> (32 - shift));
}

constexpr std::uint32_t Column(std::uint8_t row0, std::uint8_t row1, std::uint8_t row2, std::uint8_t row3) {
  return std::uint32_t{row0} | (std::uint32_t{row1} << 8) | (std::uint32_t{row2} << 16) |
         (std::uint32_t{row3} << 24);
}

struct Tables {
  std::array<std::uint8_t, 256> sbox{};
  std::array<std::uint8_t, 256> inverseSbox{};
  std::array<std::array<std::uint32_t, 256>, 4> encrypt{};  // SubBytes + MixColumns, per input row
  std::array<std::array<std::uint32_t, 256>, 4> decrypt{};  // InvSubBytes + InvMixColumns, per input row
};

constexpr Tables BuildTables() {
  Tables t;
  // Walk the multiplicative group with generator 3: p = 3^i while q = 3^-i, so q is the
  // inverse of p; the affine transform of q is the S-box entry of p.
  std::uint8_t p = 1;
  std::uint8_t q = 1;
  do {
    // Multiplying by 3 is x ^ 2x, so p runs through all 255 non-zero bytes before it returns to 1
    // and ends the loop.
    p = static_cast<std::uint8_t>(p ^ Times2(p));
    // The three shift steps and the conditional XOR together divide q by 3. From q = 1 they give
    // 0x03, 0x0F and 0xFF, then 0xF6, and 3 times 0xF6 is 1 again. The casts matter, because each
    // step must work on a value already cut to 8 bits.
    q = static_cast<std::uint8_t>(q ^ (q << 1));
    q = static_cast<std::uint8_t>(q ^ (q << 2));
    q = static_cast<std::uint8_t>(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    t.sbox[p] = static_cast<std::uint8_t>(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  // Zero has no inverse and the walk never reaches it; its entry is the affine transform of 0,
  // which leaves just the constant.
  t.sbox[0] = 0x63;
  // Needs the complete S-box, zero entry included, because it swaps index and value.
  for (int x = 0; x < 256; ++x) t.inverseSbox[t.sbox[x]] = static_cast<std::uint8_t>(x);

  for (int x = 0; x < 256; ++x) {
    const std::uint8_t s = t.sbox[x];
    const std::uint8_t v = t.inverseSbox[x];
    // What one row 0 byte adds to its output column: the first column of the MixColumns matrix
    // times s. For x = 0, s is 0x63 and e is 0xA56363C6.
    const std::uint32_t e = Column(Multiply(s, 2), s, s, Multiply(s, 3));
    const std::uint32_t d = Column(Multiply(v, 14), Multiply(v, 9), Multiply(v, 13), Multiply(v, 11));
    for (int row = 0; row < 4; ++row) {
      // Each matrix column is the previous one moved down a row, so the other three tables are
      // byte rotations of the first. Row 1 for x = 0 is 0x6363C6A5.
      t.encrypt[row][x] = row == 0 ? e : Rotl32(e, 8 * row);
      t.decrypt[row][x] = row == 0 ? d : Rotl32(d, 8 * row);
    }
  }
  return t;
}

constexpr Tables TABLES = BuildTables();
constexpr const auto& SBOX = TABLES.sbox;
constexpr const auto& INV_SBOX = TABLES.inverseSbox;
constexpr const auto& TE0 = TABLES.encrypt[0];
constexpr const auto& TE1 = TABLES.encrypt[1];
constexpr const auto& TE2 = TABLES.encrypt[2];
constexpr const auto& TE3 = TABLES.encrypt[3];
constexpr const auto& TD0 = TABLES.decrypt[0];
constexpr const auto& TD1 = TABLES.decrypt[1];
constexpr const auto& TD2 = TABLES.decrypt[2];
constexpr const auto& TD3 = TABLES.decrypt[3];

static_assert(SBOX[0x00] == 0x63 && SBOX[0x53] == 0xED && SBOX[0xFF] == 0x16, "FIPS-197 S-box");

// Assembling the word byte by byte keeps row 0 in the low byte on any host byte order and puts no
// alignment demand on p.
inline std::uint32_t Load32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline void Store32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The cipher state as four columns: w[0] holds bytes 0 to 3 of the block, w[3] bytes 12 to 15.
struct Block {
  std::uint32_t w[4];
};

inline Block LoadBlock(const unsigned char* p) {
  return Block{{Load32(p), Load32(p + 4), Load32(p + 8), Load32(p + 12)}};
}

inline void StoreBlock(unsigned char* p, const Block& b) {
  for (int i = 0; i < 4; ++i) Store32(p + 4 * i, b.w[i]);
}

inline Block Xor(const Block& a, const Block& b) {
  return Block{{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
}

// Round keys as words, loaded once per datagram.
struct Schedule {
  // k[4 * r + c] is column c of the r-th round key in the order used, whichever of the two
  // schedules was loaded.
  std::uint32_t k[44];
  explicit Schedule(const unsigned char* bytes) {
    for (int i = 0; i < 44; ++i) k[i] = Load32(bytes + 4 * i);
  }
};

inline std::uint32_t B0(std::uint32_t x) { return x & 0xFF; }
inline std::uint32_t B1(std::uint32_t x) { return (x >> 8) & 0xFF; }
inline std::uint32_t B2(std::uint32_t x) { return (x >> 16) & 0xFF; }
inline std::uint32_t B3(std::uint32_t x) { return x >> 24; }

// The first key is XORed in, nine table rounds follow, and a last round without MixColumns
// finishes the block.
Block EncryptBlock(const Schedule& ks, Block in) {
  const std::uint32_t* rk = ks.k;
  std::uint32_t s0 = in.w[0] ^ rk[0], s1 = in.w[1] ^ rk[1], s2 = in.w[2] ^ rk[2], s3 = in.w[3] ^ rk[3];
  for (int round = 1; round < 10; ++round) {
    rk += 4;
    // ShiftRows is done by the choice of source words: output column 0 takes row 1 from column 1,
    // row 2 from column 2 and row 3 from column 3, wrapping round for later columns.
    const std::uint32_t t0 = TE0[B0(s0)] ^ TE1[B1(s1)] ^ TE2[B2(s2)] ^ TE3[B3(s3)] ^ rk[0];
    const std::uint32_t t1 = TE0[B0(s1)] ^ TE1[B1(s2)] ^ TE2[B2(s3)] ^ TE3[B3(s0)] ^ rk[1];
    const std::uint32_t t2 = TE0[B0(s2)] ^ TE1[B1(s3)] ^ TE2[B2(s0)] ^ TE3[B3(s1)] ^ rk[2];
    const std::uint32_t t3 = TE0[B0(s3)] ^ TE1[B1(s0)] ^ TE2[B2(s1)] ^ TE3[B3(s2)] ^ rk[3];
    // The state is replaced only now, because all four new columns read the old s0 to s3.
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  // Uses the bare S-box, since the TE tables would mix the columns as well.
  auto last = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return Column(SBOX[B0(a)], SBOX[B1(b)], SBOX[B2(c)], SBOX[B3(d)]);
  };
  return Block{{last(s0, s1, s2, s3) ^ rk[0], last(s1, s2, s3, s0) ^ rk[1],
                last(s2, s3, s0, s1) ^ rk[2], last(s3, s0, s1, s2) ^ rk[3]}};
}

// Same shape as EncryptBlock, but it needs the decryption schedule: the TD tables apply
// InvMixColumns before the key is XORed in, so the middle round keys must have gone through it
// too.
Block DecryptBlock(const Schedule& ks, Block in) {
  const std::uint32_t* rk = ks.k;
  std::uint32_t s0 = in.w[0] ^ rk[0], s1 = in.w[1] ^ rk[1], s2 = in.w[2] ^ rk[2], s3 = in.w[3] ^ rk[3];
  for (int round = 1; round < 10; ++round) {
    rk += 4;
    // Rows shift the other way here, so column 0 takes row 1 from column 3 and row 3 from column
    // 1.
    const std::uint32_t t0 = TD0[B0(s0)] ^ TD1[B1(s3)] ^ TD2[B2(s2)] ^ TD3[B3(s1)] ^ rk[0];
    const std::uint32_t t1 = TD0[B0(s1)] ^ TD1[B1(s0)] ^ TD2[B2(s3)] ^ TD3[B3(s2)] ^ rk[1];
    const std::uint32_t t2 = TD0[B0(s2)] ^ TD1[B1(s1)] ^ TD2[B2(s0)] ^ TD3[B3(s3)] ^ rk[2];
    const std::uint32_t t3 = TD0[B0(s3)] ^ TD1[B1(s2)] ^ TD2[B2(s1)] ^ TD3[B3(s0)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  auto last = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return Column(INV_SBOX[B0(a)], INV_SBOX[B1(b)], INV_SBOX[B2(c)], INV_SBOX[B3(d)]);
  };
  return Block{{last(s0, s3, s2, s1) ^ rk[0], last(s1, s0, s3, s2) ^ rk[1],
                last(s2, s1, s0, s3) ^ rk[2], last(s3, s2, s1, s0) ^ rk[3]}};
}

std::uint32_t SubWord(std::uint32_t w) {
  return Column(SBOX[B0(w)], SBOX[B1(w)], SBOX[B2(w)], SBOX[B3(w)]);
}

std::uint32_t InvMixColumn(std::uint32_t w) {
  // The decryption tables fold in InvSubBytes; undo it by passing each byte through the S-box.
  return TD0[SBOX[B0(w)]] ^ TD1[SBOX[B1(w)]] ^ TD2[SBOX[B2(w)]] ^ TD3[SBOX[B3(w)]];
}

}  // namespace

void Aes128ExpandKey(const unsigned char* key, unsigned char* encryptionKeys,
                     unsigned char* decryptionKeys) {
  std::uint32_t w[44];
  for (int i = 0; i < 4; ++i) w[i] = Load32(key + 4 * i);
  std::uint8_t rcon = 0x01;
  for (int i = 4; i < 44; ++i) {
    std::uint32_t temp = w[i - 1];
    if (i % 4 == 0) {
      // RotWord moves row 1 to row 0: a right rotation of our little-endian column word.
      temp = SubWord(Rotl32(temp, 24)) ^ rcon;
      // The constant doubles every fourth word, ten uses in all: 0x01 up to 0x80, then 0x1B and
      // 0x36 through the field reduction. XORed as a plain number, it touches row 0 only.
      rcon = Times2(rcon);
    }
    w[i] = w[i - 4] ^ temp;
  }
  for (int i = 0; i < 44; ++i) Store32(encryptionKeys + 4 * i, w[i]);

  for (int round = 0; round <= 10; ++round) {
    // Key order is reversed: decryption round 3 takes words 28 to 31, which are round key 7, and
    // stores them from byte 48.
    const int source = 10 - round;
    for (int c = 0; c < 4; ++c) {
      std::uint32_t word = w[4 * source + c];
      // The outer two keys stay as they are, because no InvMixColumns step lies between them and
      // the ends of the cipher.
      if (round != 0 && round != 10) word = InvMixColumn(word);
      Store32(decryptionKeys + 16 * round + 4 * c, word);
    }
  }
  std::memset(w, 0, sizeof w);
}

void Aes128SealChainTable(const unsigned char* encryptionKeys, unsigned char* data,
                          std::uint32_t length) {
  const Schedule ks(encryptionKeys);
  const Block c0 = EncryptBlock(ks, LoadBlock(data));
  StoreBlock(data, c0);
  Block next = c0;  // the block after the last one chains to C0
  // Runs from the last block down to block 1. For 48 bytes, offset 32 chains to C0 and offset 16
  // to the new block at 32; for 16 bytes the loop does not run. Stopping at 16 also keeps the
  // unsigned offset from wrapping.
  for (std::uint32_t offset = length - 16; offset >= 16; offset -= 16) {
    next = EncryptBlock(ks, Xor(LoadBlock(data + offset), next));
    StoreBlock(data + offset, next);
  }
}

void Aes128OpenChainTable(const unsigned char* decryptionKeys, const unsigned char* input,
                          unsigned char* output, std::uint32_t length) {
  const Schedule ks(decryptionKeys);
  const Block c0 = LoadBlock(input);  // kept: the last block chains to it and output may be input
  // Going upwards matters when output is input: block k needs the ciphertext of block k + 1, which
  // has not been overwritten yet.
  for (std::uint32_t offset = 16; offset < length; offset += 16) {
    const Block chained = offset + 16 < length ? LoadBlock(input + offset + 16) : c0;
    StoreBlock(output + offset, Xor(DecryptBlock(ks, LoadBlock(input + offset)), chained));
  }
  // Block 0 was enciphered without chaining, so nothing is XORed into its result.
  StoreBlock(output, DecryptBlock(ks, c0));
}

}  // namespace qv
