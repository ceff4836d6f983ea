/*
 * Writes the header and entry messages of a file set in the bit order in which FileListTransfer
 * reads them back. In a compressed set the header carries the byte frequencies, from which the
 * receiver builds its decoder, so they must be counted before the header is written. Entries must
 * then be coded with a tree built from those same counts. No state is kept here, so the caller has
 * to make the same choice, compressed or not, for the header and its entries.
 */
#include "filetransfer/FileSetEncoder.h"

#include "filetransfer/FileListTransferCBInterface.h"
#include "peer/MessageIdentifiers.h"
#include "platform/Assert.h"
#include "serialize/BitBuffer.h"
#include "serialize/HuffmanCodeTree.h"
#include "serialize/StringCompressor.h"

namespace qv {

// Adds to the counts already there, so the caller zeroes the array once and can then count several
// files into it.
void CountByteFrequencies(const unsigned char* data, std::uint32_t length, std::uint32_t frequencies[256]) {
  for (std::uint32_t i = 0; i < length; ++i) ++frequencies[data[i]];
}

std::uint32_t CodedLength(const HuffmanCodeTree& coder, const unsigned char* data, std::uint32_t length) {
  std::uint64_t bits = 0;
  for (std::uint32_t i = 0; i < length; ++i) bits += coder.CodeOf(data[i]).bitLength;
  // Rounds up to whole bytes: 17 bits give 24 / 8 = 3.
  return static_cast<std::uint32_t>((bits + 7) / 8);
}

void EncodeFileSetHeader(BitBuffer& out, std::uint16_t setId, std::uint32_t filesInSet, std::uint32_t setDataLength,
                         std::uint32_t setSentLength, const std::uint32_t* frequencies) {
  out.Append(static_cast<std::uint8_t>(MSG_FILE_SET_HEADER));
  out.Append(setId);
  out.AppendFlag(filesInSet > 0);
  if (filesInSet == 0) return;
  out.AppendFlag(frequencies != nullptr);
  if (frequencies != nullptr) {
    for (std::uint32_t value = 0; value < 256; ++value) out.AppendPackedValue(frequencies[value]);
    out.AppendPackedValue(filesInSet);
    out.AppendPackedValue(setDataLength);
    out.AppendPackedValue(setSentLength);
  } else {
    out.AppendPackedValue(filesInSet);
    // No sent length follows, because the receiver takes it to equal setDataLength.
    out.AppendPackedValue(setDataLength);
  }
}

void EncodeFileSetEntryHead(BitBuffer& out, std::uint16_t setId, std::uint8_t context, std::uint32_t indexInSet,
                            const char* path, std::uint32_t dataLength) {
  StringCompressorReference compressor;
  out.Append(static_cast<std::uint8_t>(MSG_FILE_SET_ENTRY));
  out.Append(context);
  out.Append(setId);
  out.AppendPackedValue(indexInSet);
  out.AppendPackedValue(dataLength);
  compressor->PackString(path, static_cast<std::int32_t>(ON_FILE_PATH_CAPACITY), out, 0);
  // The data starts at the next byte boundary; the caller appends it there.
  out.SetBitLength((out.BitLength() + 7u) / 8u * 8u);
}

void EncodeFileSetEntry(BitBuffer& out, std::uint16_t setId, std::uint8_t context, std::uint32_t indexInSet,
                        const char* path, const unsigned char* data, std::uint32_t dataLength,
                        const HuffmanCodeTree* coder) {
  QV_ASSERT(data != nullptr || dataLength == 0);
  if (coder == nullptr) {
    EncodeFileSetEntryHead(out, setId, context, indexInSet, path, dataLength);
    out.AppendAlignedBytes(data, dataLength);
    return;
  }
  StringCompressorReference compressor;
  out.Append(static_cast<std::uint8_t>(MSG_FILE_SET_ENTRY));
  out.Append(context);
  out.Append(setId);
  out.AppendPackedValue(indexInSet);
  out.AppendPackedValue(dataLength);
  BitBuffer coded(dataLength / 2 + 16);
  // Coded into a separate buffer first, because the exact bit count has to precede the path and
  // the data.
  coder->EncodeBytes(data, dataLength, coded);
  out.AppendPackedValue(coded.BitLength());
  compressor->PackString(path, static_cast<std::int32_t>(ON_FILE_PATH_CAPACITY), out, 0);
  // Whole bytes are sent, but the receiver decodes only the announced bits, so padding in the last
  // byte is not taken for data.
  out.AppendAlignedBytes(coded.Data(), coded.ByteLength());
}

}  // namespace qv
