// DS_RangeList: a sorted list of disjoint, merged ranges of unsigned integers, with its
// wire form (the acknowledgement ranges of a datagram).
//
// Wire form: the number of ranges as a packed 16-bit value, then per range one bit (1 when
// min == max), min as a raw fixed-width value and, when min != max, max the same way.
// Serialize and Deserialize are templates over the bit buffer so that this layer needs no
// serialisation header: any type with the operations used below fits (qv::BitBuffer does).
// Not thread-safe.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/Assert.h"
#include "platform/DS_OrderedList.h"

namespace qv {

// One range; min <= max.
template <class N>
struct DS_Range {
  N min;  // lowest number in the range
  N max;  // highest number in the range
};

// Orders a number against a range by the range's min (-1, 0, 1).
template <class N>
int DS_RangeComparison(const N& key, const DS_Range<N>& range) {
  if (key < range.min) return -1;
  if (key == range.min) return 0;
  return 1;
}

// Most ranges one serialised list holds: Serialize asserts on more, so a larger count can
// only come from a broken or hostile sender.
constexpr unsigned MAX_SERIALIZED_RANGES = 0xFFFEu;
static_assert(MAX_SERIALIZED_RANGES + 1u == static_cast<unsigned short>(-1), "Serialize's assertion limit");

template <class N>
class DS_RangeList {
  static_assert(std::is_unsigned_v<N>, "ranges are of unsigned numbers");

 public:
  void Insert(N n);                                 // adds n, extending or joining ranges
  unsigned Size() const { return ranges.Size(); }   // number of ranges
  void Clear() { ranges.Clear(); }                  // removes every range
  const DS_Range<N>& operator[](unsigned index) const { return ranges[index]; }  // range by index

  // Appends as many ranges, from the first, as fit in maxBits (each written while the bits
  // written so far plus 81 do not exceed maxBits); returns the bits appended. With
  // clearSerialized the written ranges leave the list.
  template <class Buffer>
  unsigned Serialize(Buffer& buffer, unsigned maxBits, bool clearSerialized);
  // Replaces the list with the ranges read from buffer, appended as read (no merging).
  // False on short input, a count above MAX_SERIALIZED_RANGES (which Serialize never
  // writes), or a range whose max is below its min; the list then holds what was read
  // before the fault.
  template <class Buffer>
  bool Deserialize(Buffer& buffer);

 private:
  static constexpr unsigned VALUE_BITS = 8u * sizeof(N);  // bits of one raw min or max

  DS_OrderedList<N, DS_Range<N>, DS_RangeComparison<N>> ranges;  // ordered by min
};

template <class N>
void DS_RangeList<N>::Insert(N n) {
  if (ranges.Size() == 0) {
    ranges.InsertAtEnd(DS_Range<N>{n, n});
    return;
  }
  bool objectExists;
  const unsigned i = ranges.FindIndex(n, objectExists);
  // The differences below are taken only in the direction known to be non-negative, so a
  // range ending at the largest N never wraps into a false neighbour.
  if (i == ranges.Size()) {
    DS_Range<N>& last = ranges[i - 1];
    if (n <= last.max) return;  // inside the last range
    if (n - last.max == 1)
      last.max = n;
    else
      ranges.InsertAtEnd(DS_Range<N>{n, n});
    return;
  }
  DS_Range<N>& here = ranges[i];
  if (n < here.min && here.min - n == 1) {
    here.min = n;
    if (i > 0 && here.min > ranges[i - 1].max && here.min - ranges[i - 1].max == 1) {
      ranges[i - 1].max = here.max;
      ranges.RemoveAt(i);
    }
    return;
  }
  if (n >= here.min && n <= here.max) return;
  if (i > 0) {
    DS_Range<N>& before = ranges[i - 1];
    if (n > before.max && n - before.max == 1) {
      before.max = n;
      if (here.min > n && here.min - n == 1) {
        before.max = here.max;
        ranges.RemoveAt(i);
      }
      return;
    }
    if (n >= before.min && n <= before.max) return;
  }
  ranges.InsertAtIndex(DS_Range<N>{n, n}, i);
}

template <class N>
template <class Buffer>
unsigned DS_RangeList<N>::Serialize(Buffer& buffer, unsigned maxBits, bool clearSerialized) {
  QV_ASSERT(ranges.Size() < (unsigned short)-1);
  Buffer scratch;
  unsigned written = 0;
  // 81 = the largest count (16 bits) plus the largest range (65 bits): what is written always fits.
  while (written < ranges.Size() && scratch.BitLength() + 81 <= maxBits) {
    const DS_Range<N>& range = ranges[written];
    scratch.AppendFlag(range.min == range.max);
    scratch.Append(range.min);
    if (range.min != range.max) scratch.Append(range.max);
    ++written;
  }
  const auto before = buffer.BitLength();
  buffer.AppendPackedValue(static_cast<std::uint16_t>(written));
  buffer.AppendFrom(scratch, scratch.BitLength());
  if (clearSerialized && written > 0) ranges.RemoveFront(written);
  return static_cast<unsigned>(buffer.BitLength() - before);
}

template <class N>
template <class Buffer>
bool DS_RangeList<N>::Deserialize(Buffer& buffer) {
  ranges.Clear();
  std::uint16_t count = 0;
  if (!buffer.ExtractPackedValue(count) || count > MAX_SERIALIZED_RANGES) return false;
  // Every range takes at least a flag and a min: refuse a count the input cannot hold.
  if (static_cast<std::uint64_t>(count) * (1u + VALUE_BITS) > buffer.UnreadBits()) return false;
  for (unsigned i = 0; i < count; ++i) {
    bool single = false;
    DS_Range<N> range{};
    if (!buffer.ExtractFlag(single) || !buffer.Extract(range.min)) return false;
    if (single)
      range.max = range.min;
    else if (!buffer.Extract(range.max))
      return false;
    if (range.max < range.min) return false;
    ranges.InsertAtEnd(range);
  }
  return true;
}

}  // namespace qv
