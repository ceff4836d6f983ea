/*
 * Codes text through one shared, reference-counted object that maps language ids to Huffman trees.
 * Packing and unpacking both fetch their tree through FindTree, then work on the caller's bit
 * buffer without the lock. A caller must therefore hold a reference from AcquireShared until its
 * call returns, since the last ReleaseShared deletes the trees.
 */
#include "serialize/StringCompressor.h"

#include <cstring>

#include "platform/Assert.h"
#include "platform/Mutex.h"
#include "serialize/BitBuffer.h"
#include "serialize/HuffmanCodeTree.h"

namespace qv {

const std::uint32_t DEFAULT_CHARACTER_FREQUENCIES[256] = {
    // 0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 722, 0, 0, 2, 0, 0,
    // 16
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 32
    11084, 58, 63, 1, 0, 31, 0, 317, 64, 64, 44, 0, 695, 62, 980, 266,
    // 48
    69, 67, 56, 7, 73, 3, 14, 2, 69, 1, 167, 9, 1, 2, 25, 94,
    // 64
    0, 195, 139, 34, 96, 48, 103, 56, 125, 653, 21, 5, 23, 64, 85, 44,
    // 80
    34, 7, 92, 76, 147, 12, 14, 57, 15, 39, 15, 1, 1, 1, 2, 3,
    // 96
    0, 3611, 845, 1077, 1884, 5870, 841, 1057, 2501, 3212, 164, 531, 2019, 1330, 3056, 4037,
    // 112
    848, 47, 2586, 2919, 4771, 1707, 535, 1106, 152, 1243, 100, 0, 2, 0, 10, 0,
    // 128..255 are all 0
};

namespace {

// Guards the singleton pointer, the reference count and every tree lookup (the map's
// lookup cache is written by each lookup).
Mutex& SharedLock() {
  // Built on first call, so the lock is ready even for a caller that runs during static
  // initialisation.
  static Mutex lock;
  return lock;
}
StringCompressor* instance = nullptr;  // under SharedLock
std::uint32_t referenceCount = 0;      // under SharedLock

}  // namespace

StringCompressor::StringCompressor() {
  auto* tree = new HuffmanCodeTree();
  tree->BuildFromFrequencies(DEFAULT_CHARACTER_FREQUENCIES);
  trees_.Set(0, tree);
}

StringCompressor::~StringCompressor() {
  for (unsigned i = 0; i < trees_.Size(); ++i) delete trees_.ValueAt(i);
  trees_.Clear();
}

void StringCompressor::AcquireShared() {
  MutexLock hold(SharedLock());
  if (referenceCount == 0) instance = new StringCompressor();
  ++referenceCount;
}

void StringCompressor::ReleaseShared() {
  MutexLock hold(SharedLock());
  QV_ASSERT(referenceCount > 0);
  if (--referenceCount == 0) {
    delete instance;
    instance = nullptr;
  }
}

StringCompressor* StringCompressor::Shared() {
  MutexLock hold(SharedLock());
  // The lock ends with this return and the pointer adds no reference, so it stays valid only while
  // the caller holds one.
  return instance;
}

const HuffmanCodeTree* StringCompressor::FindTree(std::uint32_t languageId) {
  MutexLock hold(SharedLock());
  return trees_.Has(languageId) ? trees_.Get(languageId) : nullptr;
}

void StringCompressor::PackString(const char* text, std::int32_t maxChars, BitBuffer& out, std::uint32_t languageId) {
  const HuffmanCodeTree* tree = FindTree(languageId);
  if (tree == nullptr) return;
  if (text == nullptr) {
    // A bit count of 0 still goes out, so the reader finds a complete, empty string.
    out.AppendPackedValue(std::uint32_t{0});
    return;
  }
  const std::size_t length = std::strlen(text);
  std::uint32_t characters = static_cast<std::uint32_t>(length);
  // Leaves room for the terminator: with maxChars 5, "hello" (length 5) is cut to "hell", while a
  // text of 4 passes whole. A maxChars of 0 or less sets no limit.
  if (maxChars > 0 && length >= static_cast<std::size_t>(maxChars)) characters = static_cast<std::uint32_t>(maxChars - 1);

  // The bit count precedes the code but is known only after coding, hence the separate buffer.
  BitBuffer coded;
  tree->EncodeBytes(reinterpret_cast<const unsigned char*>(text), characters, coded);
  const std::uint32_t bitCount = coded.BitLength();
  out.AppendPackedValue(bitCount);
  out.AppendBits(coded.Data(), bitCount, true);
}

bool StringCompressor::UnpackString(char* out, std::int32_t maxChars, BitBuffer& in, std::uint32_t languageId) {
  const HuffmanCodeTree* tree = FindTree(languageId);
  if (tree == nullptr || maxChars <= 0) return false;
  // Set before the first read, so a failure below leaves an empty string.
  out[0] = '\0';
  std::uint32_t bitCount = 0;
  if (!in.ExtractPackedValue(bitCount)) return false;
  if (bitCount > in.UnreadBits()) return false;
  const auto capacity = static_cast<std::uint32_t>(maxChars);
  const std::uint32_t decoded = tree->DecodeBytes(in, bitCount, capacity, reinterpret_cast<unsigned char*>(out));
  // With capacity 5, a decoded count of 3 puts the terminator at out[3]; a count of 5 or more puts
  // it at out[4], the last byte.
  out[decoded < capacity ? decoded : capacity - 1] = '\0';
  return true;
}

}  // namespace qv
