// Decodes arbitrary bytes as the acknowledgement ranges of a datagram. Whatever decodes
// must encode again and decode to the same list.
#include <cstddef>
#include <cstdint>

#include "platform/DS_RangeList.h"
#include "serialize/BitBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1u << 20) return 0;
  qv::BitBuffer in(data, static_cast<std::uint32_t>(size), false);
  qv::DS_RangeList<std::uint32_t> list;
  if (!list.Deserialize(in)) return 0;
  for (unsigned i = 0; i < list.Size(); ++i)
    if (list[i].max < list[i].min) __builtin_trap();
  if (in.ReadPosition() > size * 8u) __builtin_trap();
  // Deserialize refuses a count that Serialize (which asserts on more) could not have written.
  if (list.Size() > qv::MAX_SERIALIZED_RANGES) __builtin_trap();

  qv::BitBuffer out;
  const unsigned bits = list.Serialize(out, 0xFFFFFFFFu, false);
  if (bits != out.BitLength()) __builtin_trap();
  qv::DS_RangeList<std::uint32_t> again;
  if (!again.Deserialize(out)) __builtin_trap();
  if (again.Size() != list.Size()) __builtin_trap();
  for (unsigned i = 0; i < list.Size(); ++i)
    if (again[i].min != list[i].min || again[i].max != list[i].max) __builtin_trap();

  // The same list inserted number by number must come out sorted, disjoint and merged.
  qv::DS_RangeList<std::uint32_t> merged;
  unsigned inserted = 0;
  for (unsigned i = 0; i < list.Size() && inserted < 4096; ++i)
    for (std::uint64_t n = list[i].min; n <= list[i].max && inserted < 4096; ++n, ++inserted)
      merged.Insert(static_cast<std::uint32_t>(n));
  for (unsigned i = 1; i < merged.Size(); ++i)
    if (merged[i].min <= merged[i - 1].max || merged[i].min - merged[i - 1].max < 2) __builtin_trap();
  return 0;
}
