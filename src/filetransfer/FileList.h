// FileList: the list of file entries that the autopatcher and the update server exchange.
//
// One type serves as the server's description of an application (each entry's data is the
// file's 4-byte ContentChecksum), as the client's request for stale files (checksum and
// length of the local copy, or nothing when it is missing), as the list of files to delete,
// and as the client's own lists of files to fetch again or to move at restart.
//
// The encoding written by WriteTo is a wire format shared with the server:
//   packed u32 entry count, then per entry:
//     packed u8 context; the name as a packed string (maxChars 512);
//     1 bit has-data; when set: packed u32 dataLength, then the data bytes (not aligned);
//     1 bit "fileLength equals dataLength"; when clear: packed u32 fileLength.
#pragma once

#include <cstdint>

#include "platform/DS_ArrayList.h"

namespace qv {

class BitBuffer;

constexpr std::uint32_t FILE_LIST_MAX_ENTRIES = 10000;             // most entries a decoded list may announce
constexpr std::uint32_t FILE_LIST_MAX_DATA_LENGTH = 2000000000u;   // most data bytes a decoded entry may announce
constexpr std::uint32_t FILE_NAME_MAX_CHARS = 512;                 // the packed string's maxChars (buffer with terminator)
constexpr std::uint32_t FILE_NAME_MAX_LENGTH = FILE_NAME_MAX_CHARS - 1;  // longest name that travels uncut

// One entry; the list owns name and data (both from the allocation hooks).
struct FileEntry {
  char* name;                // file name relative to an application directory, zero-terminated
  unsigned char* data;       // checksum, checksum and patch, or file bytes; null when none
  std::uint32_t dataLength;  // bytes in data (0 when none)
  std::uint32_t fileLength;  // length of the file the entry describes
  std::uint8_t context;      // a PC_ code; lists this system builds use 0
};

class FileList {
 public:
  FileList() = default;  // empty
  ~FileList();           // releases every name and data block
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  // Adds copies of name and of dataLength bytes of data. An entry of the same name (exact,
  // case-sensitive) with equal lengths and data is left as it is; one that differs is
  // removed and the new entry appended. False, and nothing added, for a null name, a name
  // longer than FILE_NAME_MAX_LENGTH (it would arrive cut), or a failed allocation.
  bool AddEntry(const char* name, const unsigned char* data, std::uint32_t dataLength, std::uint32_t fileLength,
                std::uint8_t context);
  void RemoveAt(std::uint32_t index);  // later entries move down in order; past the end is ignored
  void Clear();                        // releases every entry

  void WriteTo(BitBuffer& out) const;  // appends the encoding above
  // Replaces this list with one decoded from the read position. Refuses (false, this list
  // and its memory unchanged) a short or malformed stream, more than FILE_LIST_MAX_ENTRIES
  // entries, or a count or data length the remaining bits cannot hold, before allocating.
  bool ReadFrom(BitBuffer& in);

  // Adds to out every entry whose file under baseDirectory is missing or differs: a missing
  // (or unreadable) file with no data and length 0; a file of another length, when
  // alwaysChecksum is false, with no data and its length; otherwise, when length or checksum
  // differ, its 4-byte checksum (no data when neverChecksum) and length. Entries whose data
  // holds fewer than 4 bytes count as different. Names are resolved beneath baseDirectory
  // without following links; a name with "..", or one that passes a link or names no
  // regular file (a directory, FIFO, socket or device), is never read and counts as missing.
  void CollectStaleFiles(const char* baseDirectory, FileList& out, bool alwaysChecksum, bool neverChecksum) const;
  // Deletes each listed file under baseDirectory, in order, printing
  // "FileList::DeleteFiles: unlink (<path>) failed." for each failure (a file already gone is
  // none); stops silently at the
  // first name containing "..". Only regular files are removed, never through a link:
  // directories, links, FIFOs, sockets and devices stay, and their names fail.
  void DeleteFiles(const char* baseDirectory) const;

  std::uint32_t Size() const { return entries_.Size(); }                        // number of entries
  const FileEntry& operator[](std::uint32_t index) const { return entries_[index]; }  // one entry (index < Size())
  void Swap(FileList& other);                                                   // exchanges the entries of two lists

 private:
  bool Append(const char* name, const unsigned char* data, std::uint32_t dataLength, std::uint32_t fileLength,
              std::uint8_t context);
  bool AppendDecoded(BitBuffer& in, char* nameBuffer);

  DS_ArrayList<FileEntry> entries_;  // in insertion order
};

}  // namespace qv
