// RsaKeyPair: the key pair of the secured handshake's key exchange.
//
// Textbook RSA (no padding) over a 256-bit modulus made of two 128-bit primes p <= q. The
// accepting side generates or adopts a pair and sends its public values (exponent, modulus);
// the requesting side adopts those, encrypts a random block, and the accepting side decrypts
// it through the Chinese remainder theorem. On the wire every value is little-endian
// (BigUnsigned::FromBytes / ToBytes).
#pragma once

#include <cstdint>

#include "secure/BigUnsigned.h"

namespace qv {

class RsaKeyPair {
 public:
  // Two fresh probable primes from the process-wide generator, then AdoptFactors.
  void GenerateKeyPair();
  // The same with the primes' candidates drawn from the operating system's secure source
  // (SecureRandomBytes): the process-wide generator is seeded with 32 bits, so primes drawn
  // from it can be found again by trying every seed. Keys that guard links are made this
  // way. False, with nothing changed, when the secure source fails.
  bool GenerateSecretKeyPair();
  // The full pair from two primes in either order: p the smaller, n = p q, e the first odd
  // number from 65537 up (from 5 when phi is tiny) coprime to phi = (p-1)(q-1),
  // d = e^-1 mod phi, and the CRT values. False, with nothing changed, for factors that
  // cannot make a pair: equal, even or below 3, or without the needed inverses.
  bool AdoptFactors(const BigInt128& a, const BigInt128& b);
  // Someone else's public key: encryption only, FactorsKnown() false. False, with nothing
  // changed, for an even modulus or one below 3 (no RSA modulus is one).
  bool AdoptPublicKey(std::uint32_t exponent, const BigInt256& modulus);

  // cipher = message^e mod n (a message at or above n is taken modulo n). False when no
  // key has been generated or adopted.
  bool PublicEncrypt(const BigInt256& message, BigInt256& cipher) const;
  // message = cipher^d mod n through p and q. False without the factors.
  bool PrivateDecrypt(const BigInt256& cipher, BigInt256& message) const;

  bool FactorsKnown() const { return factorsKnown_; }
  std::uint32_t PublicExponent() const { return e_; }   // e (below 2^32)
  const BigInt256& Modulus() const { return n_; }       // n; zero before any key
  const BigInt256& PrivateExponent() const { return d_; }  // d; zero without the factors
  const BigInt128& PrimeP() const { return p_; }        // the smaller factor
  const BigInt128& PrimeQ() const { return q_; }        // the larger factor

 private:
  std::uint32_t e_ = 0;           // public exponent
  BigInt256 n_;                   // modulus p q
  BigInt256 d_;                   // private exponent
  BigInt128 p_, q_;               // factors, p <= q
  BigInt128 dModP1_, dModQ1_;     // d mod (p - 1), d mod (q - 1)
  BigInt128 qInverseModP_;        // q^-1 mod p, for the recombination
  MontgomeryModulus<8> nModulus_;  // reduction modulo n
  MontgomeryModulus<4> pModulus_, qModulus_;  // reduction modulo p and q
  bool factorsKnown_ = false;
};

}  // namespace qv
