// The secured handshake's parts without a connection: cookie secrets over (injected) time,
// the offer and the answer as bytes, what the accepting side refuses, and the link key.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "peer/MessageIdentifiers.h"
#include "peer/SecureTestSupport.h"
#include "secure/CSHA1.h"

namespace qv::test {
namespace {

constexpr SystemAddress REQUESTER{0x0401000Au, 50123};  // 10.0.1.4:50123

std::vector<unsigned char> CookieNow(const HandshakeCookies& cookies, SystemAddress address = REQUESTER) {
  std::vector<unsigned char> cookie(SECURE_COOKIE_BYTES);
  EXPECT_TRUE(cookies.Make(address, cookie.data()));
  return cookie;
}

TEST(HandshakeCookies, SecretsLastTenSecondsAndTheOneBeforeStaysGood) {
  HandshakeCookies cookies;
  std::vector<unsigned char> none(SECURE_COOKIE_BYTES);
  EXPECT_FALSE(cookies.Make(REQUESTER, none.data())) << "no secret drawn yet";
  const TimeMs start = 0xFFFFF000u;  // the expiry wraps past 2^32 ms on the way
  ASSERT_TRUE(cookies.RenewIfExpired(start));
  const std::vector<unsigned char> first = CookieNow(cookies);

  // Within the secret's life nothing is renewed, however many offers are made.
  ASSERT_TRUE(cookies.RenewIfExpired(start + 5000));
  ASSERT_TRUE(cookies.RenewIfExpired(start + COOKIE_SECRET_LIFETIME_MS));
  EXPECT_EQ(CookieNow(cookies), first);

  // Past the expiry the next offer renews; the cookie made before still counts.
  ASSERT_TRUE(cookies.RenewIfExpired(start + COOKIE_SECRET_LIFETIME_MS + 1));
  const std::vector<unsigned char> second = CookieNow(cookies);
  EXPECT_NE(second, first);
  EXPECT_TRUE(cookies.Accepts(REQUESTER, first.data())) << "made with the previous secret";
  EXPECT_TRUE(cookies.Accepts(REQUESTER, second.data()));

  // Two renewals after it was made, a cookie is no longer good.
  ASSERT_TRUE(cookies.RenewIfExpired(start + 2 * COOKIE_SECRET_LIFETIME_MS + 2));
  EXPECT_FALSE(cookies.Accepts(REQUESTER, first.data())) << "made two renewals ago";
  EXPECT_TRUE(cookies.Accepts(REQUESTER, second.data()));
  EXPECT_TRUE(cookies.Accepts(REQUESTER, CookieNow(cookies).data()));

  // A cookie is bound to the address and the port it was made for.
  const std::vector<unsigned char> current = CookieNow(cookies);
  for (const SystemAddress other : {SystemAddress{REQUESTER.address, 50124}, SystemAddress{0x0501000Au, 50123}}) {
    EXPECT_FALSE(cookies.Accepts(other, current.data())) << other.ToText(true);
    EXPECT_NE(CookieNow(cookies, other), current);
  }
  cookies.Clear();
  EXPECT_FALSE(cookies.Accepts(REQUESTER, current.data())) << "cleared";
}

// The secrets start as zero bytes; a cookie made with zeros (which anyone can make) must
// never count, not even as "the previous secret" after the first renewal.
TEST(HandshakeCookies, ASecretNeverDrawnMatchesNothing) {
  const unsigned char zeros[COOKIE_SECRET_BYTES] = {};
  unsigned char forged[SECURE_COOKIE_BYTES];
  MakeCookie(REQUESTER, zeros, forged);
  HandshakeCookies cookies;
  EXPECT_FALSE(cookies.Accepts(REQUESTER, forged));
  ASSERT_TRUE(cookies.Renew(100));
  EXPECT_FALSE(cookies.Accepts(REQUESTER, forged));
  ASSERT_TRUE(cookies.Renew(200));
  EXPECT_FALSE(cookies.Accepts(REQUESTER, forged));
}

TEST(HandshakeCookies, CookieIsTheShaOfAddressPortAndSecret) {
  unsigned char secret[COOKIE_SECRET_BYTES];
  for (unsigned i = 0; i < COOKIE_SECRET_BYTES; ++i) secret[i] = static_cast<unsigned char>(i + 1);
  unsigned char cookie[SECURE_COOKIE_BYTES];
  MakeCookie(REQUESTER, secret, cookie);
  // 10.0.1.4 as the address field holds it, port 50123 = 0xC3CB least significant byte first.
  const unsigned char input[] = {10, 0, 1, 4, 0xCB, 0xC3};
  CSHA1 sha;
  sha.Feed(input, sizeof input);
  sha.Feed(secret, sizeof secret);
  sha.Finish();
  EXPECT_EQ(std::memcmp(cookie, sha.Digest(), SECURE_COOKIE_BYTES), 0);
}

// ---- offer and answer ----

class OfferAndAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cookies.Renew(1000));
    ASSERT_TRUE(cookies.Make(REQUESTER, cookie));
    WriteSecureOffer(cookie, TestKeyPair(), offer);
    for (unsigned i = 0; i < SECURE_RANDOM_BYTES; ++i) random[i] = static_cast<unsigned char>(0xA0 + 7 * i);
    ASSERT_TRUE(AnswerSecureOffer(offer, random, answer, requesterKey));
  }
  AnswerRefusal Open(const unsigned char* bytes, std::uint32_t length, unsigned char* key,
                     SystemAddress from = REQUESTER) {
    return OpenSecureAnswer(bytes, length, from, cookies, TestKeyPair(), key);
  }

  HandshakeCookies cookies;
  unsigned char cookie[SECURE_COOKIE_BYTES];
  unsigned char offer[SECURE_OFFER_BYTES];
  unsigned char random[SECURE_RANDOM_BYTES];
  unsigned char answer[SECURE_ANSWER_BYTES];
  unsigned char requesterKey[LINK_KEY_BYTES];
};

