// ReleaseManifest: what one published release holds, in one canonical byte form that the
// publisher signs and the updater checks (docs/manifest.md describes the bytes).
//
// The body names the application, the release and its number, and every file with its
// length, content checksum and SHA-256, in byte order of the names. A signature block
// follows: unsigned, or an Ed25519 signature of the body. A decoder accepts exactly the
// bytes the encoder writes for some manifest and nothing else (no second spelling, no
// trailing bytes), and checks every announced count against the bytes left before it
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filetransfer/FileList.h"
#include "release/PublisherKey.h"
#include "release/Sha256.h"

namespace qv {

constexpr char MANIFEST_MAGIC[] = "QVRELMF1";                   // first bytes of a manifest
constexpr std::size_t MANIFEST_MAGIC_BYTES = sizeof MANIFEST_MAGIC - 1;
constexpr std::size_t MANIFEST_MAX_LABEL_BYTES = 128;           // longest application or release name
constexpr std::uint8_t MANIFEST_UNSIGNED = 0;                   // signature block: nothing follows
constexpr std::uint8_t MANIFEST_ED25519 = 1;                    // signature block: 64 signature bytes follow
constexpr const char* MANIFEST_FILE_NAME = "release.manifest";  // its name in a release folder of the store
// The largest manifest: every label and name at its longest, as many files as a list holds.
constexpr std::size_t MANIFEST_MAX_BYTES =
    MANIFEST_MAGIC_BYTES + 4 + 2 * (1 + MANIFEST_MAX_LABEL_BYTES) + 4 +
    std::size_t{FILE_LIST_MAX_ENTRIES} * (2 + FILE_NAME_MAX_LENGTH + 8 + 4 + SHA256_BYTES) + 1 + SIGNATURE_BYTES;

// One file of a release.
struct ManifestFile {
  std::string name;            // relative, '/' between directories
  std::uint64_t length = 0;    // bytes
  std::uint32_t checksum = 0;  // its ContentChecksum (0 for an empty file)
  Sha256Digest sha256{};       // its SHA-256
};

// A release as the publisher describes it.
struct ReleaseManifest {
  std::string application;          // the application's name, as updaters ask for it
  std::string releaseName;          // the publisher's name for the release
  std::uint32_t releaseNumber = 0;  // grows with every publish of the application
  std::vector<ManifestFile> files;  // in byte order of their names, no name twice
};

// Why a manifest was refused.
enum class ManifestFailure : std::uint8_t {
  NONE,             // it is a manifest
  TRUNCATED,        // it ends before a field it announces
  BAD_MAGIC,        // it does not start with MANIFEST_MAGIC
  BAD_LABEL,        // an empty or too long application or release name
  TOO_MANY_FILES,   // more files than a file list can carry
  BAD_NAME,         // a file name that is empty, too long, absolute, or has an empty, "." or ".." part, '\' or a control byte
  NOT_IN_ORDER,     // names not in strictly growing byte order (or one twice)
  BAD_SIGNATURE_KIND,  // a signature block of an unknown kind
  TRAILING_BYTES,   // bytes after the signature block
  UNSIGNED,         // (verifying) no signature
  BAD_SIGNATURE,    // (verifying) the signature is not the given key's over this body
};

// A short lower-case description of a failure, for messages.
const char* DescribeManifestFailure(ManifestFailure failure);

// True for a file name a manifest may hold.
bool IsManifestFileName(const std::string& name);

// The signed (or unsigned, without a key) bytes of manifest; its files are sorted first.
// False (nothing written) when the manifest cannot be encoded: a label or name a decoder
// would refuse, a name twice, or too many files.
bool EncodeManifest(const ReleaseManifest& manifest, const PublisherSecretKey* key, std::vector<std::uint8_t>& bytes,
                    ManifestFailure* failure = nullptr);

// What a decoded manifest carried beside its content.
struct ManifestSeal {
  bool isSigned = false;    // a signature block of kind MANIFEST_ED25519
  std::size_t bodyBytes = 0;  // bytes the signature covers (the body, from the first byte)
  Signature signature{};    // the signature, when signed
};

// Decodes bytes; false with a reason, and manifest cleared, for anything but an encoding.
bool DecodeManifest(const std::uint8_t* bytes, std::size_t length, ReleaseManifest& manifest, ManifestSeal& seal,
                    ManifestFailure* failure = nullptr);
// Decodes bytes and checks that they are signed by key.
bool VerifyManifest(const std::uint8_t* bytes, std::size_t length, const PublisherPublicKey& key,
                    ReleaseManifest& manifest, ManifestFailure* failure = nullptr);

}  // namespace qv
