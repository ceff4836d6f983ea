// KeyText: the text forms of a key pair, for the files an update server keeps its key in
// and for the public key an updater pins.
//
// Every number is written as its little-endian bytes in lower-case hexadecimal, the order
// the handshake's offer carries them, so a public key text is the offer's 36 key bytes.
//
// Private key (the server's key file); lines starting with '#' are comments:
//   quorvane-key-pair
//   p <32 hex digits>
//   q <32 hex digits>
// Public key: comment lines and one line of 72 hex digits, the exponent (4 bytes) then the
// modulus (32 bytes).
#pragma once

#include <cstdint>
#include <string>

#include "secure/RsaKeyPair.h"

namespace qv {

constexpr std::uint32_t PUBLIC_KEY_TEXT_BYTES = 4 + BigInt256::BYTES;           // exponent and modulus
constexpr std::uint32_t PUBLIC_KEY_HEX_DIGITS = 2 * PUBLIC_KEY_TEXT_BYTES;      // 72
constexpr std::uint32_t PRIME_HEX_DIGITS = 2 * BigInt128::BYTES;                // 32
constexpr std::size_t MAX_KEY_TEXT_BYTES = 4096;  // longer texts are no key of ours
constexpr const char* KEY_PAIR_TEXT_TAG = "quorvane-key-pair";  // first line of a private key

// A public key as a requester compares it with an offer.
struct PublicKey {
  std::uint32_t exponent = 0;  // e
  BigInt256 modulus;           // n
};

// The private key text of pair (which must hold its factors), with a comment line first.
std::string FormatPrivateKey(const RsaKeyPair& pair, const std::string& comment);
// The public key text of pair: a comment line, then the 72 hex digits.
std::string FormatPublicKey(const RsaKeyPair& pair, const std::string& comment);
// The 72 hex digits alone.
std::string PublicKeyHex(const RsaKeyPair& pair);

// Reads a private key text into pair: both primes must be 128-bit probable primes that make
// a pair that decrypts what its public key encrypts. False with a short reason otherwise.
bool ParsePrivateKey(const std::string& text, RsaKeyPair& pair, std::string* why);
// Reads a public key text (comments allowed, or the 72 hex digits alone): the exponent must
// be odd and above 1, the modulus odd and of 255 or 256 bits. False with a short reason.
bool ParsePublicKey(const std::string& text, PublicKey& key, std::string* why);

}  // namespace qv
