// The publisher's Ed25519 key pair (libsodium): making it, its two files, signing and
// checking a signature.
//
//   publisher.key  "quorvane-publisher-secret-key 1\n" + 128 hex digits + "\n"   (mode 0600)
//   publisher.pub  "quorvane-publisher-key 1\n" + 64 hex digits + "\n"
//
// The secret file is created readable by its owner only, never replaced, and refused when
// group or others may read it. The public key is what an updater pins.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

constexpr std::size_t PUBLISHER_PUBLIC_KEY_BYTES = 32;   // Ed25519 public key
constexpr std::size_t PUBLISHER_SECRET_KEY_BYTES = 64;   // libsodium's secret key (seed and public key)
constexpr std::size_t SIGNATURE_BYTES = 64;              // Ed25519 signature
constexpr const char* PUBLIC_KEY_FILE_NAME = "publisher.pub";
constexpr const char* SECRET_KEY_FILE_NAME = "publisher.key";
constexpr const char* PUBLIC_KEY_HEADER = "quorvane-publisher-key 1";
constexpr const char* SECRET_KEY_HEADER = "quorvane-publisher-secret-key 1";

using PublisherPublicKey = std::array<std::uint8_t, PUBLISHER_PUBLIC_KEY_BYTES>;
using Signature = std::array<std::uint8_t, SIGNATURE_BYTES>;

// A secret key; wiped when it goes.
struct PublisherSecretKey {
  PublisherSecretKey() = default;
  ~PublisherSecretKey();
  PublisherSecretKey(const PublisherSecretKey&) = delete;
  PublisherSecretKey& operator=(const PublisherSecretKey&) = delete;
  std::array<std::uint8_t, PUBLISHER_SECRET_KEY_BYTES> bytes{};  // seed, then the public key
  PublisherPublicKey PublicKey() const;                           // its public half
};

// Makes a fresh key pair from the system's secure random source.
void GeneratePublisherKey(PublisherSecretKey& secret);

// Signs message; verifies a signature of message under key.
Signature SignBytes(const PublisherSecretKey& secret, const std::uint8_t* message, std::size_t length);
bool VerifySignature(const PublisherPublicKey& key, const std::uint8_t* message, std::size_t length,
                     const Signature& signature);

// Lower-case hex of bytes, and back (false for a wrong length or a non-hex digit).
std::string HexText(const std::uint8_t* bytes, std::size_t length);
bool ParseHex(const std::string& text, std::uint8_t* bytes, std::size_t length);

// The key files' texts, and back (false with a reason for anything else).
std::string FormatPublicKey(const PublisherPublicKey& key);
bool ParsePublicKey(const std::string& text, PublisherPublicKey& key, std::string* error);

// Writes DIR/publisher.key (0600) and DIR/publisher.pub for secret, making DIR when missing;
// refuses (false, with a reason) when either file exists already.
bool WritePublisherKeyFiles(const std::string& directory, const PublisherSecretKey& secret, std::string* error);
// Reads a secret key file; refused when it is not a regular file, group or others may read
// it, its text is not a key, or its public half does not belong to its seed.
bool ReadSecretKeyFile(const std::string& path, PublisherSecretKey& secret, std::string* error);
// Reads a public key file. *missing is set when there is no file at all (not an error for
// callers that treat the key as optional).
bool ReadPublicKeyFile(const std::string& path, PublisherPublicKey& key, bool* missing, std::string* error);

}  // namespace qv
