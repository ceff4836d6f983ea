// ReleaseStore: the update server's read-only view of a release store (see StoreFormat.h).
//
// The newest release of an application is read when it is first asked for and again only
// when the application's index changed, so a publish becomes visible to the next request
// while requests already being served keep the release they began with. The store is never
// written: any number of servers may read one store.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StoreFormat.h"
#include "platform/SafeFiles.h"

namespace qv {

// One release of one application, as it is served. Shared by the clients served from it.
struct ReleaseView {
  std::string application;                        // the application's name in the store
  ReleaseRecord release;                          // its number and name
  std::string directory;                          // "<application>/r<number>", beneath the store
  std::vector<ReleaseFile> files;                 // its files, in name order
  std::map<std::string, std::size_t> byName;      // index into files by name
  std::vector<std::string> removals;              // names older releases had and this one has not
  std::uint64_t totalBytes = 0;                   // the files' lengths together
  std::vector<std::uint8_t> manifest;             // its release manifest as published; empty: none
};

class ReleaseStore {
 public:
  // Opens the store at root; false with a reason when it is not a readable directory.
  bool Open(const std::string& root, std::string* error);
  // The newest release of application; null with a reason when the application is unknown,
  // has no release, or its index or file lists cannot be read.
  std::shared_ptr<const ReleaseView> Newest(const std::string& application, std::string* error);
  // Opens one file of a release for reading (its length must still be the listed one).
  bool OpenFile(const ReleaseView& view, const ReleaseFile& file, FileDescriptor& out, std::string* error) const;
  // Opens the cached patch that turns the version (oldChecksum, oldLength) into file; false
  // when there is none. *length is the patch's length.
  bool OpenPatch(const ReleaseView& view, std::uint32_t oldChecksum, std::uint64_t oldLength, const ReleaseFile& file,
                 FileDescriptor& out, std::uint64_t* length) const;

 private:
  struct Cached {
    dev_t device = 0;                            // identity of the index it was read from
    ino_t inode = 0;
    std::int64_t modified = 0;                   // nanoseconds
    std::uint64_t length = 0;
    std::shared_ptr<const ReleaseView> view;     // the newest release then
  };
  // Reads a whole file of at most limit bytes.
  bool ReadText(const std::string& name, std::string& text, std::string* error, std::uint64_t limit) const;
  bool ReadReleaseFiles(const std::string& application, std::uint32_t number, std::vector<ReleaseFile>& files,
                        std::string* error);

  SafeDirectory root_;                               // the store
  std::map<std::string, Cached> newest_;             // per application
  std::map<std::string, std::vector<ReleaseFile>> lists_;  // files of releases read so far, by directory
};

}  // namespace qv
