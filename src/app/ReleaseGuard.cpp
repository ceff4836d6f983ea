/*
 * Checks what an update server sends against a manifest signed by the pinned publisher key, so the
 * server alone cannot decide what is installed or removed. AcceptManifest has to succeed first: it
 * stores the verified manifest and an index by name, which the checks on removals, on the file
 * list and on file contents then look up. Refusals in the first three carry a reason for the user,
 * while the content check gives only a yes or no.
 */
#include "app/ReleaseGuard.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "filetransfer/FileList.h"

namespace qv {

namespace {

constexpr std::uint32_t LISTED_CHECKSUM_BYTES = 4;  // the content checksum a server list entry carries

// Names may use either separator on the wire; the manifest uses '/'.
std::string Normalised(const char* name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Reads the checksum with its lowest byte first: 78 56 34 12 in hex gives 0x12345678. The entry
// must hold at least four bytes, which the caller tests beforehand.
std::uint32_t ListedChecksum(const FileEntry& entry) {
  const auto* data = entry.data;
  return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

}  // namespace

ReleaseGuard::ReleaseGuard(const PublisherPublicKey& key, std::string application, std::uint32_t installedRelease,
                           std::string protectedName)
    : key_(key),
      application_(std::move(application)),
      installedRelease_(installedRelease),
      protectedName_(std::move(protectedName)) {}

// Returns false in every case, so that a check can record its reason and fail in one statement.
bool ReleaseGuard::Refuse(std::string* refusal, const std::string& why) const {
  if (refusal != nullptr) *refusal = RELEASE_REFUSAL_PREFIX + why;
  return false;
}

// The pointer leads into the stored manifest and stays good because a second manifest is refused.
// Before one is accepted the index is empty and every name gives null.
const ManifestFile* ReleaseGuard::Find(const char* name) const {
  const auto found = byName_.find(Normalised(name));
  return found == byName_.end() ? nullptr : &manifest_.files[found->second];
}

bool ReleaseGuard::AcceptManifest(const std::uint8_t* bytes, std::size_t length, std::string* refusal) {
  if (haveManifest_) return Refuse(refusal, "the server sent a second release manifest");
  // Verified into a local object, so a refused manifest leaves the guard as it was.
  ReleaseManifest manifest;
  ManifestFailure failure = ManifestFailure::NONE;
  if (!VerifyManifest(bytes, length, key_, manifest, &failure)) {
    if (failure == ManifestFailure::UNSIGNED) return Refuse(refusal, "the release is not signed");
    if (failure == ManifestFailure::BAD_SIGNATURE)
      return Refuse(refusal, "the release manifest is not signed by the pinned publisher key");
    return Refuse(refusal, std::string("the release manifest is damaged (") + DescribeManifestFailure(failure) + ")");
  }
  if (manifest.application != application_)
    return Refuse(refusal, "the release manifest is for " + manifest.application + ", not " + application_);
  // An equal number passes, which allows the same release to be installed again: with release 7
  // installed, 7 and 8 are accepted and 6 is refused. An installed number of 0 lets every release
  // through.
  if (manifest.releaseNumber < installedRelease_)
    return Refuse(refusal, "the server offers release " + std::to_string(manifest.releaseNumber) +
                               ", older than release " + std::to_string(installedRelease_) + " installed here");
  manifest_ = std::move(manifest);
  // Indexes the member, since the local manifest has just been moved from. The flag is set last,
  // once lookups can work.
  for (std::size_t i = 0; i < manifest_.files.size(); ++i) byName_[manifest_.files[i].name] = i;
  haveManifest_ = true;
  return true;
}

bool ReleaseGuard::AcceptRemovals(const FileList& removals, std::string* refusal) {
  if (!haveManifest_) return Refuse(refusal, "the server sent no signed release manifest");
  for (std::uint32_t i = 0; i < removals.Size(); ++i) {
    const std::string name = Normalised(removals[i].name);
    if (Find(removals[i].name) != nullptr)
      return Refuse(refusal, "the server would remove " + name + ", a file of the signed release");
    // The comparison is with the normalised name, so the protected name must be given with '/'
    // separators; a server spelling with backslashes is still caught.
    if (name == protectedName_) return Refuse(refusal, "the server would remove the updater's state file " + name);
  }
  return true;
}

bool ReleaseGuard::AcceptServerList(const FileList& files, std::string* refusal) {
  if (!haveManifest_) return Refuse(refusal, "the server sent no signed release manifest");
  const std::string disagree = "the server's file list does not match the signed release manifest";
  if (files.Size() != manifest_.files.size())
    return Refuse(refusal, disagree + " (" + std::to_string(files.Size()) + " files listed, " +
                               std::to_string(manifest_.files.size()) + " signed)");
  // Equal counts alone do not prove a match. If the manifest has a and b and the server lists a
  // twice, the sizes agree but the second insert fails. With distinct entries that are all found,
  // the two sets must be the same.
  std::unordered_set<const ManifestFile*> seen;
  for (std::uint32_t i = 0; i < files.Size(); ++i) {
    const FileEntry& entry = files[i];
    const ManifestFile* file = Find(entry.name);
    // The order matters: the entry is known to be found before its length is read, and its data to
    // be present and four bytes long before the checksum is decoded.
    const bool same = file != nullptr && seen.insert(file).second && entry.fileLength == file->length &&
                      entry.data != nullptr && entry.dataLength == LISTED_CHECKSUM_BYTES &&
                      ListedChecksum(entry) == file->checksum;
    if (!same) return Refuse(refusal, disagree + " (" + Normalised(entry.name) + ")");
  }
  listAccepted_ = true;
  return true;
}

bool ReleaseGuard::ContentMatches(const char* name, const std::uint8_t* bytes, std::size_t length) const {
  const ManifestFile* file = Find(name);
  // The cheap length test comes first and spares hashing content that cannot match. An unknown
  // name fails too, so nothing outside the manifest is accepted.
  if (file == nullptr || file->length != length) return false;
  return Sha256Of(bytes, length) == file->sha256;
}

}  // namespace qv
