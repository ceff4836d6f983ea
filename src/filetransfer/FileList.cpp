#include "filetransfer/FileList.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "filetransfer/ContentChecksum.h"
#include "filetransfer/FilePaths.h"
#include "platform/Assert.h"
#include "platform/MemoryHooks.h"
#include "platform/SafeFiles.h"
#include "serialize/BitBuffer.h"
#include "serialize/StringCompressor.h"

namespace qv {
namespace {

// The fewest bits one encoded entry takes: a packed 8-bit context (5), an empty packed
// string (8), the has-data and same-length bits (2). A count that would need more bits
// than remain is refused before anything is reserved for it.
constexpr std::uint64_t MIN_ENTRY_BITS = 15;

void ReleaseEntry(FileEntry& entry) {
  ReleaseBlock(entry.name);
  ReleaseBlock(entry.data);
  entry.name = nullptr;
  entry.data = nullptr;
}

}  // namespace

FileList::~FileList() { Clear(); }

void FileList::Swap(FileList& other) {
  DS_ArrayList<FileEntry> held(std::move(entries_));
  entries_ = std::move(other.entries_);
  other.entries_ = std::move(held);
}

bool FileList::Append(const char* name, const unsigned char* data, std::uint32_t dataLength,
                      std::uint32_t fileLength, std::uint8_t context) {
  const std::size_t nameLength = std::strlen(name);
  auto* nameCopy = static_cast<char*>(AllocateBlock(nameLength + 1));
  unsigned char* dataCopy = nullptr;
  if (dataLength > 0) dataCopy = static_cast<unsigned char*>(AllocateBlock(dataLength));
  if (nameCopy == nullptr || (dataLength > 0 && dataCopy == nullptr)) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    ReleaseBlock(nameCopy);
    ReleaseBlock(dataCopy);
    return false;
  }
  std::memcpy(nameCopy, name, nameLength + 1);
  if (dataLength > 0) std::memcpy(dataCopy, data, dataLength);
  entries_.Append(FileEntry{nameCopy, dataCopy, dataLength, fileLength, context});
  return true;
}

bool FileList::AddEntry(const char* name, const unsigned char* data, std::uint32_t dataLength,
                        std::uint32_t fileLength, std::uint8_t context) {
  if (name == nullptr) return false;
  // Names come from disk on the sending side: a long one is refused here, not fatal, and
  // before it could be sent cut short (the receiver's buffer holds 511 characters).
  if (std::strlen(name) > FILE_NAME_MAX_LENGTH) return false;
  QV_ASSERT(data != nullptr || dataLength == 0);
  for (std::uint32_t i = 0; i < entries_.Size(); ++i) {
    const FileEntry& entry = entries_[i];
    if (std::strcmp(entry.name, name) != 0) continue;
    if (entry.fileLength == fileLength && entry.dataLength == dataLength &&
        (dataLength == 0 || std::memcmp(entry.data, data, dataLength) == 0)) {
      return true;  // already listed exactly so
    }
    // A caller may pass a pointer into the entry being replaced: copy before releasing.
    FileList replacement;
    if (!replacement.Append(name, data, dataLength, fileLength, context)) return false;
    RemoveAt(i);
    entries_.Append(replacement.entries_[0]);
    replacement.entries_.Clear();  // the entry now belongs to this list
    return true;
  }
  return Append(name, data, dataLength, fileLength, context);
}

void FileList::RemoveAt(std::uint32_t index) {
  if (index >= entries_.Size()) return;
  ReleaseEntry(entries_[index]);
  entries_.RemoveAt(index);
}

void FileList::Clear() {
  for (FileEntry& entry : entries_) ReleaseEntry(entry);
  entries_.Clear();
}

