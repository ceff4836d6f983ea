#include "patch/ApplyBinaryPatch.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "patch/Bzip2BlockReader.h"
#include "patch/PatchFormat.h"
#include "patch/PatchStreamState.h"
#include "platform/MemoryHooks.h"

namespace qv {
namespace {

// Reads the control block's triples as they are needed, through a small window, so that a control
// block costs no memory however long it is; only its length limit bounds the work. It drives the
// library as AppendBzip2Stream does for a block that is not the last: one stream, and input that
// runs out before the end-of-stream mark simply ends the data.
class ControlStream {
 public:
  ControlStream(const std::uint8_t* input, std::size_t inputLength, std::size_t outputLimit)
      : input_(input), inputLength_(inputLength), outputLimit_(outputLimit) {}
  ~ControlStream() = default;
  ControlStream(const ControlStream&) = delete;
  ControlStream& operator=(const ControlStream&) = delete;

  // Copies the next 24-byte triple to triple; NONE on success.
  PatchFailure Next(std::uint8_t* triple) {
    while (windowEnd_ - windowStart_ < PATCH_TRIPLE_SIZE && !ended_) {
      if (const PatchFailure f = Fill(); f != PatchFailure::NONE) return f;
    }
    if (windowEnd_ - windowStart_ < PATCH_TRIPLE_SIZE) return PatchFailure::CONTROL_EXHAUSTED;
    std::memcpy(triple, window_ + windowStart_, PATCH_TRIPLE_SIZE);
    windowStart_ += PATCH_TRIPLE_SIZE;
    return PatchFailure::NONE;
  }

  // Decompresses what is left, so that damage past the last triple used still fails the patch.
  PatchFailure Drain() {
    while (!ended_) {
      windowStart_ = windowEnd_ = 0;
      if (const PatchFailure f = Fill(); f != PatchFailure::NONE) return f;
    }
    return PatchFailure::NONE;
  }

 private:
  static constexpr std::size_t WINDOW_SIZE = 16384;

  // Decompresses into the free part of the window until it is full or the data ends.
  PatchFailure Fill() {
    if (!started_) {
      started_ = true;
      if (!reader_.Begin()) return PatchFailure::BAD_BLOCK;
    }
    std::memmove(window_, window_ + windowStart_, windowEnd_ - windowStart_);
    windowEnd_ -= windowStart_;
    windowStart_ = 0;
    while (windowEnd_ < WINDOW_SIZE && !ended_) {
      const Bzip2BlockReader::Step step =
          reader_.Decompress(input_ + consumed_, inputLength_ - consumed_, window_ + windowEnd_, WINDOW_SIZE - windowEnd_);
      const int result = step.result;
      const std::size_t used = step.used;
      const std::size_t produced = step.produced;
      consumed_ += used;
      windowEnd_ += produced;
      total_ += produced;
      if (total_ > outputLimit_) return PatchFailure::BLOCK_TOO_LARGE;
      if (result == BZ_STREAM_END) {
        ended_ = true;
      } else if (result != BZ_OK) {
        return PatchFailure::BAD_BLOCK;
      } else if ((consumed_ == inputLength_ && windowEnd_ < WINDOW_SIZE) || (used == 0 && produced == 0)) {
        ended_ = true;  // a stream cut short ends the data; it is not an error by itself
      }
    }
    return PatchFailure::NONE;
  }

