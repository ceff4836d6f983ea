#include "patch/PatchStreamState.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/MemoryHooks.h"

namespace qv {
namespace {

constexpr std::size_t MIN_FIRST_CAPACITY = 5000;

// Most bytes the buffer ever needs: the limit plus one, so that a stream producing more than the
// limit is seen doing so rather than silently cut off.
std::size_t CapacityCeiling(const PatchStreamState& state) {
  return state.outputLimit == SIZE_MAX ? SIZE_MAX : state.outputLimit + 1;
}

bool InitDecompressor(PatchStreamState& state) { return state.reader.Begin(); }

void EndDecompressor(PatchStreamState& state) { state.reader.End(); }

// Grows the buffer by at least step bytes and at least its own size (so that a long run of small
// steps stays linear in the output), never past the ceiling. False when it cannot grow.
bool Grow(PatchStreamState& state, std::size_t step) {
  const std::size_t ceiling = CapacityCeiling(state);
  if (state.capacity >= ceiling) return state.writtenTotal < state.capacity;
  std::size_t growth = std::max({step, state.capacity, std::size_t{1}});
  std::size_t newCapacity = ceiling - state.capacity < growth ? ceiling : state.capacity + growth;
  void* grown = std::realloc(state.buffer, newCapacity);
  if (grown == nullptr) {
    NotifyOutOfMemory("PatchStreamState", __LINE__);
    return false;
  }
  state.buffer = static_cast<std::uint8_t*>(grown);
  state.capacity = newCapacity;
  AdviseLargeBlock(state.buffer, state.capacity);
  return true;
}

bool Fail(PatchStreamState& state) {
  ReleasePatchStreamState(state);
  return false;
}

}  // namespace

void AdviseLargeBlock(void* block, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  if (size < 2 * HUGE_PAGE) return;
  // Only whole huge pages inside the block, so the advice never reaches memory it does not own.
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(HUGE_PAGE - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

void ReleasePatchStreamState(PatchStreamState& state) {
  std::free(state.buffer);
  state.buffer = nullptr;
  state.capacity = 0;
  EndDecompressor(state);
}

bool AppendBzip2Stream(PatchStreamState& state, const std::uint8_t* input, std::size_t inputLength,
                       bool isLast) {
  state.exceededLimit = false;
  if (state.buffer == nullptr) {
    const std::size_t first = std::min(std::max(inputLength * 2, MIN_FIRST_CAPACITY), CapacityCeiling(state));
    state.buffer = static_cast<std::uint8_t*>(std::malloc(first));
    if (state.buffer == nullptr) {
      NotifyOutOfMemory("PatchStreamState", __LINE__);
      return Fail(state);
    }
    state.capacity = first;
    state.writtenTotal = 0;
  }
  if (!state.reader.Live() && !InitDecompressor(state)) return Fail(state);

  std::size_t consumed = 0;
  if (state.writtenTotal == state.capacity && !Grow(state, inputLength * 4)) return Fail(state);
  for (;;) {
    const Bzip2BlockReader::Step step = state.reader.Decompress(input + consumed, inputLength - consumed,
                                                                state.buffer + state.writtenTotal,
                                                                state.capacity - state.writtenTotal);
    const int result = step.result;
    const std::size_t used = step.used;
    const std::size_t produced = step.produced;
    consumed += used;
    state.consumedTotal += used;
    state.writtenTotal += produced;
    if (state.writtenTotal > state.outputLimit) {
      state.exceededLimit = true;
      return Fail(state);
    }

    if (result == BZ_STREAM_END) {
      EndDecompressor(state);
      if (!isLast) return true;
      // The last block may hold further streams after this one.
      if (!InitDecompressor(state)) return Fail(state);
    } else {
      // A library error fails the stream even when it coincides with the end of the input.
      if (result != BZ_OK) return Fail(state);
      const bool inputDone = consumed == inputLength;
      const bool spaceLeft = state.writtenTotal < state.capacity;
      if ((inputDone && spaceLeft) || (used == 0 && produced == 0)) {
        // Give back the unused tail; keep at least one byte so the buffer stays a valid block.
        void* shrunk = std::realloc(state.buffer, std::max<std::size_t>(state.writtenTotal, 1));
        if (shrunk != nullptr) {
          state.buffer = static_cast<std::uint8_t*>(shrunk);
          state.capacity = std::max<std::size_t>(state.writtenTotal, 1);
        }
        return true;
      }
    }
    if ((state.writtenTotal == state.capacity || used == 0) && !Grow(state, inputLength * 4)) {
      // The buffer is at its ceiling; only a full one means the stream cannot go on.
      if (state.writtenTotal == state.capacity) return Fail(state);
    }
  }
}

}  // namespace qv