TEST_F(OfferAndAnswer, LayoutsAndTheKeyBothSidesDerive) {
  EXPECT_EQ(offer[0], MSG_SECURE_OFFER);
  EXPECT_EQ(std::memcmp(offer + 1, cookie, SECURE_COOKIE_BYTES), 0);
  EXPECT_EQ(LoadLe32(offer + 21), TestKeyPair().PublicExponent());
  unsigned char modulus[PUBLIC_MODULUS_BYTES];
  TestKeyPair().Modulus().ToBytes(modulus);
  EXPECT_EQ(std::memcmp(offer + 25, modulus, PUBLIC_MODULUS_BYTES), 0);
  EXPECT_TRUE(OfferCarriesKey(offer, TestKeyPair().PublicExponent(), modulus));

  EXPECT_EQ(answer[0], MSG_SECURE_ANSWER);
  EXPECT_EQ(std::memcmp(answer + 1, cookie, SECURE_COOKIE_BYTES), 0) << "the cookie echoed";
  // The block is the random number, zero above it, under the offered key.
  unsigned char block[SECURE_KEY_BLOCK_BYTES] = {};
  std::memcpy(block, random, SECURE_RANDOM_BYTES);
  BigInt256 cipher;
  ASSERT_TRUE(TestKeyPair().PublicEncrypt(BigInt256::FromBytes(block), cipher));
  unsigned char cipherBytes[SECURE_KEY_BLOCK_BYTES];
  cipher.ToBytes(cipherBytes);
  EXPECT_EQ(std::memcmp(answer + 21, cipherBytes, SECURE_KEY_BLOCK_BYTES), 0);

  for (unsigned i = 0; i < LINK_KEY_BYTES; ++i) EXPECT_EQ(requesterKey[i], random[i] ^ cookie[i]) << i;
  unsigned char acceptorKey[LINK_KEY_BYTES] = {};
  ASSERT_EQ(Open(answer, SECURE_ANSWER_BYTES, acceptorKey), AnswerRefusal::NONE);
  EXPECT_EQ(std::memcmp(acceptorKey, requesterKey, LINK_KEY_BYTES), 0);
}

