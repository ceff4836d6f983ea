// What a receiver of file sets implements: one call per file, progress of large files, and
// the life cycle of the set. Also the record handed to those calls and the context codes.
#pragma once

#include <cstdint>

#include "platform/MemoryHooks.h"

namespace qv {

constexpr std::uint32_t ON_FILE_PATH_CAPACITY = 512;  // bytes of OnFileStruct::path, terminator included

// What a file's data is, or what became of it. The first two are set by the sender; the
// others by the receiving side's patch worker and file callback.
enum FileContext : std::uint8_t {
  PC_HASH_WITH_PATCH = 0,    // data: 4-byte ContentChecksum of the patched file, then a binary patch
  PC_WHOLE_FILE = 1,         // data: the complete file
  PC_WRITE_FAILED = 2,       // writing the file failed, also as a temporary
  PC_TARGET_MISSING = 3,     // the file to patch does not exist locally
  PC_PATCH_FAILED = 4,       // applying the patch failed
  PC_CHECKSUM_MISMATCH = 5,  // the patched result does not match the checksum
  PC_COPY_AT_RESTART = 6,    // written beside the file; waits for the restart script
  PC_FILE_RECEIVED = 7,      // a whole file arrived, before it is written
  PC_PATCH_RECEIVED = 8,     // a patch arrived, before it is applied
};

// One file of a set, as the callbacks see it.
struct OnFileStruct {
  std::uint32_t indexInSet;                 // 0-based position of the file in its set
  char path[ON_FILE_PATH_CAPACITY];         // name relative to the receiver's directory, zero-terminated
  unsigned char* data;                      // the file's data (from the allocation hooks); null in progress calls
  std::uint32_t sentLength;                 // bytes as transmitted (Huffman-coded size in a compressed set)
  std::uint32_t dataLength;                 // bytes in data
  std::uint16_t setId;                      // the set
  std::uint32_t filesInSet;                 // files in the set, from its header (0 before the header)
  std::uint32_t setSentLength;              // bytes of the whole set as transmitted, from its header
  std::uint32_t setDataLength;              // bytes of the whole set's data, from its header
  std::uint8_t context;                     // a FileContext code
};

class FileListTransferCBInterface : public MemoryOverride {
 public:
  virtual ~FileListTransferCBInterface() = default;
  // A file arrived. True: the caller releases file->data afterwards. False: the callee took
  // data over and releases it itself with ReleaseBlock.
  virtual bool FileArrived(OnFileStruct* file) = 0;
  // A file still arriving in parts; file->data is null.
  virtual void FileProgress(OnFileStruct* file, std::uint32_t partsReceived, std::uint32_t partsTotal,
                            std::uint32_t partLength) {
    (void)file;
    (void)partsReceived;
    (void)partsTotal;
    (void)partLength;
  }
  // Called at every tick of the transfer plug-in; false: the set is finished, drop it.
  virtual bool Poll() { return true; }
  // The set's last file arrived; false: drop the set now, true: keep it (Poll or a cancel ends it).
  virtual bool SetComplete() { return false; }
  // The set is being dropped; no further calls follow.
  virtual void Released() {}
};

}  // namespace qv