void FileList::WriteTo(BitBuffer& out) const {
  StringCompressorReference compressor;
  out.AppendPackedValue(std::uint32_t{entries_.Size()});
  for (const FileEntry& entry : entries_) {
    out.AppendPackedValue(entry.context);
    compressor->PackString(entry.name, static_cast<std::int32_t>(FILE_NAME_MAX_CHARS), out, 0);
    out.AppendFlag(entry.dataLength > 0);
    if (entry.dataLength > 0) {
      out.AppendPackedValue(entry.dataLength);
      out.AppendBytes(entry.data, entry.dataLength);
    }
    out.AppendFlag(entry.fileLength == entry.dataLength);
    if (entry.fileLength != entry.dataLength) out.AppendPackedValue(entry.fileLength);
  }
}

bool FileList::AppendDecoded(BitBuffer& in, char* nameBuffer) {
  std::uint8_t context = 0;
  if (!in.ExtractPackedValue(context)) return false;
  if (!StringCompressor::Shared()->UnpackString(nameBuffer, static_cast<std::int32_t>(FILE_NAME_MAX_CHARS), in, 0)) {
    return false;
  }
  bool hasData = false;
  if (!in.ExtractFlag(hasData)) return false;
  std::uint32_t dataLength = 0;
  unsigned char* data = nullptr;
  if (hasData) {
    if (!in.ExtractPackedValue(dataLength)) return false;
    // Refuse before allocating: the limit, and the bytes actually present.
    if (dataLength > FILE_LIST_MAX_DATA_LENGTH) return false;
    if (std::uint64_t{dataLength} * 8u > in.UnreadBits()) return false;
    if (dataLength > 0) {
      data = static_cast<unsigned char*>(AllocateBlock(dataLength));
      if (data == nullptr) {
        NotifyOutOfMemory(__FILE__, __LINE__);
        return false;
      }
      in.ExtractBytes(data, dataLength);  // cannot fail: the length was checked above
    }
  }
  bool sameLength = false;
  std::uint32_t fileLength = dataLength;
  if (!in.ExtractFlag(sameLength) || (!sameLength && !in.ExtractPackedValue(fileLength))) {
    ReleaseBlock(data);
    return false;
  }
  const std::size_t nameLength = std::strlen(nameBuffer);
  auto* name = static_cast<char*>(AllocateBlock(nameLength + 1));
  if (name == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    ReleaseBlock(data);
    return false;
  }
  std::memcpy(name, nameBuffer, nameLength + 1);
  entries_.Append(FileEntry{name, data, dataLength, fileLength, context});  // no duplicate check
  return true;
}

bool FileList::ReadFrom(BitBuffer& in) {
  std::uint32_t count = 0;
  if (!in.ExtractPackedValue(count)) return false;
  if (count > FILE_LIST_MAX_ENTRIES || count * MIN_ENTRY_BITS > in.UnreadBits()) return false;

  StringCompressorReference compressor;
  // Decode aside and take the result only when all of it is good: a refused list leaves
  // this one as it was.
  FileList decoded;
  char name[FILE_NAME_MAX_CHARS];
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!decoded.AppendDecoded(in, name)) return false;
  }
  Swap(decoded);
  return true;
}

