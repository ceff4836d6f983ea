/*
 * Turns one secret exchange into a link key without storing anything per requester: a cookie is
 * recomputed from the address whenever it has to be checked. On the accepting side a secret must
 * be drawn with RenewIfExpired before Make can supply the cookie for WriteSecureOffer. The
 * requester can compare the offer with a known key through OfferCarriesKey, then builds its reply
 * with AnswerSecureOffer. OpenSecureAnswer checks that reply against the same HandshakeCookies and
 * needs the key pair that was offered. Both ends finish in DeriveLinkKey, fed with the same random
 * number and cookie.
 */
#include "peer/SecureHandshake.h"

#include <string.h>  // explicit_bzero

#include <cstring>

#include "peer/MessageIdentifiers.h"
#include "platform/Random.h"
#include "secure/CSHA1.h"
#include "secure/DataBlockEncryptor.h"

namespace qv {

static_assert(SECURE_COOKIE_BYTES == SHA1_DIGEST_BYTES);
// ToBytes and FromBytes are given no length, so the wire fields must be exactly as wide as a
// BigInt256.
static_assert(SECURE_KEY_BLOCK_BYTES == BigInt256::BYTES && PUBLIC_MODULUS_BYTES == BigInt256::BYTES);
static_assert(LINK_KEY_BYTES == DATA_BLOCK_KEY_BYTES);
// DeriveLinkKey reads LINK_KEY_BYTES from both inputs, so neither may be shorter than the key.
static_assert(LINK_KEY_BYTES <= SECURE_RANDOM_BYTES && LINK_KEY_BYTES <= SECURE_COOKIE_BYTES);

namespace {

// Offsets of the fields of the offer and the answer.
constexpr std::uint32_t COOKIE_AT = ID_BYTES;
constexpr std::uint32_t EXPONENT_AT = COOKIE_AT + SECURE_COOKIE_BYTES;
constexpr std::uint32_t MODULUS_AT = EXPONENT_AT + PUBLIC_EXPONENT_BYTES;
// Equals EXPONENT_AT (1 + 20 = 21), but in the answer, where the encrypted block directly follows
// the cookie.
constexpr std::uint32_t BLOCK_AT = COOKIE_AT + SECURE_COOKIE_BYTES;
static_assert(MODULUS_AT + PUBLIC_MODULUS_BYTES == SECURE_OFFER_BYTES);
static_assert(BLOCK_AT + SECURE_KEY_BLOCK_BYTES == SECURE_ANSWER_BYTES);

// True when a and b hold the same length bytes, in time that does not depend on where they differ.
bool SameBytes(const unsigned char* a, const unsigned char* b, std::uint32_t length) {
  unsigned char difference = 0;
  // Differences are gathered over the full length; an early exit would reveal through timing how
  // many leading bytes matched.
  for (std::uint32_t i = 0; i < length; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// True when a wrapping millisecond time b lies strictly after a.
bool After(TimeMs b, TimeMs a) { return static_cast<std::int32_t>(b - a) > 0; }

}  // namespace

// ---- cookies ----

HandshakeCookies::~HandshakeCookies() { Clear(); }

bool HandshakeCookies::Renew(TimeMs now) {
  unsigned char fresh[COOKIE_SECRET_BYTES];
  // Drawn into a local buffer first, so a failed draw leaves both secrets and the expiry as they
  // were.
  if (!SecureRandomBytes(fresh, sizeof fresh)) return false;
  std::memcpy(previousCookieSecret, cookieSecret, COOKIE_SECRET_BYTES);
  std::memcpy(cookieSecret, fresh, COOKIE_SECRET_BYTES);
  explicit_bzero(fresh, sizeof fresh);
  cookieSecretExpiry = now + COOKIE_SECRET_LIFETIME_MS;
  // Stops at 2, since only two secrets are ever held.
  if (secretsDrawn < 2) ++secretsDrawn;
  return true;
}

bool HandshakeCookies::RenewIfExpired(TimeMs now) {
  // The result of Renew is ignored on purpose of the return below: if the draw fails, an expired
  // secret stays in use and the next call tries again. At exactly the expiry time nothing is
  // renewed yet.
  if (secretsDrawn == 0 || After(now, cookieSecretExpiry)) Renew(now);
  return secretsDrawn > 0;
}

bool HandshakeCookies::Make(SystemAddress address, unsigned char cookie[SECURE_COOKIE_BYTES]) const {
  if (secretsDrawn == 0) return false;
  MakeCookie(address, cookieSecret, cookie);
  return true;
}

// With a secret drawn at 0 and replaced at 10001, a cookie made at 9000 fails the first comparison
// at 15000 but passes the second.
bool HandshakeCookies::Accepts(SystemAddress address, const unsigned char* cookie) const {
  unsigned char expected[SECURE_COOKIE_BYTES];
  bool accepted = false;
  if (secretsDrawn >= 1) {
    MakeCookie(address, cookieSecret, expected);
    accepted = SameBytes(expected, cookie, SECURE_COOKIE_BYTES);
  }
  // After a single draw the previous slot holds no drawn secret, so it must not be compared.
  if (!accepted && secretsDrawn >= 2) {
    MakeCookie(address, previousCookieSecret, expected);
    accepted = SameBytes(expected, cookie, SECURE_COOKIE_BYTES);
  }
  return accepted;
}

void HandshakeCookies::Clear() {
  explicit_bzero(cookieSecret, sizeof cookieSecret);
  explicit_bzero(previousCookieSecret, sizeof previousCookieSecret);
  cookieSecretExpiry = 0;
  secretsDrawn = 0;
}

void MakeCookie(SystemAddress address, const unsigned char secret[COOKIE_SECRET_BYTES],
                unsigned char cookie[SECURE_COOKIE_BYTES]) {
  unsigned char addressBytes[4];
  // Address, port and secret have fixed widths (4, 2 and 20 bytes), so different inputs cannot run
  // together into the same hashed bytes.
  StoreLe32(addressBytes, address.address);  // the field as it lies in memory here
  const unsigned char portBytes[2] = {static_cast<unsigned char>(address.port),
                                      static_cast<unsigned char>(address.port >> 8)};
  CSHA1 sha;
  sha.Begin();
  sha.Feed(addressBytes, sizeof addressBytes);
  sha.Feed(portBytes, sizeof portBytes);
  sha.Feed(secret, COOKIE_SECRET_BYTES);
  sha.Finish();
  std::memcpy(cookie, sha.Digest(), SECURE_COOKIE_BYTES);
}

void DeriveLinkKey(const unsigned char* random, const unsigned char* cookie, unsigned char key[LINK_KEY_BYTES]) {
  for (std::uint32_t i = 0; i < LINK_KEY_BYTES; ++i) key[i] = static_cast<unsigned char>(random[i] ^ cookie[i]);
}

// ---- offer and answer ----

void WriteSecureOffer(const unsigned char cookie[SECURE_COOKIE_BYTES], const RsaKeyPair& pair,
                      unsigned char offer[SECURE_OFFER_BYTES]) {
  offer[0] = MSG_SECURE_OFFER;
  std::memcpy(offer + COOKIE_AT, cookie, SECURE_COOKIE_BYTES);
  StoreLe32(offer + EXPONENT_AT, pair.PublicExponent());
  pair.Modulus().ToBytes(offer + MODULUS_AT);
}

bool OfferCarriesKey(const unsigned char* offer, std::uint32_t exponent, const unsigned char* modulus) {
  // The modulus is compared as raw bytes, so the expected one must be in the byte order ToBytes
  // writes.
  return LoadLe32(offer + EXPONENT_AT) == exponent &&
         std::memcmp(offer + MODULUS_AT, modulus, PUBLIC_MODULUS_BYTES) == 0;
}

bool AnswerSecureOffer(const unsigned char* offer, const unsigned char* random,
                       unsigned char answer[SECURE_ANSWER_BYTES], unsigned char key[LINK_KEY_BYTES]) {
  RsaKeyPair offered;
  if (!offered.AdoptPublicKey(LoadLe32(offer + EXPONENT_AT), BigInt256::FromBytes(offer + MODULUS_AT))) return false;
  unsigned char block[SECURE_KEY_BLOCK_BYTES] = {};
  std::memcpy(block, random, SECURE_RANDOM_BYTES);
  BigInt256 message = BigInt256::FromBytes(block);
  BigInt256 cipher;
  // The result is kept rather than tested at once, so that the wipes below also run when
  // encryption fails.
  const bool encrypted = offered.PublicEncrypt(message, cipher);
  explicit_bzero(block, sizeof block);
  explicit_bzero(message.word, sizeof message.word);
  if (!encrypted) return false;
  answer[0] = MSG_SECURE_ANSWER;
  std::memcpy(answer + COOKIE_AT, offer + COOKIE_AT, SECURE_COOKIE_BYTES);
  cipher.ToBytes(answer + BLOCK_AT);
  DeriveLinkKey(random, offer + COOKIE_AT, key);
  return true;
}

AnswerRefusal OpenSecureAnswer(const unsigned char* answer, std::uint32_t length, SystemAddress address,
                               const HandshakeCookies& cookies, const RsaKeyPair& pair,
                               unsigned char key[LINK_KEY_BYTES]) {
  // The length is tested first: it keeps the read of the identifier and all later offsets inside
  // the message.
  if (length != SECURE_ANSWER_BYTES || answer[0] != MSG_SECURE_ANSWER) return AnswerRefusal::BAD_LENGTH;
  // Checked before decryption, so an answer with a wrong cookie costs at most two hashes and no
  // private-key operation.
  if (!cookies.Accepts(address, answer + COOKIE_AT)) return AnswerRefusal::BAD_COOKIE;
  BigInt256 message;
  if (!pair.PrivateDecrypt(BigInt256::FromBytes(answer + BLOCK_AT), message)) return AnswerRefusal::NO_PRIVATE_KEY;
  unsigned char block[SECURE_KEY_BLOCK_BYTES];
  message.ToBytes(block);
  explicit_bzero(message.word, sizeof message.word);
  // The requester's block holds its number in the low 20 bytes and zeros above: anything
  // else was not encrypted with our key (or not by a requester of this system).
  unsigned char high = 0;
  for (std::uint32_t i = SECURE_RANDOM_BYTES; i < SECURE_KEY_BLOCK_BYTES; ++i) high |= block[i];
  if (high != 0) {
    explicit_bzero(block, sizeof block);
    return AnswerRefusal::BAD_BLOCK;
  }
  // Only the first 16 of the 20 random bytes enter the key; the requester derives from the same
  // ones.
  DeriveLinkKey(block, answer + COOKIE_AT, key);
  explicit_bzero(block, sizeof block);
  return AnswerRefusal::NONE;
}

}  // namespace qv
