// Text forms of keys: what the update server writes and reads back, what an updater pins,
// and the texts that are refused with a reason.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "secure/KeyText.h"
#include "secure/ProbablePrime.h"

namespace qv {
namespace {

// Checks that RSA keys survive a trip through text and that malformed texts are refused. The tests
// share one key pair, generated on the first call to Pair() and kept, so texts made by separate
// calls describe the same key. The first test formats that pair, parses the result and compares
// numbers. The other two damage valid text in one way per case, and expect a false return, a
// reason and an output object left without a key.
const RsaKeyPair& Pair() {
  static const RsaKeyPair pair = [] {
    RsaKeyPair made;
    made.GenerateSecretKeyPair();
    return made;
  }();
  return pair;
}

// The content line of a private key holding the given prime, named name.
std::string PrimeLine(char name, const BigInt128& prime) {
  unsigned char bytes[BigInt128::BYTES];
  prime.ToBytes(bytes);
  std::string line = std::string(1, name) + " ";
  for (unsigned char b : bytes) {
    const char digits[] = "0123456789abcdef";
    // High nibble first within a byte, while the bytes keep the order ToBytes gives, least
    // significant first: a lowest byte of 0x2d makes the line start with "2d".
    line += digits[b >> 4];
    line += digits[b & 15];
  }
  return line;
}

TEST(KeyText, PrivateAndPublicKeysReadBackAsWritten) {
  const std::string privateText = FormatPrivateKey(Pair(), "test key");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(privateText.rfind("# test key\nquorvane-key-pair\np ", 0), 0u) << privateText;
  RsaKeyPair read;
  std::string why;
  ASSERT_TRUE(ParsePrivateKey(privateText, read, &why)) << why;
  EXPECT_TRUE(read.Modulus() == Pair().Modulus());
  EXPECT_TRUE(read.PrimeP() == Pair().PrimeP());
  EXPECT_TRUE(read.FactorsKnown());

  const std::string publicText = FormatPublicKey(Pair(), "pin me");
  PublicKey key;
  ASSERT_TRUE(ParsePublicKey(publicText, key, &why)) << why;
  EXPECT_EQ(key.exponent, Pair().PublicExponent());
  EXPECT_TRUE(key.modulus == Pair().Modulus());
  // The hex alone (what a build setting may hold) is a public key too, and it is the key
  // bytes of an offer: exponent then modulus, little-endian.
  const std::string hex = PublicKeyHex(Pair());
  // 72 digits: 4 exponent bytes and 32 modulus bytes, two digits each.
  ASSERT_EQ(hex.size(), PUBLIC_KEY_HEX_DIGITS);
  ASSERT_TRUE(ParsePublicKey(hex, key, &why)) << why;
  // 65537 is 0x00010001, so its bytes from the lowest up are 01 00 01 00.
  EXPECT_EQ(hex.substr(0, 8), "01000100") << "65537";
  unsigned char modulus[BigInt256::BYTES];
  Pair().Modulus().ToBytes(modulus);
  char first[3];
  std::snprintf(first, sizeof first, "%02x", modulus[0]);
  EXPECT_EQ(hex.substr(8, 2), first);

  // Blank lines, comments, CR LF line ends and upper-case digits are all fine.
  std::string upper = hex;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ParsePublicKey("\r\n# a comment\r\n   " + upper + "  \r\n\n", key, &why)) << why;
}

TEST(KeyText, PrivateKeysThatAreRefused) {
  const std::string p = PrimeLine('p', Pair().PrimeP());
  const std::string q = PrimeLine('q', Pair().PrimeQ());
  BigInt128 composite = Pair().PrimeP();
  // A carry out of word 0 is dropped, so the upper words, and with them bit 127, stay as they
  // were.
  composite.word[0] += 2;  // odd, 128 bits, and (almost surely) not prime
  while (IsProbablePrime(composite, 5)) composite.word[0] += 2;
  // 65537 is itself prime, so this case fails on size and not on primality.
  const BigInt128 small = BigInt128::FromWord(65537);
  struct Case {
    const char* name;
    std::string text;
  };
  // The overlong text adds only a comment line to a valid key, leaving length as its one fault.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"no tag", p + "\n" + q + "\n"},
      {"another tag", "quorvane-key\n" + p + "\n" + q + "\n"},
      {"q missing", "quorvane-key-pair\n" + p + "\n"},
      {"q twice", "quorvane-key-pair\n" + q + "\n" + q + "\n"},
      {"an extra line", "quorvane-key-pair\n" + p + "\n" + q + "\nr 00\n"},
      {"a digit short", "quorvane-key-pair\n" + p.substr(0, p.size() - 1) + "\n" + q + "\n"},
      {"not hex", "quorvane-key-pair\n" + p.substr(0, p.size() - 1) + "g\n" + q + "\n"},
      {"composite p", "quorvane-key-pair\n" + PrimeLine('p', composite) + "\n" + q + "\n"},
      {"a small prime", "quorvane-key-pair\n" + PrimeLine('p', small) + "\n" + q + "\n"},
      {"p equal to q", "quorvane-key-pair\n" + PrimeLine('p', Pair().PrimeQ()) + "\n" + q + "\n"},
      {"a public key", FormatPublicKey(Pair(), "not private")},
      {"too long", "quorvane-key-pair\n" + p + "\n" + q + "\n#" + std::string(MAX_KEY_TEXT_BYTES, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    // A fresh pair per case, so factors known afterwards could only come from the refused text.
    RsaKeyPair read;
    std::string why;
    EXPECT_FALSE(ParsePrivateKey(c.text, read, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
    EXPECT_FALSE(read.FactorsKnown()) << c.name << ": nothing taken";
  }
}

TEST(KeyText, PublicKeysThatAreRefused) {
  const std::string hex = PublicKeyHex(Pair());
  // index counts key bytes: 0 to 3 are the exponent, 4 to 35 the modulus from its lowest byte.
  // Clearing byte 4 makes the modulus even; clearing byte 35 leaves at most 31 bytes, or 248 bits.
  auto withByte = [&](std::size_t index, const char* digits) {
    std::string changed = hex;
    changed.replace(2 * index, 2, digits);
    return changed;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // The exponent "02000100" reads as 0x00010002, or 65538.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"a digit short", hex.substr(1)},
      {"a digit long", hex + "0"},
      {"not hex", hex.substr(0, 71) + "z"},
      {"two key lines", hex + "\n" + hex},
      {"exponent 1", "01000000" + hex.substr(8)},
      {"even exponent", "02000100" + hex.substr(8)},
      {"even modulus", withByte(4, "00")},
      {"modulus of 248 bits", withByte(35, "00")},
      {"a private key", FormatPrivateKey(Pair(), "not public")},
  };
  for (const Case& c : cases) {
    PublicKey key;
    std::string why;
    EXPECT_FALSE(ParsePublicKey(c.text, key, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
    EXPECT_EQ(key.exponent, 0u) << c.name << ": nothing taken";
  }
}

}  // namespace
}  // namespace qv
