/*
 * Makes, stores, loads and uses Ed25519 signing keys through libsodium. A key file is text, a
 * header line and then one line of hex: HexText produces the hex when a key is written, and
 * reading runs through ReadSmallFile, ParseKeyText and ParseHex. The header keeps a secret key
 * file from being taken for a public one. Functions that can fail return false and, where the
 * caller passed an error string, put the reason there.
 */
#include "release/PublisherKey.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/SafeFiles.h"

namespace qv {

namespace {

// libsodium receives bare pointers and assumes these lengths, so a constant that differs has to
// stop the build.
static_assert(crypto_sign_PUBLICKEYBYTES == PUBLISHER_PUBLIC_KEY_BYTES, "libsodium's public key size");
static_assert(crypto_sign_SECRETKEYBYTES == PUBLISHER_SECRET_KEY_BYTES, "libsodium's secret key size");
static_assert(crypto_sign_BYTES == SIGNATURE_BYTES, "libsodium's signature size");

constexpr mode_t SECRET_FILE_MODE = 0600;     // the owner alone reads the secret key
constexpr mode_t PUBLIC_FILE_MODE = 0644;     // anyone may read the public key
// The mask covers read, write and execute for group and others: mode 0640 leaves 0040 and is
// refused, 0600 leaves 0 and passes.
constexpr mode_t SHARED_READ_BITS = 0077;     // a secret file with any of these is refused
constexpr std::uint64_t MAX_KEY_FILE_BYTES = 4096;  // far more than a key file holds

// libsodium must be initialised once; it is safe to call from any thread, again and again.
void InitialiseSodium() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) __builtin_trap();  // no usable random source: nothing here can work
}

// Gives 0 to 15 for a digit of either case, so 'b' and 'B' are both 11, and -1 for other
// characters.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a key file: its header line, then one line of hex; false for anything else.
bool ParseKeyText(const std::string& text, const char* header, std::uint8_t* bytes, std::size_t length) {
  // The newline belongs to the compared prefix, so a first line that merely starts with the header
  // does not match.
  const std::string first = std::string(header) + "\n";
  if (text.compare(0, first.size(), first) != 0) return false;
  std::string rest = text.substr(first.size());
  // The final newline is optional. A second one, or a carriage return, stays in the text and fails
  // ParseHex's length check.
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return ParseHex(rest, bytes, length);
}

// status may be null when the caller has no use for the file's mode; failure must not be, as it is
// written without a check.
bool ReadSmallFile(const std::string& path, std::string& text, struct stat* status, FileFailure* failure) {
  FileDescriptor file;
  std::uint64_t length = 0;
  if (!OpenPlainFileForReading(path.c_str(), file, &length, failure)) return false;
  // Checked before the text is sized, so an oversized file costs no memory.
  if (length > MAX_KEY_FILE_BYTES) {
    *failure = FileFailure::TOO_LARGE;
    return false;
  }
  // Asks the open descriptor, not the path, so the mode belongs to the very file whose bytes are
  // read.
  if (status != nullptr && ::fstat(file.Get(), status) != 0) {
    *failure = FileFailure::IO_ERROR;
    return false;
  }
  text.assign(length, '\0');
  return ReadExactly(file.Get(), text.data(), length, failure);
}

}  // namespace

// A plain memset just before the object's lifetime ends could be optimised away; sodium_memzero is
// not.
PublisherSecretKey::~PublisherSecretKey() { sodium_memzero(bytes.data(), bytes.size()); }

PublisherPublicKey PublisherSecretKey::PublicKey() const {
  PublisherPublicKey key{};
  // Copies the public half stored in the secret key and derives nothing, so it cannot tell whether
  // that half matches the seed.
  crypto_sign_ed25519_sk_to_pk(key.data(), bytes.data());
  return key;
}

void GeneratePublisherKey(PublisherSecretKey& secret) {
  InitialiseSodium();
  PublisherPublicKey unused{};
  // libsodium insists on a public key output; it can be dropped because the secret key contains
  // the same bytes.
  crypto_sign_keypair(unused.data(), secret.bytes.data());
}

Signature SignBytes(const PublisherSecretKey& secret, const std::uint8_t* message, std::size_t length) {
  InitialiseSodium();
  Signature signature{};
  // The null is the optional length output, not needed because the signature size is fixed.
  crypto_sign_detached(signature.data(), nullptr, message, length, secret.bytes.data());
  return signature;
}

bool VerifySignature(const PublisherPublicKey& key, const std::uint8_t* message, std::size_t length,
                     const Signature& signature) {
  InitialiseSodium();
  return crypto_sign_verify_detached(signature.data(), message, length, key.data()) == 0;
}

std::string HexText(const std::uint8_t* bytes, std::size_t length) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 0x0F];
  }
  return text;
}