namespace {

// Local files are checksummed on this many threads at most (fewer on fewer cores): a
// delta update reads the whole installed release before it asks for anything.
constexpr unsigned STALE_SCAN_MOST_THREADS = 4;
// Below this many bytes listed in all one thread does it: starting threads would cost more.
constexpr std::uint64_t STALE_SCAN_PARALLEL_MIN_BYTES = 8u * 1024u * 1024u;

// What the local file of one entry turned out to be.
struct LocalFileState {
  bool current = false;         // length and checksum match: not stale
  bool withChecksum = false;    // report checksum with the entry
  std::uint32_t length = 0;     // the local file's length (0 when missing)
  unsigned char checksum[4] = {};
};

LocalFileState LookAtLocalFile(const SafeDirectory& base, bool baseOpen, const char* baseDirectory,
                               const FileEntry& entry, bool alwaysChecksum, bool neverChecksum) {
  LocalFileState state;
  // A name that climbs out of the directory, passes a link, names no regular file, or makes
  // a path too long to build, is not read: it counts as missing.
  char path[FILE_PATH_CAPACITY];
  FileDescriptor file;
  std::uint64_t length = 0;
  if (!baseOpen || HasParentReference(entry.name) || !JoinPath(baseDirectory, entry.name, path, sizeof path) ||
      !base.OpenForReading(entry.name, file, &length)) {
    return state;
  }
  state.length = static_cast<std::uint32_t>(length);
  if (state.length != entry.fileLength && !alwaysChecksum) return state;
  bool readable = false;
  const std::uint32_t checksum = FileContentChecksum(file.Get(), &readable);
  file.Reset();
  state.checksum[0] = static_cast<unsigned char>(checksum);
  state.checksum[1] = static_cast<unsigned char>(checksum >> 8);
  state.checksum[2] = static_cast<unsigned char>(checksum >> 16);
  state.checksum[3] = static_cast<unsigned char>(checksum >> 24);
  if (readable && state.length == entry.fileLength && entry.dataLength >= 4 &&
      std::memcmp(state.checksum, entry.data, 4) == 0) {
    state.current = true;
    return state;
  }
  // An unreadable file has no checksum to offer: ask for it whole.
  state.withChecksum = !neverChecksum && readable;
  return state;
}

}  // namespace

void FileList::CollectStaleFiles(const char* baseDirectory, FileList& out, bool alwaysChecksum,
                                 bool neverChecksum) const {
  // The base directory is the application's own choice; the names beneath it are not, so
  // they are resolved without following links, and only regular files are read.
  SafeDirectory base;
  const bool baseOpen = base.Open(baseDirectory);
  std::vector<LocalFileState> states(entries_.Size());
  std::uint64_t listedBytes = 0;
  for (const FileEntry& entry : entries_) listedBytes += entry.fileLength;
  const unsigned threads = listedBytes < STALE_SCAN_PARALLEL_MIN_BYTES || entries_.Size() < 2
                               ? 1u
                               : std::min({STALE_SCAN_MOST_THREADS, std::max(1u, std::thread::hardware_concurrency()),
                                           static_cast<unsigned>(entries_.Size())});
  // Each thread takes the next entry in turn; the results keep the list's order.
  std::atomic<std::uint32_t> next{0};
  auto scan = [&] {
    for (std::uint32_t i; (i = next.fetch_add(1)) < entries_.Size();)
      states[i] = LookAtLocalFile(base, baseOpen, baseDirectory, entries_[i], alwaysChecksum, neverChecksum);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(scan);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread does the rest
    }
  }
  scan();
  for (std::thread& helper : helpers) helper.join();
  for (std::uint32_t i = 0; i < entries_.Size(); ++i) {
    const LocalFileState& state = states[i];
    if (state.current) continue;
    out.AddEntry(entries_[i].name, state.withChecksum ? state.checksum : nullptr, state.withChecksum ? 4 : 0,
                 state.length, 0);
  }
}

void FileList::DeleteFiles(const char* baseDirectory) const {
  SafeDirectory base;
  base.Open(baseDirectory);  // when it cannot be opened, every deletion below fails and is reported
  char path[FILE_PATH_CAPACITY];
  for (const FileEntry& entry : entries_) {
    if (HasParentReference(entry.name)) return;
    if (!JoinPath(baseDirectory, entry.name, path, sizeof path)) {
      std::printf("FileList::DeleteFiles: unlink (%s) failed.", entry.name);
      continue;
    }
    // Regular files only, and never through a link. A file that is already gone is what the
    // removal asks for: the server names removed files on every update, not only the first.
    FileFailure failure = FileFailure::NONE;
    if (!base.DeleteFile(entry.name, &failure) && failure != FileFailure::NOT_FOUND)
      std::printf("FileList::DeleteFiles: unlink (%s) failed.", path);
  }
}

}  // namespace qv
