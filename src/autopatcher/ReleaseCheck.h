// ReleaseCheck: what an autopatcher consults, when it is given one, before it acts on what the
// server says: the server's release manifest, its removal list, its file list, and the
// content of every file before that content replaces a file.
//
// Without one the autopatcher follows the server alone (and releases a release manifest
// unread, as it does any message it does not know). With one, anything the check refuses
// ends the update with MSG_AUTOPATCHER_ERROR carrying the refusal's one line, before
// anything is deleted, fetched or written for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

class FileList;

constexpr const char* RELEASE_REFUSAL_PREFIX = "Update refused: ";  // how every refusal's line starts

class ReleaseCheck {
 public:
  virtual ~ReleaseCheck() = default;
  // The server's release manifest (the message's bytes after its identifier) arrived.
  virtual bool AcceptManifest(const std::uint8_t* bytes, std::size_t length, std::string* refusal) = 0;
  // The server asks for these names to be deleted.
  virtual bool AcceptRemovals(const FileList& removals, std::string* refusal) = 0;
  // The server's list of the release's files (data: the 4-byte content checksum).
  virtual bool AcceptServerList(const FileList& files, std::string* refusal) = 0;
  // True when bytes are exactly what the release holds under name. Called on the patch
  // worker's thread, after the checks above have accepted; it must not change the check.
  virtual bool ContentMatches(const char* name, const std::uint8_t* bytes, std::size_t length) const = 0;
};

}  // namespace qv
