/*
 * Writes RSA key pairs as short hexadecimal texts and reads such texts back. Both writers go
 * through one hex encoder; both readers limit the size, split the text into content lines, decode
 * hex of an exact length and then test the numbers themselves. A private text holds just the two
 * primes, so reading it derives the exponent and everything else again through AdoptFactors. Each
 * reader works on local objects and assigns the caller's object after its last check, so a refused
 * text leaves that object unchanged.
 */
#include "secure/KeyText.h"

#include <string.h>  // explicit_bzero

#include <sstream>
#include <vector>

#include "secure/ProbablePrime.h"

namespace qv {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr int MODULUS_MIN_BITS = 255;  // two 128-bit primes make at least this many

std::string Hex(const unsigned char* bytes, std::size_t length) {
  std::string text;
  text.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    text += HEX_DIGITS[bytes[i] >> 4];
    text += HEX_DIGITS[bytes[i] & 0x0F];
  }
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 * length hex digits into bytes.
bool FromHex(const std::string& text, unsigned char* bytes, std::size_t length) {
  // Checked first so that the indexing below stays in range. A bad digit can still stop the loop
  // after earlier bytes were written, so bytes is meaningful only when this returns true.
  if (text.size() != 2 * length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

// The lines of text that are neither empty nor comments, with surrounding blanks removed.
std::vector<std::string> ContentLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Counting the carriage return as a blank lets files with CRLF line ends read the same. A '#'
    // marks a comment only as the first non-blank character; later in a line it stays part of the
    // content.
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::size_t last = line.find_last_not_of(" \t\r");
    lines.push_back(line.substr(first, last - first + 1));
  }
  return lines;
}

bool Refuse(std::string* why, const char* reason) {
  if (why != nullptr) *why = reason;
  return false;
}

// "name <hex>" as one prime; false when the line is anything else.
bool ReadPrime(const std::string& line, char name, BigInt128& prime) {
  if (line.size() != 2 + PRIME_HEX_DIGITS || line[0] != name || line[1] != ' ') return false;
  unsigned char bytes[BigInt128::BYTES];
  const bool read = FromHex(line.substr(2), bytes, sizeof bytes);
  if (read) prime = BigInt128::FromBytes(bytes);
  explicit_bzero(bytes, sizeof bytes);
  return read;
}

}  // namespace

std::string PublicKeyHex(const RsaKeyPair& pair) {
  unsigned char bytes[PUBLIC_KEY_TEXT_BYTES];
  const std::uint32_t e = pair.PublicExponent();
  // Low byte first: exponent 65537 (0x00010001) becomes 01 00 01 00, which ParsePublicKey puts
  // together again.
  for (unsigned i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(e >> (8 * i));
  pair.Modulus().ToBytes(bytes + 4);
  return Hex(bytes, sizeof bytes);
}

std::string FormatPublicKey(const RsaKeyPair& pair, const std::string& comment) {
  return "# " + comment + "\n" + PublicKeyHex(pair) + "\n";
}

std::string FormatPrivateKey(const RsaKeyPair& pair, const std::string& comment) {
  unsigned char bytes[BigInt128::BYTES];
  std::string text = "# " + comment + "\n" + KEY_PAIR_TEXT_TAG + "\n";
  pair.PrimeP().ToBytes(bytes);
  text += "p " + Hex(bytes, sizeof bytes) + "\n";
  pair.PrimeQ().ToBytes(bytes);
  text += "q " + Hex(bytes, sizeof bytes) + "\n";
  explicit_bzero(bytes, sizeof bytes);
  return text;
}

bool ParsePrivateKey(const std::string& text, RsaKeyPair& pair, std::string* why) {
  if (text.size() > MAX_KEY_TEXT_BYTES) return Refuse(why, "too long for a key");
  const std::vector<std::string> lines = ContentLines(text);
  if (lines.empty() || lines[0] != KEY_PAIR_TEXT_TAG) return Refuse(why, "its first line is not quorvane-key-pair");
  BigInt128 p, q;
  // The count is tested before lines[1] and lines[2] are touched, and p must come before q.
  if (lines.size() != 3 || !ReadPrime(lines[1], 'p', p) || !ReadPrime(lines[2], 'q', q))
    return Refuse(why, "it needs the lines 'p' and 'q', each with 32 hex digits");
  // The cheap length test runs before the Miller-Rabin rounds.
  if (p.BitLength() != 128 || q.BitLength() != 128 || !IsProbablePrime(p, PRIME_SEARCH_ROUNDS) ||
      !IsProbablePrime(q, PRIME_SEARCH_ROUNDS))
    return Refuse(why, "p and q are not both 128-bit primes");
  RsaKeyPair adopted;
  // Refuses equal primes. The exponent is searched for again from p and q, so a change to that
  // search in AdoptFactors would give existing key files a different public key.
  if (!adopted.AdoptFactors(p, q)) return Refuse(why, "p and q make no key pair");
  // What the handshake will do with it: the public key encrypts, the private key decrypts.
  const BigInt256 probe = BigInt256::FromWord(0x51ED5EEDu);
  // The probe is far below the modulus, so decryption must return it exactly, not a remainder of
  // it.
  BigInt256 cipher, back;
  if (!adopted.PublicEncrypt(probe, cipher) || !adopted.PrivateDecrypt(cipher, back) || !(back == probe))
    return Refuse(why, "p and q make no working key pair");
  pair = adopted;
  return true;
}

bool ParsePublicKey(const std::string& text, PublicKey& key, std::string* why) {
  if (text.size() > MAX_KEY_TEXT_BYTES) return Refuse(why, "too long for a key");
  const std::vector<std::string> lines = ContentLines(text);
  unsigned char bytes[PUBLIC_KEY_TEXT_BYTES];
  if (lines.size() != 1 || !FromHex(lines[0], bytes, sizeof bytes))
    return Refuse(why, "a public key is one line of 72 hex digits");
  PublicKey read;
  read.exponent = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                  std::uint32_t{bytes[3]} << 24;
  read.modulus = BigInt256::FromBytes(bytes + 4);
  // An even exponent shares the factor 2 with phi and has no inverse; exponent 1 would leave the
  // message as it is.
  if (read.exponent < 3 || (read.exponent & 1u) == 0) return Refuse(why, "the exponent is not an odd number above 1");
  // Two factors of at least 2^127 multiply to at least 2^254, a 255-bit number.
  if (!read.modulus.IsOdd() || read.modulus.BitLength() < MODULUS_MIN_BITS)
    return Refuse(why, "the modulus is not an odd number of 255 or 256 bits");
  key = read;
  return true;
}

}  // namespace qv
