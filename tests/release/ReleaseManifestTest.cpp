// The release manifest's canonical bytes: what the encoder writes decodes to the same
// manifest, every other spelling is refused, and signatures bind the body to one key.
#include <gtest/gtest.h>

#include <cstring>

#include "filetransfer/FileList.h"
#include "release/ReleaseManifest.h"

namespace qv {
namespace {

// The digest is taken over the name, not over any content: it gives differently named files
// different digests without needing real data.
ManifestFile File(const std::string& name, std::uint64_t length, std::uint32_t checksum) {
  ManifestFile file;
  file.name = name;
  file.length = length;
  file.checksum = checksum;
  file.sha256 = Sha256Of(name.data(), name.size());
  return file;
}

// The manifest most tests start from. DecoderRefusesEveryOtherSpelling computes byte offsets from
// these exact labels and from the name that sorts first, so changing them means changing the
// offsets there.
ReleaseManifest Sample() {
  ReleaseManifest manifest;
  manifest.application = "tovel.exe";
  manifest.releaseName = "1.1";
  manifest.releaseNumber = 7;
  // Given out of order: the encoder sorts.
  manifest.files = {File("game/data/b.bin", 1234, 0xDEADBEEF), File("game/Release/tovel.exe", 40, 0x01020304),
                    File("game/a", 0, 0)};
  return manifest;
}

// Compares files position by position, so two manifests listing the same files in different orders
// count as different. Sample() itself would not match its decoded form, because encoding sorts.
// The size check comes first and keeps the index in range for both lists.
bool SameManifest(const ReleaseManifest& a, const ReleaseManifest& b) {
  if (a.application != b.application || a.releaseName != b.releaseName || a.releaseNumber != b.releaseNumber ||
      a.files.size() != b.files.size())
    return false;
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    if (a.files[i].name != b.files[i].name || a.files[i].length != b.files[i].length ||
        a.files[i].checksum != b.files[i].checksum || a.files[i].sha256 != b.files[i].sha256)
      return false;
  }
  return true;
}

// Two fresh key pairs per test: key signs, and otherKey stands for a publisher who did not.
class Manifest : public ::testing::Test {
 protected:
  void SetUp() override {
    GeneratePublisherKey(key);
    GeneratePublisherKey(otherKey);
  }
  PublisherSecretKey key;
  PublisherSecretKey otherKey;
};

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(DigestHex(Sha256Of("", 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(DigestHex(Sha256Of("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the input in pieces must give the same digest as one call, wherever it is split.
  Sha256 pieces;
  pieces.Update("a", 1);
  pieces.Update("bc", 2);
  EXPECT_EQ(DigestHex(pieces.Final()), DigestHex(Sha256Of("abc", 3)));
}

TEST_F(Manifest, SignedRoundTripSortsFilesAndVerifies) {
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(EncodeManifest(Sample(), &key, bytes));
  ReleaseManifest decoded;
  ManifestSeal seal;
  ASSERT_TRUE(DecodeManifest(bytes.data(), bytes.size(), decoded, seal));
  EXPECT_TRUE(seal.isSigned);
  // After the body come one byte for the signature kind and then the signature, and bodyBytes
  // counts neither.
  EXPECT_EQ(seal.bodyBytes + 1 + SIGNATURE_BYTES, bytes.size());
  ASSERT_EQ(decoded.files.size(), 3u);
  EXPECT_EQ(decoded.files[0].name, "game/Release/tovel.exe");  // byte order: 'R' < 'a' < 'd'
  EXPECT_EQ(decoded.files[1].name, "game/a");
  EXPECT_EQ(decoded.files[2].name, "game/data/b.bin");
  ReleaseManifest verified;
  ASSERT_TRUE(VerifyManifest(bytes.data(), bytes.size(), key.PublicKey(), verified));
  EXPECT_TRUE(SameManifest(decoded, verified));
  // The same manifest always gives the same bytes.
  std::vector<std::uint8_t> again;
  // Sample() was encoded unsorted and decoded is already sorted, so equal bytes show that the
  // input order leaves no trace and that signing the same body twice gives the same signature.
  ASSERT_TRUE(EncodeManifest(decoded, &key, again));
  EXPECT_EQ(again, bytes);
}

// A refusal must also leave the output manifest empty, so a caller cannot use files from a body
// that was not verified.
TEST_F(Manifest, VerificationRefusesOtherKeysUnsignedAndAlteredBodies) {
  std::vector<std::uint8_t> signedBytes;
  std::vector<std::uint8_t> unsignedBytes;
  ASSERT_TRUE(EncodeManifest(Sample(), &key, signedBytes));
  ASSERT_TRUE(EncodeManifest(Sample(), nullptr, unsignedBytes));
  ReleaseManifest out;
  ManifestFailure why = ManifestFailure::NONE;
  EXPECT_FALSE(VerifyManifest(signedBytes.data(), signedBytes.size(), otherKey.PublicKey(), out, &why));
  EXPECT_EQ(why, ManifestFailure::BAD_SIGNATURE);
  EXPECT_TRUE(out.files.empty());
  EXPECT_FALSE(VerifyManifest(unsignedBytes.data(), unsignedBytes.size(), key.PublicKey(), out, &why));
  EXPECT_EQ(why, ManifestFailure::UNSIGNED);
  // Every single bit of the body is covered: a flipped release number, length or digest byte.
  for (std::size_t at : {MANIFEST_MAGIC_BYTES + 3, signedBytes.size() - SIGNATURE_BYTES - 2, std::size_t{20}}) {
    // A new copy for each position, so exactly one bit differs from the signed bytes. The second
    // position, SIGNATURE_BYTES + 2 from the end, is the last body byte, just before the signature
    // kind.
    std::vector<std::uint8_t> altered = signedBytes;
    altered[at] ^= 0x01;
    EXPECT_FALSE(VerifyManifest(altered.data(), altered.size(), key.PublicKey(), out)) << "byte " << at;
  }
}

// Works on an unsigned manifest, whose last byte is the signature kind. Each case changes one byte
// and names the failure expected, so a refusal for the wrong reason also fails the test.
TEST_F(Manifest, DecoderRefusesEveryOtherSpelling) {
  std::vector<std::uint8_t> good;
  ASSERT_TRUE(EncodeManifest(Sample(), nullptr, good));
  ReleaseManifest out;
  ManifestSeal seal;
  ManifestFailure why = ManifestFailure::NONE;
  // Every proper prefix is cut short.
  for (std::size_t length = 0; length < good.size(); ++length) {
    // Running out of bytes must be reported as such even at length 0, where the magic is absent
    // rather than wrong.
    EXPECT_FALSE(DecodeManifest(good.data(), length, out, seal, &why)) << length;
    EXPECT_EQ(why, ManifestFailure::TRUNCATED) << length;
  }
  struct Case {
    const char* what;
    std::size_t at;          // byte to change
    std::uint8_t value;      // its new value
    ManifestFailure expected;
  };
  const std::size_t labels = MANIFEST_MAGIC_BYTES + 4;  // the application name's length byte
  // Skips a length byte and 9 characters, then a length byte and 3 characters, so the file count
  // starts 14 bytes after labels.
  const std::size_t countAt = labels + 1 + 9 + 1 + 3;  // "tovel.exe", "1.1"
  // Skips the four-byte count and the two-byte length of the first name.
  const std::size_t firstName = countAt + 4 + 2;        // "game/Release/tovel.exe"
  // The count is stored high byte first: 0x7F in its first byte turns 3 files into 0x7F000003,
  // over the limit, while 200 in its last byte is an allowed count that the remaining bytes cannot
  // fill. Offset 4 in the first name is its first slash. Starting that name with 'z' leaves it
  // usable but places it after "game/a", so only the order check can refuse it.
  const Case cases[] = {
      {"magic", 0, 'X', ManifestFailure::BAD_MAGIC},
      {"empty application", labels, 0, ManifestFailure::BAD_LABEL},
      {"too many files", countAt, 0x7F, ManifestFailure::TOO_MANY_FILES},
      {"count beyond the bytes", countAt + 3, 200, ManifestFailure::TRUNCATED},
      {"backslash in a name", firstName + 4, '\\', ManifestFailure::BAD_NAME},
      {"control byte in a name", firstName + 4, 0x01, ManifestFailure::BAD_NAME},
      {"absolute name", firstName, '/', ManifestFailure::BAD_NAME},
      {"names out of order", firstName, 'z', ManifestFailure::NOT_IN_ORDER},
      {"unknown signature kind", good.size() - 1, 7, ManifestFailure::BAD_SIGNATURE_KIND},
  };
  for (const Case& test : cases) {
    std::vector<std::uint8_t> bytes = good;
    bytes[test.at] = test.value;
    EXPECT_FALSE(DecodeManifest(bytes.data(), bytes.size(), out, seal, &why)) << test.what;
    EXPECT_EQ(why, test.expected) << test.what << ": " << DescribeManifestFailure(why);
    EXPECT_TRUE(out.files.empty()) << test.what;
  }
  // A complete manifest followed by even one zero byte is refused, so no two byte strings decode
  // to the same manifest by padding.
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_FALSE(DecodeManifest(longer.data(), longer.size(), out, seal, &why));
  EXPECT_EQ(why, ManifestFailure::TRAILING_BYTES);
}

// Dots are refused only when they make up a whole path component: "..a" and ".hidden" pass,
// "a/../b" does not. Empty components, from a leading, trailing or doubled slash, are refused too.
TEST(ManifestNames, UsableNames) {
  for (const char* name : {"a", "game/a.bin", "game/Release/tovel.exe", "..a", "a..", ".hidden"})
    EXPECT_TRUE(IsManifestFileName(name)) << name;
  for (const char* name : {"", "/a", "a/", "a//b", ".", "..", "a/./b", "a/../b", "../a", "a\\b", "a\tb"})
    EXPECT_FALSE(IsManifestFileName(name)) << name;
  EXPECT_TRUE(IsManifestFileName(std::string(FILE_NAME_MAX_LENGTH, 'x')));
  EXPECT_FALSE(IsManifestFileName(std::string(FILE_NAME_MAX_LENGTH + 1, 'x')));
}

TEST_F(Manifest, EncoderRefusesWhatADecoderWould) {
  // Filled beforehand so that the last check can show that failed encodings leave the caller's
  // buffer untouched.
  std::vector<std::uint8_t> bytes{1, 2, 3};
  ReleaseManifest twice = Sample();
  // Sorting puts the two equal names side by side, and names must strictly increase, so a
  // duplicate is reported as NOT_IN_ORDER.
  twice.files.push_back(twice.files[0]);
  ReleaseManifest badName = Sample();
  badName.files[0].name = "../escape";
  ReleaseManifest longLabel = Sample();
  // One byte over the limit, the shortest label that must be refused for its length.
  longLabel.releaseName = std::string(MANIFEST_MAX_LABEL_BYTES + 1, 'r');
  ManifestFailure why = ManifestFailure::NONE;
  EXPECT_FALSE(EncodeManifest(twice, &key, bytes, &why));
  EXPECT_EQ(why, ManifestFailure::NOT_IN_ORDER);
  EXPECT_FALSE(EncodeManifest(badName, &key, bytes, &why));
  EXPECT_EQ(why, ManifestFailure::BAD_NAME);
  EXPECT_FALSE(EncodeManifest(longLabel, &key, bytes, &why));
  EXPECT_EQ(why, ManifestFailure::BAD_LABEL);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace qv
