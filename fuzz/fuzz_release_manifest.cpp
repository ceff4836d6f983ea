// DecodeManifest over arbitrary bytes. A refused input leaves an empty manifest; a decoded
// one encodes to exactly the input (one spelling per manifest), signed or not.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "release/ReleaseManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::ReleaseManifest manifest;
  qv::ManifestSeal seal;
  if (!qv::DecodeManifest(data, size, manifest, seal)) {
    if (!manifest.files.empty() || !manifest.application.empty()) __builtin_trap();
    return 0;
  }
  std::vector<std::uint8_t> again;
  if (!qv::EncodeManifest(manifest, nullptr, again)) __builtin_trap();
  // The body must come out byte for byte; the unsigned block is one byte after it.
  if (again.size() != seal.bodyBytes + 1) __builtin_trap();
  for (std::size_t i = 0; i < seal.bodyBytes; ++i) {
    if (again[i] != data[i]) __builtin_trap();
  }
  // A signature that happens to be there is checked without trouble (it will not verify).
  qv::PublisherPublicKey key{};
  qv::ReleaseManifest verified;
  (void)qv::VerifyManifest(data, size, key, verified);
  return 0;
}
