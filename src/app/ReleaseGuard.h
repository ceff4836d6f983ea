// ReleaseGuard: the updater's release check when a publisher key is pinned.
//
// It accepts only a release manifest signed by the pinned key, for the updater's
// application, whose release number is not lower than the one installed last; then a
// removal list that names no file of that release (nor the updater's state file) and a
// server list that agrees with the manifest entry by entry; then only content whose SHA-256
// is the manifest's. Every refusal is one line starting with RELEASE_REFUSAL_PREFIX.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "autopatcher/ReleaseCheck.h"
#include "release/ReleaseManifest.h"

namespace qv {

class ReleaseGuard : public ReleaseCheck {
 public:
  // key: the pinned publisher key; application: the name the updater asks for;
  // installedRelease: the release number installed last (0: none); protectedName: a name
  // beneath the application directory the server may never remove (the state file).
  ReleaseGuard(const PublisherPublicKey& key, std::string application, std::uint32_t installedRelease,
               std::string protectedName);

  bool AcceptManifest(const std::uint8_t* bytes, std::size_t length, std::string* refusal) override;
  bool AcceptRemovals(const FileList& removals, std::string* refusal) override;
  bool AcceptServerList(const FileList& files, std::string* refusal) override;
  bool ContentMatches(const char* name, const std::uint8_t* bytes, std::size_t length) const override;

  bool ListAccepted() const { return listAccepted_; }                     // a server list passed
  std::uint32_t ReleaseNumber() const { return manifest_.releaseNumber; }  // of the accepted manifest
  const std::string& ReleaseName() const { return manifest_.releaseName; }

 private:
  const ManifestFile* Find(const char* name) const;  // by name, with either separator
  bool Refuse(std::string* refusal, const std::string& why) const;

  PublisherPublicKey key_;
  std::string application_;
  std::uint32_t installedRelease_;
  std::string protectedName_;
  bool haveManifest_ = false;                            // a manifest was accepted
  bool listAccepted_ = false;                            // a server list was accepted
  ReleaseManifest manifest_;                             // the accepted manifest
  std::unordered_map<std::string, std::size_t> byName_;  // index into manifest_.files
};

}  // namespace qv
