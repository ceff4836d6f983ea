// FileSetEncoder: builds the two messages of a file set, as a sender (the update server)
// writes them and FileListTransfer reads them.
//
// MSG_FILE_SET_HEADER: id 32; set id (16 bits, plain); 1 bit has-files. When set: 1 bit
//   compressed; when compressed, 256 packed u32 byte frequencies, then packed u32
//   filesInSet, setDataLength, setSentLength; otherwise packed u32 filesInSet and
//   setDataLength (setSentLength equals setDataLength).
// MSG_FILE_SET_ENTRY: id 33; context (8 bits, plain); set id (16 bits, plain); packed u32
//   indexInSet and dataLength; in a compressed set, packed u32 count B of coded bits; the
//   path as a packed string (maxChars 512); then, from the next byte boundary, the data:
//   dataLength bytes, or B bits of Huffman code padded to a whole byte.
// A large entry travels split; its first part carries everything up to the path, which is
// what progress reports decode.
#pragma once

#include <cstdint>

namespace qv {

class BitBuffer;
class HuffmanCodeTree;

// Adds the byte values of length bytes to 256 counters (for a compressed set's header).
void CountByteFrequencies(const unsigned char* data, std::uint32_t length, std::uint32_t frequencies[256]);

// Bytes that length bytes of data take when coded with coder (an entry's sentLength).
std::uint32_t CodedLength(const HuffmanCodeTree& coder, const unsigned char* data, std::uint32_t length);

// Appends a whole MSG_FILE_SET_HEADER. filesInSet 0 writes an empty set (has-files 0).
// frequencies null: an uncompressed set (setSentLength is then ignored).
void EncodeFileSetHeader(BitBuffer& out, std::uint16_t setId, std::uint32_t filesInSet, std::uint32_t setDataLength,
                         std::uint32_t setSentLength, const std::uint32_t* frequencies);

// Appends an uncompressed MSG_FILE_SET_ENTRY up to its data, padded to the byte boundary
// where the data begins, so a sender can read the dataLength bytes straight in after it.
void EncodeFileSetEntryHead(BitBuffer& out, std::uint16_t setId, std::uint8_t context, std::uint32_t indexInSet,
                            const char* path, std::uint32_t dataLength);

// Appends a whole MSG_FILE_SET_ENTRY. coder null: uncompressed; otherwise the tree built
// from the frequencies the header carried.
void EncodeFileSetEntry(BitBuffer& out, std::uint16_t setId, std::uint8_t context, std::uint32_t indexInSet,
                        const char* path, const unsigned char* data, std::uint32_t dataLength,
                        const HuffmanCodeTree* coder);

}  // namespace qv
