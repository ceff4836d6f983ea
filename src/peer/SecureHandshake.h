// SecureHandshake: the pieces of the secured handshake that need no connection: cookies
// and their secrets, the offer and the answer as bytes, and the link key both sides derive.
//
// The accepting side offers its public key with a cookie (the SHA-1 of the requester's
// address and port and a secret); the requesting side answers with the cookie and a
// 20-byte random number encrypted under that key; both take the link key as the first 16
// random bytes xor the first 16 cookie bytes. A cookie stays acceptable while it was made
// with the current or the previous secret, so at least COOKIE_SECRET_LIFETIME_MS.
//
// Every secret here (the random number, the cookie secrets) comes from the operating
// system's secure source: the process-wide generator is seeded with 32 bits, and a
// listener who saw a cookie and the sealed traffic could otherwise try every seed.
#pragma once

#include <cstdint>

#include "peer/PeerConstants.h"
#include "platform/Clock.h"
#include "secure/RsaKeyPair.h"
#include "serialize/SystemAddress.h"

namespace qv {

// The cookie secrets of an accepting peer.
class HandshakeCookies {
 public:
  HandshakeCookies() = default;
  ~HandshakeCookies();  // wipes the secrets
  HandshakeCookies(const HandshakeCookies&) = delete;
  HandshakeCookies& operator=(const HandshakeCookies&) = delete;

  // The current secret becomes the previous one, a fresh one is drawn and lasts until now +
  // COOKIE_SECRET_LIFETIME_MS. False, with nothing changed, when the secure source fails.
  bool Renew(TimeMs now);
  // Renews when the current secret expired before now (or there is none yet). False when
  // there is no usable current secret afterwards.
  bool RenewIfExpired(TimeMs now);
  // The cookie for address made with the current secret; false when there is none yet.
  bool Make(SystemAddress address, unsigned char cookie[SECURE_COOKIE_BYTES]) const;
  // True when cookie is the one for address made with the current or the previous secret.
  // A secret never drawn matches nothing.
  bool Accepts(SystemAddress address, const unsigned char* cookie) const;
  void Clear();  // forgets and wipes both secrets

 private:
  unsigned char cookieSecret[COOKIE_SECRET_BYTES] = {};          // the current secret
  unsigned char previousCookieSecret[COOKIE_SECRET_BYTES] = {};  // the one before it
  TimeMs cookieSecretExpiry = 0;                                 // when the current one ends
  std::uint32_t secretsDrawn = 0;  // 0: none; 1: only the current one; 2: both are real
};

// The cookie of address under secret: SHA-1 of the 4 address bytes, the 2 port bytes (least
// significant first) and the secret.
void MakeCookie(SystemAddress address, const unsigned char secret[COOKIE_SECRET_BYTES],
                unsigned char cookie[SECURE_COOKIE_BYTES]);

// Link key byte i = random byte i xor cookie byte i.
void DeriveLinkKey(const unsigned char* random, const unsigned char* cookie, unsigned char key[LINK_KEY_BYTES]);

// The offer: MSG_SECURE_OFFER, the cookie, the exponent (4 bytes) and modulus (32 bytes) of pair.
void WriteSecureOffer(const unsigned char cookie[SECURE_COOKIE_BYTES], const RsaKeyPair& pair,
                      unsigned char offer[SECURE_OFFER_BYTES]);

// True when the offer (SECURE_OFFER_BYTES) carries exactly this exponent and 32-byte modulus.
bool OfferCarriesKey(const unsigned char* offer, std::uint32_t exponent, const unsigned char* modulus);

// The requester's answer to an offer of SECURE_OFFER_BYTES: the echoed cookie and random
// (SECURE_RANDOM_BYTES, at the start of an otherwise zero block) encrypted under the offered
// key; key receives the link key. False, with nothing written, when the offered key cannot
// encrypt (an even modulus or one below 3).
bool AnswerSecureOffer(const unsigned char* offer, const unsigned char* random,
                       unsigned char answer[SECURE_ANSWER_BYTES], unsigned char key[LINK_KEY_BYTES]);

// Why the accepting side did not take an answer.
enum class AnswerRefusal : std::uint8_t {
  NONE,         // taken: key holds the link key
  BAD_LENGTH,   // not SECURE_ANSWER_BYTES or not MSG_SECURE_ANSWER
  BAD_COOKIE,   // the cookie is from neither secret, or for another address
  NO_PRIVATE_KEY,  // this side holds no factors and cannot decrypt
  BAD_BLOCK,    // the decrypted block is not a 20-byte number: not made with our key
};

// Opens an answer of length bytes from address: the cookie must be one cookies accepts; the
// block, decrypted with pair, must hold a number below 2^160 (the requester's random). key
// receives the link key when the answer is taken.
AnswerRefusal OpenSecureAnswer(const unsigned char* answer, std::uint32_t length, SystemAddress address,
                               const HandshakeCookies& cookies, const RsaKeyPair& pair,
                               unsigned char key[LINK_KEY_BYTES]);

}  // namespace qv
