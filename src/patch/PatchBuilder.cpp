#include "patch/PatchBuilder.h"

#include <bzlib.h>
#include <divsufsort.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "patch/PatchFormat.h"

namespace qv {
namespace {

// One control triple: bytes taken from the diff block, bytes copied from the extra block, and the
// move of the old read position afterwards. Inputs below 2^31 bytes keep all three in 32 bits.
struct Triple {
  std::int32_t diffLength;
  std::int32_t extraLength;
  std::int32_t seek;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Number of leading bytes a and b share.
std::int64_t MatchLength(const std::uint8_t* a, std::int64_t aLength, const std::uint8_t* b, std::int64_t bLength) {
  const std::int64_t limit = std::min(aLength, bLength);
  std::int64_t i = 0;
  while (i + 8 <= limit) {
    std::uint64_t wa;
    std::uint64_t wb;
    std::memcpy(&wa, a + i, 8);
    std::memcpy(&wb, b + i, 8);
    if (wa != wb) return i + (__builtin_ctzll(wa ^ wb) >> 3);  // little-endian: first differing byte
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// Longest-match search over the sorted suffixes of the old file, as bsdiff does it: a binary
// search for the new data's place among the suffixes, then the longer match of the two
// neighbours. A table of where each prefix of the first bits (up to 24) starts in the suffix
// array narrows the search before it begins, which saves most of the cache misses of a search
// over a large file. Every suffix outside a prefix's range shares fewer bits with the pattern, so
// the match found is as long as a search over the whole array would find (except, rarely, by a
// byte or two when the range holds only the file's last suffixes, whose missing bytes count as
// zero: a shorter match there costs a few patch bytes, never correctness). The table has one
// 4-byte entry per 16 old bytes or fewer, a quarter of the old file's size at most.
//
// The suffix array is sorted with 32-bit entries and then packed in place to the bits an old
// position needs (26 for 64 MiB), which keeps 4/5 of its memory while the new file is matched.
class SuffixIndex {
 public:
  SuffixIndex(const std::uint8_t* oldData, std::int64_t oldLength)
      : old_(oldData), oldLength_(oldLength), keyBits_(KeyBitsFor(oldLength)) {}

  // Sorts the suffixes; false when memory runs out.
  bool Build() {
    if (oldLength_ == 0) return true;
    const std::size_t n = static_cast<std::size_t>(oldLength_);
    suffixes_.reset(static_cast<std::uint8_t*>(std::malloc(sizeof(saidx_t) * n)));
    if (!suffixes_) return false;
    if (divsufsort(old_, reinterpret_cast<saidx_t*>(suffixes_.get()), static_cast<saidx_t>(n)) != 0) return false;
    if (!Pack()) return false;
    const std::size_t keys = std::size_t{1} << keyBits_;
    starts_.reset(static_cast<std::int32_t*>(std::calloc(keys + 1, sizeof(std::int32_t))));
    if (!starts_) return false;
    // A suffix's key is its first bits, the bytes missing at the end of the file counting as
    // zero: a suffix sorts before every longer one it is a prefix of, so the keys rise along the
    // suffix array and each key's suffixes form one range, found by counting.
    for (std::int64_t i = 0; i < oldLength_; ++i) ++starts_[Key(old_ + i, oldLength_ - i) + 1];
    for (std::size_t k = 1; k <= keys; ++k) starts_[k] += starts_[k - 1];
    return true;
  }

  // Length of the longest match of pattern in the old file, and its old position in *pos.
  std::int64_t Search(const std::uint8_t* pattern, std::int64_t patternLength, std::int64_t* pos) const {
    if (oldLength_ == 0) {
      *pos = 0;
      return 0;
    }
    std::int64_t first = 0;
    std::int64_t last = oldLength_ - 1;
    // The longest prefix of the pattern that some suffix starts with bounds the search.
    const std::size_t key = Key(pattern, patternLength);
    for (int bits = static_cast<int>(std::min<std::int64_t>(keyBits_, 8 * patternLength)); bits > 0; bits -= 8) {
      const int shift = keyBits_ - bits;
      const std::size_t prefix = key >> shift;
      const std::int32_t begin = starts_[prefix << shift];
      const std::int32_t end = starts_[(prefix + 1) << shift];
      if (end > begin) {
        first = begin;
        last = end - 1;
        break;
      }
    }
    while (last - first >= 2) {
      const std::int64_t middle = first + (last - first) / 2;
      const std::int64_t at = SuffixAt(middle);
      if (std::memcmp(old_ + at, pattern, static_cast<std::size_t>(std::min(oldLength_ - at, patternLength))) < 0) {
        first = middle;
      } else {
        last = middle;
      }
    }
    const std::int64_t atFirst = SuffixAt(first);
    const std::int64_t atLast = SuffixAt(last);
    const std::int64_t lengthFirst = MatchLength(old_ + atFirst, oldLength_ - atFirst, pattern, patternLength);
    const std::int64_t lengthLast = MatchLength(old_ + atLast, oldLength_ - atLast, pattern, patternLength);
    if (lengthFirst > lengthLast) {
      *pos = atFirst;
      return lengthFirst;
    }
    *pos = atLast;
    return lengthLast;
  }

 private:
  static constexpr int MIN_KEY_BITS = 8;
  static constexpr int MAX_KEY_BITS = 24;

  // Rewrites the 32-bit entries as entryBits_-bit ones from the front of the same block. Entry i
  // ends at bit (i + 1) * entryBits_ <= (i + 1) * 31, before byte 4 * (i + 1) where the 32-bit
  // entry i + 1 starts: writing never reaches an entry not yet read.
  bool Pack() {
    const std::size_t n = static_cast<std::size_t>(oldLength_);
    while (entryBits_ < 31 && (std::size_t{1} << entryBits_) < n) ++entryBits_;
    std::uint8_t* bytes = suffixes_.get();
    for (std::size_t i = 0; i < n; ++i) {
      saidx_t entry;
      std::memcpy(&entry, bytes + 4 * i, sizeof entry);
      const std::uint64_t bit = std::uint64_t{i} * static_cast<std::uint64_t>(entryBits_);
      const unsigned shift = static_cast<unsigned>(bit & 7);
      const std::uint64_t value = static_cast<std::uint64_t>(entry) << shift;
      std::uint8_t* at = bytes + (bit >> 3);
      at[0] = static_cast<std::uint8_t>((at[0] & ((1u << shift) - 1)) | (value & 0xFF));
      for (unsigned k = 1; k * 8 < shift + static_cast<unsigned>(entryBits_); ++k) {
        at[k] = static_cast<std::uint8_t>(value >> (8 * k));
      }
    }
    // Eight spare bytes let SuffixAt read any entry with one 8-byte load.
    const std::size_t used = (n * static_cast<std::size_t>(entryBits_) + 7) / 8;
    void* shrunk = std::realloc(suffixes_.get(), used + 8);
    if (shrunk == nullptr) return false;
    (void)suffixes_.release();
    suffixes_.reset(static_cast<std::uint8_t*>(shrunk));
    std::memset(suffixes_.get() + used, 0, 8);
    return true;
  }

  std::int64_t SuffixAt(std::int64_t i) const {
    const std::uint64_t bit = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(entryBits_);
    std::uint64_t word;
    std::memcpy(&word, suffixes_.get() + (bit >> 3), sizeof word);
    return static_cast<std::int64_t>((word >> (bit & 7)) & ((std::uint64_t{1} << entryBits_) - 1));
  }

  // One table entry per 16 old bytes or fewer, between one and three bytes of key.
  static int KeyBitsFor(std::int64_t oldLength) {
    int bits = MIN_KEY_BITS;
    while (bits < MAX_KEY_BITS && (std::int64_t{16} << bits) <= oldLength) ++bits;
    return bits;
  }

  // The first keyBits_ bits of data, missing bytes counting as zero.
  std::size_t Key(const std::uint8_t* data, std::int64_t length) const {
    std::size_t key = 0;
    for (int k = 0; k < 3; ++k) key = key << 8 | (k < length ? data[k] : 0);
    return key >> (MAX_KEY_BITS - keyBits_);
  }

  const std::uint8_t* old_;
  std::int64_t oldLength_;
  int keyBits_;
  std::unique_ptr<std::uint8_t[], FreeDeleter> suffixes_;  // packed entries of entryBits_ bits
  int entryBits_ = 1;
  std::unique_ptr<std::int32_t[], FreeDeleter> starts_;
};

// The bsdiff 4.x scan: walks the new file, finds for each stretch the old match that an
// approximate (byte-wise added) copy extends best, and emits one triple per stretch.
void Match(const SuffixIndex& index, const std::uint8_t* old, std::int64_t oldSize, const std::uint8_t* cur,
           std::int64_t newSize, std::vector<Triple>& triples) {
  std::int64_t scan = 0;
  std::int64_t len = 0;
  std::int64_t pos = 0;
  std::int64_t lastScan = 0;
  std::int64_t lastPos = 0;
  std::int64_t lastOffset = 0;
  while (scan < newSize) {
    std::int64_t oldScore = 0;
    std::int64_t scsc = scan += len;
    for (; scan < newSize; ++scan) {
      len = index.Search(cur + scan, newSize - scan, &pos);
      for (; scsc < scan + len; ++scsc) {
        if (scsc + lastOffset < oldSize && old[scsc + lastOffset] == cur[scsc]) ++oldScore;
      }
      if ((len == oldScore && len != 0) || len > oldScore + 8) break;
      if (scan + lastOffset < oldSize && old[scan + lastOffset] == cur[scan]) --oldScore;
    }
    if (len == oldScore && scan != newSize) continue;

    // Extend the previous match forwards while it keeps more than half its bytes equal.
    std::int64_t lengthForward = 0;
    {
      std::int64_t same = 0;
      std::int64_t best = 0;
      for (std::int64_t i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
        if (old[lastPos + i] == cur[lastScan + i]) ++same;
        ++i;
        if (same * 2 - i > best * 2 - lengthForward) {
          best = same;
          lengthForward = i;
        }
      }
    }
    // Extend the new match backwards the same way.
    std::int64_t lengthBack = 0;
    if (scan < newSize) {
      std::int64_t same = 0;
      std::int64_t best = 0;
      for (std::int64_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
        if (old[pos - i] == cur[scan - i]) ++same;
        if (same * 2 - i > best * 2 - lengthBack) {
          best = same;
          lengthBack = i;
        }
      }
    }
    // Where the two extensions overlap, split them where the bytes fit best.
    if (lastScan + lengthForward > scan - lengthBack) {
      const std::int64_t overlap = (lastScan + lengthForward) - (scan - lengthBack);
      std::int64_t same = 0;
      std::int64_t best = 0;
      std::int64_t split = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        if (cur[lastScan + lengthForward - overlap + i] == old[lastPos + lengthForward - overlap + i]) ++same;
        if (cur[scan - lengthBack + i] == old[pos - lengthBack + i]) --same;
        if (same > best) {
          best = same;
          split = i + 1;
        }
      }
      lengthForward += split - overlap;
      lengthBack -= split;
    }
    triples.push_back(Triple{static_cast<std::int32_t>(lengthForward),
                             static_cast<std::int32_t>((scan - lengthBack) - (lastScan + lengthForward)),
                             static_cast<std::int32_t>((pos - lengthBack) - (lastPos + lengthForward))});
    lastScan = scan - lengthBack;
    lastPos = pos - lengthBack;
    lastOffset = pos - scan;
  }
}

// One bzip2 stream (level 9, as bsdiff writes it) compressed straight into the sink.
class BlockWriter {
 public:
  explicit BlockWriter(PatchSink& sink) : sink_(sink) {}
  ~BlockWriter() {
    if (live_) BZ2_bzCompressEnd(&stream_);
  }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  bool Begin() {
    std::memset(&stream_, 0, sizeof stream_);
    live_ = BZ2_bzCompressInit(&stream_, 9, 0, 0) == BZ_OK;
    return live_;
  }

  bool Write(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
      const unsigned given = static_cast<unsigned>(std::min<std::size_t>(length, 1u << 30));
      stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
      stream_.avail_in = given;
      while (stream_.avail_in > 0) {
        if (!Pump(BZ_RUN)) return false;
      }
      data += given;
      length -= given;
    }
    return true;
  }

  // Ends the stream; *compressedSize is what it took in the sink.
  bool Finish(std::uint64_t* compressedSize) {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    int result;
    do {
      stream_.next_out = reinterpret_cast<char*>(out_);
      stream_.avail_out = sizeof out_;
      result = BZ2_bzCompress(&stream_, BZ_FINISH);
      if (result != BZ_FINISH_OK && result != BZ_STREAM_END) return false;
      if (!sink_.Append(out_, sizeof out_ - stream_.avail_out)) return false;
    } while (result != BZ_STREAM_END);
    *compressedSize = (std::uint64_t{stream_.total_out_hi32} << 32) | stream_.total_out_lo32;
    BZ2_bzCompressEnd(&stream_);
    live_ = false;
    return true;
  }

 private:
  bool Pump(int action) {
    stream_.next_out = reinterpret_cast<char*>(out_);
    stream_.avail_out = sizeof out_;
    if (BZ2_bzCompress(&stream_, action) != BZ_RUN_OK) return false;
    return sink_.Append(out_, sizeof out_ - stream_.avail_out);
  }

  PatchSink& sink_;
  bz_stream stream_{};
  bool live_ = false;
  std::uint8_t out_[1 << 16];
};

bool SetError(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return false;
}

// Compresses the three blocks one after the other into the sink, regenerating the diff and extra
// bytes from the triples so that neither block is ever held uncompressed.
bool WriteBlocks(const std::vector<Triple>& triples, const std::uint8_t* old, const std::uint8_t* cur,
                 std::int64_t newSize, PatchSink& sink, std::uint64_t* controlSize, std::uint64_t* diffSize,
                 std::string* error) {
  auto writer = std::make_unique<BlockWriter>(sink);
  const auto failed = [&]() { return SetError(error, "cannot compress or store the patch"); };

  if (!writer->Begin()) return failed();
  for (const Triple& t : triples) {
    std::uint8_t bytes[PATCH_TRIPLE_SIZE];
    WritePatchNumber(t.diffLength, bytes);
    WritePatchNumber(t.extraLength, bytes + 8);
    WritePatchNumber(t.seek, bytes + 16);
    if (!writer->Write(bytes, sizeof bytes)) return failed();
  }
  if (!writer->Finish(controlSize)) return failed();

  if (!writer->Begin()) return failed();
  std::uint8_t scratch[1 << 15];
  std::int64_t newPos = 0;
  std::int64_t oldPos = 0;
  for (const Triple& t : triples) {
    for (std::int64_t done = 0; done < t.diffLength;) {
      const std::int64_t n = std::min<std::int64_t>(t.diffLength - done, sizeof scratch);
      const std::uint8_t* a = cur + newPos + done;
      const std::uint8_t* b = old + oldPos + done;
      for (std::int64_t i = 0; i < n; ++i) scratch[i] = static_cast<std::uint8_t>(a[i] - b[i]);
      if (!writer->Write(scratch, static_cast<std::size_t>(n))) return failed();
      done += n;
    }
    newPos += t.diffLength + t.extraLength;
    oldPos += t.diffLength + t.seek;
  }
  if (!writer->Finish(diffSize)) return failed();

  if (!writer->Begin()) return failed();
  newPos = 0;
  for (const Triple& t : triples) {
    newPos += t.diffLength;
    if (!writer->Write(cur + newPos, static_cast<std::size_t>(t.extraLength))) return failed();
    newPos += t.extraLength;
  }
  std::uint64_t extraSize = 0;
  if (!writer->Finish(&extraSize)) return failed();
  return newPos == newSize || SetError(error, "internal error: triples do not cover the new file");
}

}  // namespace

bool MemoryPatchSink::Append(const std::uint8_t* data, std::size_t length) {
  bytes_.insert(bytes_.end(), data, data + length);
  return true;
}

bool MemoryPatchSink::RewriteHeader(const std::uint8_t* header) {
  if (bytes_.size() < PATCH_HEADER_SIZE) return false;
  std::memcpy(bytes_.data(), header, PATCH_HEADER_SIZE);
  return true;
}

bool BuildBinaryPatch(const std::uint8_t* oldData, std::size_t oldLength, const NewFileLoader& loadNew,
                      PatchSink& sink, std::string* error) {
  if (oldLength >= PATCH_INPUT_LIMIT) return SetError(error, "old file is 2 GiB or larger, too large for a patch");
  const std::int64_t oldSize = static_cast<std::int64_t>(oldLength);
  try {
    std::vector<Triple> triples;
    const std::uint8_t* newData = nullptr;
    std::size_t newLength = 0;
    {
      SuffixIndex index(oldData, oldSize);
      if (!index.Build()) return SetError(error, "out of memory sorting the old file");
      if (!loadNew(&newData, &newLength, error)) return false;
      if (newLength >= PATCH_INPUT_LIMIT) return SetError(error, "new file is 2 GiB or larger, too large for a patch");
      Match(index, oldData, oldSize, newData, static_cast<std::int64_t>(newLength), triples);
    }  // the suffix array goes before compression starts
    const std::int64_t newSize = static_cast<std::int64_t>(newLength);

    std::uint8_t header[PATCH_HEADER_SIZE] = {};
    if (!sink.Append(header, sizeof header)) return SetError(error, "cannot store the patch");
    std::uint64_t controlSize = 0;
    std::uint64_t diffSize = 0;
    if (!WriteBlocks(triples, oldData, newData, newSize, sink, &controlSize, &diffSize, error)) return false;
    if (controlSize >= PATCH_INPUT_LIMIT || diffSize >= PATCH_INPUT_LIMIT) {
      return SetError(error, "compressed blocks of 2 GiB or more cannot be encoded");
    }
    std::memcpy(header, PATCH_MAGIC, PATCH_MAGIC_SIZE);
    WritePatchNumber(static_cast<std::int64_t>(controlSize), header + 8);
    WritePatchNumber(static_cast<std::int64_t>(diffSize), header + 16);
    WritePatchNumber(newSize, header + 24);
    if (!sink.RewriteHeader(header)) return SetError(error, "cannot store the patch");
    return true;
  } catch (const std::bad_alloc&) {
    return SetError(error, "out of memory");
  }
}

bool BuildBinaryPatch(const std::uint8_t* oldData, std::size_t oldLength, const std::uint8_t* newData,
                      std::size_t newLength, PatchSink& sink, std::string* error) {
  // Refused up front so that no sorting is spent on an input that cannot be encoded.
  if (newLength >= PATCH_INPUT_LIMIT) return SetError(error, "new file is 2 GiB or larger, too large for a patch");
  return BuildBinaryPatch(
      oldData, oldLength,
      [newData, newLength](const std::uint8_t** data, std::size_t* length, std::string*) {
        *data = newData;
        *length = newLength;
        return true;
      },
      sink, error);
}

}  // namespace qv
