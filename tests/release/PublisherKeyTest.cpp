// The publisher's key files: made once with the secret readable by its owner only, read
// back whole, and refused when shared, broken or mismatched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "release/PublisherKey.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty folder, removed with its contents afterwards, so key files written
// by one test never meet another's refusal to overwrite.
class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX inside the string itself, so it needs a writable buffer
    // rather than c_str().
    std::string pattern = (fs::temp_directory_path() / "qv-keys-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(KeyFiles, GeneratedPairIsWrittenOnceAndReadsBack) {
  PublisherSecretKey secret;
  GeneratePublisherKey(secret);
  std::string error;
  // Nothing has created this subfolder yet, so the write below succeeds only if it makes the
  // folder itself.
  const fs::path keys = root / "keys";
  ASSERT_TRUE(WritePublisherKeyFiles(keys.string(), secret, &error)) << error;
  struct stat status {};
  ASSERT_EQ(::stat((keys / SECRET_KEY_FILE_NAME).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  PublisherSecretKey read;
  ASSERT_TRUE(ReadSecretKeyFile((keys / SECRET_KEY_FILE_NAME).string(), read, &error)) << error;
  EXPECT_EQ(read.bytes, secret.bytes);
  PublisherPublicKey pinned{};
  // Starts as true so that the EXPECT_FALSE below proves the call cleared it.
  bool missing = true;
  ASSERT_TRUE(ReadPublicKeyFile((keys / PUBLIC_KEY_FILE_NAME).string(), pinned, &missing, &error)) << error;
  EXPECT_FALSE(missing);
  EXPECT_EQ(pinned, secret.PublicKey());

  // A second generation into the same folder never overwrites the pair.
  PublisherSecretKey other;
  GeneratePublisherKey(other);
  EXPECT_FALSE(WritePublisherKeyFiles(keys.string(), other, &error));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  ASSERT_TRUE(ReadSecretKeyFile((keys / SECRET_KEY_FILE_NAME).string(), read, &error));
  EXPECT_EQ(read.bytes, secret.bytes);
}

// Each refusal starts from a file that is right in all other respects, and the text of the error
// shows which check fired.
TEST_F(KeyFiles, SecretKeyRefusals) {
  PublisherSecretKey secret;
  GeneratePublisherKey(secret);
  std::string error;
  ASSERT_TRUE(WritePublisherKeyFiles(root.string(), secret, &error)) << error;
  const fs::path path = root / SECRET_KEY_FILE_NAME;
  PublisherSecretKey read;
  ::chmod(path.c_str(), 0640);
  EXPECT_FALSE(ReadSecretKeyFile(path.string(), read, &error));
  EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
  ::chmod(path.c_str(), 0600);
  // The public half altered: the halves no longer belong together.
  std::string text;
  {
    // The key file is text without NUL bytes, so a NUL delimiter makes getline take the whole
    // file, newlines included.
    std::ifstream in(path);
    std::getline(in, text, '\0');
  }
  // Changes the last character before the closing newline. The result always differs and is still
  // a hex digit ('0' becomes '1', anything else '0'), so the text parses and only the comparison
  // of the halves can refuse it.
  text[text.size() - 2] = text[text.size() - 2] == '0' ? '1' : '0';
  // Truncating an existing file keeps its 0600 mode, so the permission check still passes. The
  // temporary stream closes at the end of the statement, before the file is read.
  std::ofstream(path, std::ios::trunc) << text;
  EXPECT_FALSE(ReadSecretKeyFile(path.string(), read, &error));
  EXPECT_NE(error.find("belong together"), std::string::npos) << error;
  std::ofstream(path, std::ios::trunc) << "not a key\n";
  EXPECT_FALSE(ReadSecretKeyFile(path.string(), read, &error));
  EXPECT_FALSE(ReadSecretKeyFile((root / "none").string(), read, &error));
}

TEST_F(KeyFiles, PublicKeyTexts) {
  PublisherPublicKey key{};
  // Gives distinct byte values (0, 7, 14 and so on), so a swapped or shifted byte would show in
  // the comparison.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  PublisherPublicKey back{};
  ASSERT_TRUE(ParsePublicKey(FormatPublicKey(key), back, nullptr));
  EXPECT_EQ(back, key);
  std::string text = FormatPublicKey(key);
  ASSERT_TRUE(ParsePublicKey(text.substr(0, text.size() - 1), back, nullptr));  // without the last newline
  // In order: no text, the newline and two digits cut off, a damaged header, and 64 characters
  // that are not hex digits.
  for (const std::string& broken : {std::string(""), text.substr(0, text.size() - 3), "x" + text,
                                    std::string(PUBLIC_KEY_HEADER) + "\n" + std::string(64, 'g') + "\n"})
    EXPECT_FALSE(ParsePublicKey(broken, back, nullptr)) << broken;
  bool missing = false;
  std::string error;
  EXPECT_FALSE(ReadPublicKeyFile((root / "none.pub").string(), back, &missing, &error));
  EXPECT_TRUE(missing);
}

// The same signature is checked three ways, changing one input at a time: the right key and
// message, another key, then the message one byte short.
TEST(Signatures, BindMessageAndKey) {
  PublisherSecretKey a;
  PublisherSecretKey b;
  GeneratePublisherKey(a);
  GeneratePublisherKey(b);
  const std::uint8_t message[] = {1, 2, 3, 4};
  const Signature signature = SignBytes(a, message, sizeof message);
  EXPECT_TRUE(VerifySignature(a.PublicKey(), message, sizeof message, signature));
  EXPECT_FALSE(VerifySignature(b.PublicKey(), message, sizeof message, signature));
  EXPECT_FALSE(VerifySignature(a.PublicKey(), message, sizeof message - 1, signature));
}

}  // namespace
}  // namespace qv
