// Drives ApplyBinaryPatch with arbitrary patches, as a patch from the network would arrive.
//
// Two input forms:
//  - raw: two bytes (little-endian) giving the old file's length, the old file, then the patch;
//  - 'S' then structured: the lengths of the old file and of the uncompressed control, diff and
//    extra blocks (two bytes each), a flag byte, [two bytes of N], then those bytes. The harness
//    compresses the blocks itself, so that mutations reach the control triples instead of
//    dying in a bzip2 checksum, and checks the result against a plain reading of the format.
#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "patch/ApplyBinaryPatch.h"
#include "patch/PatchFormat.h"
#include "platform/MemoryHooks.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Compress(const std::uint8_t* data, std::size_t length) {
  unsigned int outLength = static_cast<unsigned int>(length + length / 100 + 700);
  Bytes out(outLength);
  char none = 0;
  char* source = length == 0 ? &none : const_cast<char*>(reinterpret_cast<const char*>(data));
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &outLength, source,
                               static_cast<unsigned int>(length), 1, 0, 0) != BZ_OK) {
    __builtin_trap();
  }
  out.resize(outLength);
  return out;
}

void Append(Bytes& to, const std::uint8_t* data, std::size_t length) { to.insert(to.end(), data, data + length); }

void AppendNumber(Bytes& to, std::int64_t value) {
  std::uint8_t bytes[8];
  qv::WritePatchNumber(value, bytes);
  Append(to, bytes, 8);
}

// The format read plainly from uncompressed blocks: true with the result, or false.
bool ReferenceApply(const std::uint8_t* old, std::int64_t oldLength, const std::uint8_t* control,
                    std::size_t controlLength, const std::uint8_t* diff, std::int64_t diffLength,
                    const std::uint8_t* extra, std::int64_t extraLength, std::int64_t n, Bytes& out) {
  out.assign(static_cast<std::size_t>(n), 0);
  std::int64_t newPos = 0, oldPos = 0, diffPos = 0, extraPos = 0;
  std::size_t ctrlPos = 0;
  while (newPos < n) {
    if (controlLength - ctrlPos < 24) return false;
    const std::uint8_t* t = control + ctrlPos;
    ctrlPos += 24;
    if (!qv::IsPatchNumberExact(t) || !qv::IsPatchNumberExact(t + 8) || !qv::IsPatchNumberExact(t + 16)) return false;
    const std::int64_t x = qv::ReadPatchNumber(t), y = qv::ReadPatchNumber(t + 8), z = qv::ReadPatchNumber(t + 16);
    if (x < 0 || y < 0 || x > n - newPos || x > diffLength - diffPos) return false;
    for (std::int64_t i = 0; i < x; ++i) {
      std::uint8_t v = diff[diffPos + i];
      if (oldPos + i >= 0 && oldPos + i < oldLength) v = static_cast<std::uint8_t>(v + old[oldPos + i]);
      out[static_cast<std::size_t>(newPos + i)] = v;
    }
    newPos += x, diffPos += x, oldPos += x;
    if (y > n - newPos || y > extraLength - extraPos) return false;
    std::memcpy(out.data() + newPos, extra + extraPos, static_cast<std::size_t>(y));
    newPos += y, extraPos += y, oldPos += z;
  }
  return true;
}

// Applies and checks what every outcome must satisfy; returns the failure.
qv::PatchFailure ApplyChecked(const std::uint8_t* old, std::size_t oldLength, const Bytes& patch, Bytes* result) {
  std::uint8_t* out = nullptr;
  std::size_t outLength = 0;
  qv::PatchFailure failure = qv::PatchFailure::NONE;
  const bool ok = qv::ApplyBinaryPatch(old, oldLength, patch.data(), patch.size(), &out, &outLength, &failure);
  if (ok != (failure == qv::PatchFailure::NONE)) __builtin_trap();
  if (!ok) {
    if (out != nullptr || outLength != 0) __builtin_trap();
    return failure;
  }
  // A success hands back exactly the header's N bytes plus the closing zero, all readable.
  if (out == nullptr || static_cast<std::int64_t>(outLength) != qv::ReadPatchNumber(patch.data() + 24)) __builtin_trap();
  if (out[outLength] != 0) __builtin_trap();
  result->assign(out, out + outLength);
  qv::ReleaseBlock(out);
  return failure;
}

std::size_t Take16(const std::uint8_t*& data, std::size_t& size) {
  if (size < 2) return 0;
  const std::size_t v = static_cast<std::size_t>(data[0] | data[1] << 8);
  data += 2;
  size -= 2;
  return v;
}

void Structured(const std::uint8_t* data, std::size_t size) {
  std::size_t lengths[4];
  for (std::size_t& l : lengths) l = Take16(data, size);
  if (size < 1) return;
  const std::uint8_t flags = data[0];
  ++data, --size;
  const std::size_t announced = (flags & 1) ? Take16(data, size) : 0;
  const std::uint8_t* part[4];
  for (int i = 0; i < 4; ++i) {
    if (lengths[i] > size) lengths[i] = size;
    part[i] = data;
    data += lengths[i];
    size -= lengths[i];
  }
  const std::int64_t n = (flags & 1) ? static_cast<std::int64_t>(announced)
                                     : static_cast<std::int64_t>(lengths[2] + lengths[3]);
  const Bytes control = Compress(part[1], lengths[1]);
  const Bytes diff = Compress(part[2], lengths[2]);
  Bytes extra = Compress(part[3], lengths[3]);
  if (flags & 2) {  // the extra block split into two streams
    extra = Compress(part[3], lengths[3] / 2);
    const Bytes rest = Compress(part[3] + lengths[3] / 2, lengths[3] - lengths[3] / 2);
    Append(extra, rest.data(), rest.size());
  }
  Bytes patch(qv::PATCH_MAGIC, qv::PATCH_MAGIC + qv::PATCH_MAGIC_SIZE);
  AppendNumber(patch, static_cast<std::int64_t>(control.size()));
  AppendNumber(patch, static_cast<std::int64_t>(diff.size()));
  AppendNumber(patch, n);
  Append(patch, control.data(), control.size());
  Append(patch, diff.data(), diff.size());
  Append(patch, extra.data(), extra.size());

  Bytes ours;
  Bytes expected;
  const qv::PatchFailure failure = ApplyChecked(part[0], lengths[0], patch, &ours);
  const bool reference = ReferenceApply(part[0], static_cast<std::int64_t>(lengths[0]), part[1], lengths[1], part[2],
                                        static_cast<std::int64_t>(lengths[2]), part[3],
                                        static_cast<std::int64_t>(lengths[3]), n, expected);
  if (failure == qv::PatchFailure::NONE) {
    if (!reference || ours != expected) __builtin_trap();
  } else if (failure != qv::PatchFailure::BLOCK_TOO_LARGE && reference) {
    __builtin_trap();  // refused a patch the format allows, for a reason other than the size bounds
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  if (data[0] == 'S') {
    Structured(data + 1, size - 1);
    return 0;
  }
  std::size_t oldLength = static_cast<std::size_t>(data[0] | data[1] << 8);
  if (oldLength > size - 2) oldLength = size - 2;
  const std::uint8_t* oldData = data + 2;
  const Bytes patch(oldData + oldLength, data + size);
  Bytes result;
  ApplyChecked(oldData, oldLength, patch, &result);
  return 0;
}
