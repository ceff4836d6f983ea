// FileList::ReadFrom over arbitrary bytes. A refused stream leaves the list as it was; a
// decoded list must encode and decode to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filetransfer/FileList.h"
#include "serialize/BitBuffer.h"
#include "serialize/StringCompressor.h"

namespace {

bool SameEntries(const qv::FileList& a, const qv::FileList& b) {
  if (a.Size() != b.Size()) return false;
  for (std::uint32_t i = 0; i < a.Size(); ++i) {
    const qv::FileEntry& x = a[i];
    const qv::FileEntry& y = b[i];
    if (std::strcmp(x.name, y.name) != 0 || x.dataLength != y.dataLength || x.fileLength != y.fileLength ||
        x.context != y.context) {
      return false;
    }
    if (x.dataLength > 0 && std::memcmp(x.data, y.data, x.dataLength) != 0) return false;
  }
  return true;
}

}  // namespace

// One reference for the whole run, as a peer would hold it: the default code is built once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::StringCompressor::AcquireShared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::BitBuffer in(data, static_cast<std::uint32_t>(size), false);
  qv::FileList list;
  list.AddEntry("sentinel", nullptr, 0, 1, 0);
  if (!list.ReadFrom(in)) {
    if (list.Size() != 1 || std::strcmp(list[0].name, "sentinel") != 0) __builtin_trap();
    return 0;
  }
  if (list.Size() > qv::FILE_LIST_MAX_ENTRIES) __builtin_trap();
  qv::BitBuffer out;
  list.WriteTo(out);
  qv::FileList back;
  if (!back.ReadFrom(out) || out.UnreadBits() != 0 || !SameEntries(list, back)) __builtin_trap();
  return 0;
}
