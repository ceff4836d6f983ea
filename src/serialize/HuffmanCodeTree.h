// HuffmanCodeTree: a Huffman code over byte values, built from 256 frequencies.
//
// Both ends of a conversation build the identical code from the identical table, so the
// building order and the padding rule are part of the wire format:
//  - every frequency of 0 counts as 1; weights add modulo 2^32;
//  - leaves are made for byte values 0..255 in ascending order and kept in a list sorted by
//    ascending weight, each new node going in front of the first node at least as heavy
//    (so among equal weights the newest comes first);
//  - the two lightest nodes (first, then second) become the 0 and 1 children of a new node;
//  - an encoding is padded to a whole byte with a proper prefix of the first code, by byte
//    value, that is longer than the gap, so a decoder never reaches a leaf inside the pad.
// A built tree is read-only: any number of threads may encode and decode with it at once.
#pragma once

#include <cstdint>

namespace qv {

class BitBuffer;

constexpr std::uint32_t HUFFMAN_SYMBOLS = 256;       // byte values
constexpr std::uint32_t HUFFMAN_MAX_CODE_BITS = 255;  // longest code a 256-leaf tree can give

// One leaf or inner node of the tree.
struct HuffmanNode {
  std::uint8_t value;    // the byte a leaf stands for (unset in inner nodes)
  std::uint32_t weight;  // a leaf's frequency (at least 1), or the sum of the children's
  HuffmanNode* left;     // child reached by a 0 bit; null in a leaf
  HuffmanNode* right;    // child reached by a 1 bit; null in a leaf
  HuffmanNode* parent;   // null in the root
};

// The code of one byte value.
struct HuffmanCode {
  unsigned char bits[(HUFFMAN_MAX_CODE_BITS + 7) / 8];  // code bits, first bit in the top of bits[0]
  std::uint16_t bitLength;                              // number of code bits (0 while no code is built)
};

class HuffmanCodeTree {
 public:
  HuffmanCodeTree();   // empty: no code
  ~HuffmanCodeTree();  // frees the code
  HuffmanCodeTree(const HuffmanCodeTree&) = delete;
  HuffmanCodeTree& operator=(const HuffmanCodeTree&) = delete;

  // Discards any previous code, then builds the tree and the code table.
  void BuildFromFrequencies(const std::uint32_t frequencies[HUFFMAN_SYMBOLS]);
  // Appends the code of each of count bytes, then pads the output to a byte boundary.
  void EncodeBytes(const unsigned char* bytes, std::uint32_t count, BitBuffer& out) const;
  // Walks bitCount bits from in's read position (the caller guarantees they are there). At
  // each leaf, stores its byte while fewer than maxChars are stored, counts it anyway and
  // restarts at the root. Returns the number of leaves reached (which may exceed maxChars).
  std::uint32_t DecodeBytes(BitBuffer& in, std::uint32_t bitCount, std::uint32_t maxChars, unsigned char* out) const;
  // Decodes bitCount bits of the byte array in place, appending each byte as 8 bits to out;
  // a count of 0 does nothing.
  void DecodeToBuffer(const unsigned char* in, std::uint32_t bitCount, BitBuffer& out) const;
  void FreeCode();  // releases the tree and the codes; the tree is empty again

  bool IsBuilt() const { return root_ != nullptr; }                 // a code exists
  const HuffmanNode* Root() const { return root_; }                 // null while empty
  const HuffmanCode& CodeOf(std::uint8_t value) const { return codes_[value]; }  // one byte's code
  std::uint32_t ShortestCodeBits() const { return shortestCode_; }  // length of the shortest code; 0 while empty

 private:
  HuffmanNode* nodes_ = nullptr;     // all 511 nodes of a built tree, in one block
  HuffmanNode* root_ = nullptr;      // null while no code is built
  HuffmanCode codes_[HUFFMAN_SYMBOLS];  // per byte value
  std::uint32_t shortestCode_ = 0;   // bits of the shortest code
  std::uint8_t padSource_[8] = {};   // per gap of 1..7 bits: the byte value whose code prefix pads it

  // Where 8 bits lead from the root: to a leaf after `bits` of them, or (bits 8) to node.
  struct ByteStep {
    const HuffmanNode* node;  // the leaf reached, or the inner node after all 8 bits
    std::uint8_t bits;        // bits consumed
  };
  ByteStep byteSteps_[256];  // decoding reads a byte's worth at a time from the root
};

}  // namespace qv