TEST_F(OfferAndAnswer, OfferCarriesKeyComparesEveryByte) {
  unsigned char modulus[PUBLIC_MODULUS_BYTES];
  TestKeyPair().Modulus().ToBytes(modulus);
  const std::uint32_t e = TestKeyPair().PublicExponent();
  for (unsigned i = 0; i < PUBLIC_MODULUS_BYTES; ++i) {
    modulus[i] ^= 0x01;
    EXPECT_FALSE(OfferCarriesKey(offer, e, modulus)) << "modulus byte " << i;
    modulus[i] ^= 0x01;
  }
  EXPECT_FALSE(OfferCarriesKey(offer, e + 2, modulus));
  EXPECT_FALSE(OfferCarriesKey(offer, e ^ 0x01000000u, modulus));
}

TEST_F(OfferAndAnswer, AnswersThatAreNotTakenAndWhy) {
  std::vector<unsigned char> base(answer, answer + SECURE_ANSWER_BYTES);
  RsaKeyPair other;
  ASSERT_TRUE(other.GenerateSecretKeyPair());
  unsigned char otherOffer[SECURE_OFFER_BYTES];
  WriteSecureOffer(cookie, other, otherOffer);
  std::vector<unsigned char> underOtherKey(SECURE_ANSWER_BYTES);
  unsigned char ignoredKey[LINK_KEY_BYTES];
  ASSERT_TRUE(AnswerSecureOffer(otherOffer, random, underOtherKey.data(), ignoredKey));

  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    SystemAddress from;
    AnswerRefusal expected;
  };
  auto changed = [&](std::size_t at, unsigned char mask) {
    std::vector<unsigned char> bytes = base;
    bytes[at] ^= mask;
    return bytes;
  };
  std::vector<unsigned char> shorter(base.begin(), base.end() - 1);
  std::vector<unsigned char> longer = base;
  longer.push_back(0);
  std::vector<unsigned char> garbage = base;
  for (std::size_t i = 21; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 37 + 11);
  const std::vector<Case> cases = {
      {"one byte short", shorter, REQUESTER, AnswerRefusal::BAD_LENGTH},
      {"one byte long", longer, REQUESTER, AnswerRefusal::BAD_LENGTH},
      {"another identifier", changed(0, 0xFF), REQUESTER, AnswerRefusal::BAD_LENGTH},
      {"first cookie byte", changed(1, 0x01), REQUESTER, AnswerRefusal::BAD_COOKIE},
      {"last cookie byte", changed(20, 0x80), REQUESTER, AnswerRefusal::BAD_COOKIE},
      {"from another port", base, SystemAddress{REQUESTER.address, 1}, AnswerRefusal::BAD_COOKIE},
      {"garbage ciphertext", garbage, REQUESTER, AnswerRefusal::BAD_BLOCK},
      {"one ciphertext bit", changed(40, 0x04), REQUESTER, AnswerRefusal::BAD_BLOCK},
      {"encrypted under another key", underOtherKey, REQUESTER, AnswerRefusal::BAD_BLOCK},
  };
  for (const Case& c : cases) {
    unsigned char key[LINK_KEY_BYTES] = {};
    EXPECT_EQ(Open(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()), key, c.from), c.expected) << c.name;
  }

  RsaKeyPair publicOnly;
  ASSERT_TRUE(publicOnly.AdoptPublicKey(TestKeyPair().PublicExponent(), TestKeyPair().Modulus()));
  unsigned char key[LINK_KEY_BYTES];
  EXPECT_EQ(OpenSecureAnswer(answer, SECURE_ANSWER_BYTES, REQUESTER, cookies, publicOnly, key),
            AnswerRefusal::NO_PRIVATE_KEY);
}

TEST_F(OfferAndAnswer, AnOfferedKeyThatCannotEncryptGetsNoAnswer) {
  unsigned char even[SECURE_OFFER_BYTES];
  std::memcpy(even, offer, sizeof even);
  even[25] &= 0xFE;  // an even modulus is no RSA modulus
  unsigned char out[SECURE_ANSWER_BYTES] = {};
  unsigned char key[LINK_KEY_BYTES] = {};
  EXPECT_FALSE(AnswerSecureOffer(even, random, out, key));
  EXPECT_EQ(out[0], 0) << "nothing written";
}

}  // namespace
}  // namespace qv::test