  const std::uint8_t* input_;
  std::size_t inputLength_;
  std::size_t outputLimit_;
  Bzip2BlockReader reader_;
  bool started_ = false;
  bool ended_ = false;
  std::size_t consumed_ = 0;
  std::size_t total_ = 0;
  std::size_t windowStart_ = 0;
  std::size_t windowEnd_ = 0;
  std::uint8_t window_[WINDOW_SIZE];
};

// Writes new[0, length) = diff + old in one pass, where the old read position is oldPos; the
// positions outside the old data take the diff bytes unchanged.
void CombineDiff(std::uint8_t* __restrict target, const std::uint8_t* __restrict diff, std::size_t length,
                 const std::uint8_t* __restrict oldData, std::size_t oldLength, std::int64_t oldPos) {
  const std::int64_t oldSize = static_cast<std::int64_t>(oldLength);
  const std::int64_t count = static_cast<std::int64_t>(length);
  const std::int64_t from = std::clamp<std::int64_t>(-oldPos, 0, count);
  const std::int64_t to = std::clamp<std::int64_t>(oldSize - oldPos, from, count);
  std::memcpy(target, diff, static_cast<std::size_t>(from));
  if (to > from) {
    const std::uint8_t* __restrict source = oldData + (oldPos + from);
    std::uint8_t* __restrict out = target + from;
    const std::uint8_t* __restrict in = diff + from;
    for (std::int64_t i = 0, n = to - from; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + source[i]);
  }
  std::memcpy(target + to, diff + to, static_cast<std::size_t>(count - to));
}

PatchFailure Apply(const std::uint8_t* oldData, std::size_t oldLength, const std::uint8_t* patch,
                   std::size_t patchLength, std::uint8_t** newData, std::size_t* newLength, std::size_t maxNewLength) {
  if (patch == nullptr || patchLength < PATCH_HEADER_SIZE) return PatchFailure::TOO_SHORT;
  if (std::memcmp(patch, PATCH_MAGIC, PATCH_MAGIC_SIZE) != 0) return PatchFailure::BAD_MAGIC;
  for (std::size_t offset = 8; offset < PATCH_HEADER_SIZE; offset += PATCH_NUMBER_SIZE) {
    if (!IsPatchNumberExact(patch + offset)) return PatchFailure::BAD_NUMBER;
  }
  const std::int64_t controlSize = ReadPatchNumber(patch + 8);
  const std::int64_t diffSize = ReadPatchNumber(patch + 16);
  const std::int64_t newSize = ReadPatchNumber(patch + 24);
  if (controlSize < 0 || diffSize < 0 || newSize < 0) return PatchFailure::BAD_NUMBER;
  const std::size_t c = static_cast<std::size_t>(controlSize);
  const std::size_t d = static_cast<std::size_t>(diffSize);
  const std::size_t n = static_cast<std::size_t>(newSize);
  // From the header alone: a few KB of nested bzip2 can claim gigabytes.
  if (n > maxNewLength) return PatchFailure::NEW_LENGTH_OVER_LIMIT;
  const std::size_t blockSpace = patchLength - PATCH_HEADER_SIZE;
  if (c > blockSpace || d > blockSpace - c) return PatchFailure::BLOCKS_PAST_END;
  const std::uint8_t* controlBlock = patch + PATCH_HEADER_SIZE;
  const std::uint8_t* diffBlock = controlBlock + c;
  const std::uint8_t* extraBlock = diffBlock + d;
  const std::size_t extraSize = blockSpace - c - d;

  // The diff and extra blocks each feed at most N new bytes: anything beyond is a bomb.
  PatchStreamState blocks;
  blocks.outputLimit = n;
  if (!AppendBzip2Stream(blocks, diffBlock, d, false)) {
    const bool tooLarge = blocks.exceededLimit;
    ReleasePatchStreamState(blocks);
    return tooLarge ? PatchFailure::BLOCK_TOO_LARGE : PatchFailure::BAD_BLOCK;
  }
  const std::size_t diffEnd = blocks.writtenTotal;
  blocks.outputLimit = diffEnd + n;
  if (!AppendBzip2Stream(blocks, extraBlock, extraSize, true)) {
    const bool tooLarge = blocks.exceededLimit;
    ReleasePatchStreamState(blocks);
    return tooLarge ? PatchFailure::BLOCK_TOO_LARGE : PatchFailure::BAD_BLOCK;
  }
  const std::size_t extraEnd = blocks.writtenTotal;
  // Every new byte comes from the diff or the extra block.
  if (n > extraEnd) {
    ReleasePatchStreamState(blocks);
    return PatchFailure::NEW_LENGTH_UNBACKED;
  }

  std::uint8_t* out = static_cast<std::uint8_t*>(AllocateBlock(n + 1));
  if (out == nullptr) {
    NotifyOutOfMemory("ApplyBinaryPatch", __LINE__);
    ReleasePatchStreamState(blocks);
    return PatchFailure::OUT_OF_MEMORY;
  }
  out[n] = 0;
  AdviseLargeBlock(out, n + 1);

  // A file of N bytes needs at most N + 1 triples (each but the first moves the new position).
  ControlStream control(controlBlock, c, PATCH_TRIPLE_SIZE * (n + 1));
  PatchFailure failure = PatchFailure::NONE;
  std::size_t newPos = 0;
  std::size_t diffPos = 0;
  std::size_t extraPos = diffEnd;
  std::int64_t oldPos = 0;
  std::uint8_t triple[PATCH_TRIPLE_SIZE];
  while (newPos < n && failure == PatchFailure::NONE) {
    if ((failure = control.Next(triple)) != PatchFailure::NONE) break;
    if (!IsPatchNumberExact(triple) || !IsPatchNumberExact(triple + 8) || !IsPatchNumberExact(triple + 16)) {
      failure = PatchFailure::BAD_NUMBER;
      break;
    }
    const std::int64_t x = ReadPatchNumber(triple);
    const std::int64_t y = ReadPatchNumber(triple + 8);
    const std::int64_t z = ReadPatchNumber(triple + 16);
    if (x < 0 || y < 0) {
      failure = PatchFailure::BAD_NUMBER;
    } else if (static_cast<std::size_t>(x) > n - newPos) {
      failure = PatchFailure::WRITE_PAST_END;
    } else if (static_cast<std::size_t>(x) > diffEnd - diffPos) {
      failure = PatchFailure::DIFF_PAST_END;
    } else {
      const std::size_t diffCount = static_cast<std::size_t>(x);
      CombineDiff(out + newPos, blocks.buffer + diffPos, diffCount, oldData, oldLength, oldPos);
      newPos += diffCount;
      diffPos += diffCount;
      oldPos += x;
      const std::size_t extraCount = static_cast<std::size_t>(y);
      if (extraCount > n - newPos) {
        failure = PatchFailure::WRITE_PAST_END;
      } else if (extraCount > extraEnd - extraPos) {
        failure = PatchFailure::EXTRA_PAST_END;
      } else {
        std::memcpy(out + newPos, blocks.buffer + extraPos, extraCount);
        newPos += extraCount;
        extraPos += extraCount;
        oldPos += z;
      }
    }
  }
  if (failure == PatchFailure::NONE) failure = control.Drain();
  ReleasePatchStreamState(blocks);
  if (failure != PatchFailure::NONE) {
    ReleaseBlock(out);
    return failure;
  }
  *newData = out;
  *newLength = n;
  return PatchFailure::NONE;
}

}  // namespace

const char* DescribePatchFailure(PatchFailure failure) {
  switch (failure) {
    case PatchFailure::NONE: return "no failure";
    case PatchFailure::TOO_SHORT: return "shorter than a patch header";
    case PatchFailure::BAD_MAGIC: return "not a BSDIFF40 patch";
    case PatchFailure::BAD_NUMBER: return "negative or oversized number in the patch";
    case PatchFailure::BLOCKS_PAST_END: return "block sizes exceed the patch";
    case PatchFailure::BAD_BLOCK: return "corrupt compressed block";
    case PatchFailure::BLOCK_TOO_LARGE: return "compressed block larger than the new file can use";
    case PatchFailure::NEW_LENGTH_OVER_LIMIT: return "new length exceeds the allowed size";
    case PatchFailure::NEW_LENGTH_UNBACKED: return "new length exceeds the diff and extra data";
    case PatchFailure::CONTROL_EXHAUSTED: return "control block ends before the new file is complete";
    case PatchFailure::WRITE_PAST_END: return "control triple writes past the new length";
    case PatchFailure::DIFF_PAST_END: return "control triple reads past the diff block";
    case PatchFailure::EXTRA_PAST_END: return "control triple reads past the extra block";
    case PatchFailure::OUT_OF_MEMORY: return "out of memory";
  }
  return "unknown failure";
}

bool ApplyBinaryPatch(const std::uint8_t* oldData, std::size_t oldLength, const std::uint8_t* patch,
                      std::size_t patchLength, std::uint8_t** newData, std::size_t* newLength,
                      PatchFailure* failure, std::size_t maxNewLength) {
  *newData = nullptr;
  *newLength = 0;
  const PatchFailure result = Apply(oldData, oldLength, patch, patchLength, newData, newLength, maxNewLength);
  if (failure != nullptr) *failure = result;
  return result == PatchFailure::NONE;
}

bool ApplyBinaryPatch(const std::uint8_t* oldData, std::size_t oldLength, const std::uint8_t* patch,
                      std::size_t patchLength, std::uint8_t** newData, std::size_t* newLength) {
  return ApplyBinaryPatch(oldData, oldLength, patch, patchLength, newData, newLength, nullptr);
}

}  // namespace qv