// Demands exactly two digits per byte, high half first: "a7" becomes 10 * 16 + 7 = 167. Bytes are
// stored as they are parsed, so the output is meaningful only when the result is true.
bool ParseHex(const std::string& text, std::uint8_t* bytes, std::size_t length) {
  if (text.size() != length * 2) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

std::string FormatPublicKey(const PublisherPublicKey& key) {
  return std::string(PUBLIC_KEY_HEADER) + "\n" + HexText(key.data(), key.size()) + "\n";
}

bool ParsePublicKey(const std::string& text, PublisherPublicKey& key, std::string* error) {
  if (ParseKeyText(text, PUBLIC_KEY_HEADER, key.data(), key.size())) return true;
  if (error != nullptr) *error = "not a publisher public key (expected '" + std::string(PUBLIC_KEY_HEADER) + "' and 64 hex digits)";
  return false;
}

bool WritePublisherKeyFiles(const std::string& directory, const PublisherSecretKey& secret, std::string* error) {
  const std::string secretPath = directory + "/" + SECRET_KEY_FILE_NAME;
  const std::string publicPath = directory + "/" + PUBLIC_KEY_FILE_NAME;
  FileFailure failure = FileFailure::NONE;
  // Neither file may exist: a key pair is never overwritten, and never half replaced.
  for (const std::string* path : {&secretPath, &publicPath}) {
    struct stat status {};
    // lstat does not follow links, so even a dangling symbolic link counts as existing. Both paths
    // are checked before anything is written.
    if (::lstat(path->c_str(), &status) == 0) {
      if (error != nullptr) *error = *path + ": already exists (a key pair is never overwritten)";
      return false;
    }
  }
  std::string secretText = std::string(SECRET_KEY_HEADER) + "\n" + HexText(secret.bytes.data(), secret.bytes.size()) + "\n";
  const bool secretWritten =
      CreatePlainFile(secretPath.c_str(), secretText.data(), secretText.size(), SECRET_FILE_MODE, true, &failure);
  // Wiped before the result is examined, so the hex copy is cleared whether or not the write
  // succeeded.
  sodium_memzero(secretText.data(), secretText.size());
  if (!secretWritten) {
    if (error != nullptr) *error = secretPath + ": " + DescribeFileFailure(failure);
    return false;
  }
  const std::string publicText = FormatPublicKey(secret.PublicKey());
  if (!CreatePlainFile(publicPath.c_str(), publicText.data(), publicText.size(), PUBLIC_FILE_MODE, false, &failure)) {
    if (error != nullptr) *error = publicPath + ": " + DescribeFileFailure(failure);
    return false;
  }
  return true;
}

bool ReadSecretKeyFile(const std::string& path, PublisherSecretKey& secret, std::string* error) {
  std::string text;
  struct stat status {};
  FileFailure failure = FileFailure::NONE;
  // Failures leave through here so that the secret text is wiped on those paths too; success does
  // its own wipe at the end.
  auto fail = [&](const std::string& why) {
    sodium_memzero(text.data(), text.size());
    if (error != nullptr) *error = path + ": " + why;
    return false;
  };
  if (!ReadSmallFile(path, text, &status, &failure)) return fail(DescribeFileFailure(failure));
  if ((status.st_mode & SHARED_READ_BITS) != 0)
    return fail("group or others may read this secret key; make it readable by its owner only (chmod 600)");
  if (!ParseKeyText(text, SECRET_KEY_HEADER, secret.bytes.data(), secret.bytes.size()))
    return fail("not a publisher secret key (expected '" + std::string(SECRET_KEY_HEADER) + "' and 128 hex digits)");
  // The public half is stored beside the seed; a file whose halves disagree would sign
  // with one key and name another.
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  crypto_sign_ed25519_sk_to_seed(seed.data(), secret.bytes.data());
  // Held in a PublisherSecretKey so that its destructor wipes the rebuilt key on either way out.
  PublisherSecretKey fromSeed;
  PublisherPublicKey derived{};
  InitialiseSodium();
  crypto_sign_seed_keypair(derived.data(), fromSeed.bytes.data(), seed.data());
  sodium_memzero(seed.data(), seed.size());
  // derived comes from the seed alone, PublicKey() from the stored half, so one altered digit in
  // either half makes them differ.
  if (derived != secret.PublicKey()) return fail("the key's two halves do not belong together");
  sodium_memzero(text.data(), text.size());
  return true;
}

bool ReadPublicKeyFile(const std::string& path, PublisherPublicKey& key, bool* missing, std::string* error) {
  std::string text;
  FileFailure failure = FileFailure::NONE;
  if (missing != nullptr) *missing = false;
  if (!ReadSmallFile(path, text, nullptr, &failure)) {
    // True only for a file that does not exist, letting the caller tell an absent key from an
    // unreadable or malformed one.
    if (missing != nullptr) *missing = failure == FileFailure::NOT_FOUND;
    if (error != nullptr) *error = path + ": " + DescribeFileFailure(failure);
    return false;
  }
  std::string why;
  if (!ParsePublicKey(text, key, &why)) {
    if (error != nullptr) *error = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace qv
