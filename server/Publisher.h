// Publisher: adds a release to a store (see StoreFormat.h) the way update-publish does.
//
// The release is copied into a staging folder of the application together with its file
// list and the patches to it from every older version of each changed file (built in
// parallel); only when all of that is on disk is the staging folder renamed into place and
// the index replaced, atomically, to name it. Every release carries its release manifest
// (signed when a key is given; see release/ReleaseManifest.h). A server therefore never sees a half-published
// release, and an interrupted publish leaves the store as it was (what it left in staging is
// removed by the next publish of that application). Publishes of one application wait for
// each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qv {

struct PublisherSecretKey;

// What to publish.
struct PublishRequest {
  std::string store;             // the store's folder (made when missing)
  std::string application;       // the application's name, as updaters ask for it
  std::string releaseDirectory;  // the folder holding the release's files
  std::string releaseName;       // the release's name; empty: the folder's own name
  unsigned patchThreads = 0;     // patch builds at once; 0: one per processor, at most 4
  const PublisherSecretKey* signingKey = nullptr;  // signs the release manifest; null: unsigned
};

// What a publish did.
struct PublishResult {
  std::uint32_t number = 0;           // the new release's number
  std::string name;                   // and name
  std::size_t files = 0;              // files in it
  std::uint64_t bytes = 0;            // their bytes
  std::size_t patches = 0;            // patches kept (smaller than the file they make)
  std::uint64_t patchBytes = 0;       // their bytes
  std::size_t patchesDropped = 0;     // patches built but not smaller than the file
  bool isSigned = false;              // its release manifest carries a signature
};

// Publishes the release; progress lines go to progress (may be null). cancel, when it
// becomes true, stops the work at the next file or patch and leaves the store as it was.
// False with a one-line reason in *error.
bool Publish(const PublishRequest& request, std::FILE* progress, const std::atomic<bool>* cancel,
             PublishResult* result, std::string* error);

}  // namespace qv
