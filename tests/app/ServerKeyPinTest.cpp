// The updater's pinned server key as the build hands it over: none, a public key, or a text
// that is no key (which must still refuse every server rather than trust any).
#include <gtest/gtest.h>

#include <string>

#include "app/UpdaterSettings.h"
#include "secure/KeyText.h"

namespace qv {
namespace {

TEST(ServerKeyPin, NoTextPinsNothing) {
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    ServerKeyPin pin;
    pin.pinned = true;
    std::string problem;
    EXPECT_TRUE(ReadServerKeyPin(text, pin, &problem));
    EXPECT_FALSE(pin.pinned);
    EXPECT_TRUE(problem.empty());
  }
}

TEST(ServerKeyPin, PublicKeyTextPinsItsExponentAndModulus) {
  RsaKeyPair pair;
  ASSERT_TRUE(pair.GenerateSecretKeyPair());
  const std::string hex = PublicKeyHex(pair);
  ServerKeyPin pin;
  std::string problem;
  ASSERT_TRUE(ReadServerKeyPin(hex.c_str(), pin, &problem)) << problem;
  EXPECT_TRUE(pin.pinned);
  EXPECT_EQ(pin.exponent, pair.PublicExponent());
  for (int i = 0; i < BigInt256::WORDS; ++i) EXPECT_EQ(pin.modulus[i], pair.Modulus().word[i]) << i;
}

TEST(ServerKeyPin, TextThatIsNoKeyStillPinsAndSaysWhy) {
  RsaKeyPair pair;
  ASSERT_TRUE(pair.GenerateSecretKeyPair());
  const std::string hex = PublicKeyHex(pair);
  for (const std::string& text : {hex.substr(1), std::string("not a key"), "02000100" + hex.substr(8)}) {
    ServerKeyPin pin;
    std::string problem;
    EXPECT_FALSE(ReadServerKeyPin(text.c_str(), pin, &problem)) << text;
    EXPECT_TRUE(pin.pinned) << text << ": no server may be taken";
    EXPECT_EQ(pin.exponent, 0u) << text << ": a key no server has";
    EXPECT_NE(problem.find("no server is trusted"), std::string::npos) << problem;
  }
}

}  // namespace
}  // namespace qv
