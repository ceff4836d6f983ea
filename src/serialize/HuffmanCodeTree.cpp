#include "serialize/HuffmanCodeTree.h"

#include <cstring>

#include "platform/Assert.h"
#include "platform/DS_CircularList.h"
#include "serialize/BitBuffer.h"

namespace qv {
namespace {

constexpr std::uint32_t NODE_COUNT = 2 * HUFFMAN_SYMBOLS - 1;  // leaves and inner nodes of a full tree

// Puts node into the weight-sorted working list: in front of the first node at least as
// heavy, or at the end when every node is lighter.
void InsertByWeight(DS_CircularList<HuffmanNode*>& list, HuffmanNode* node) {
  list.ToFirst();
  for (unsigned i = 0; i < list.Size(); ++i) {
    if (list.Current()->weight >= node->weight) {
      list.InsertBefore(node);
      return;
    }
    list.Next();
  }
  list.ToLast();
  list.AddAfter(node);
}

HuffmanNode* TakeFirst(DS_CircularList<HuffmanNode*>& list) {
  list.ToFirst();
  HuffmanNode* node = list.Current();
  list.RemoveCurrent();
  return node;
}

// Collects code bits most significant first into whole bytes, and hands full chunks to the
// output buffer with one AppendBits each instead of one per code.
class CodeWriter {
 public:
  explicit CodeWriter(BitBuffer& out) : out_(out) {}

  void Put(const HuffmanCode& code) {
    std::uint32_t left = code.bitLength;
    const unsigned char* bits = code.bits;
    while (left >= 8) {  // long codes: whole bytes first
      PutBits(*bits++, 8);
      left -= 8;
    }
    if (left > 0) PutBits(static_cast<std::uint32_t>(*bits) >> (8 - left), left);
  }

  void Finish() {
    Flush();
    if (accumulatedBits_ > 0) {
      const auto last = static_cast<unsigned char>(accumulator_ << (8 - accumulatedBits_));
      out_.AppendBits(&last, accumulatedBits_, false);
      accumulatedBits_ = 0;
    }
  }

 private:
  void PutBits(std::uint32_t value, std::uint32_t count) {  // value's low count bits, count <= 8
    accumulator_ = (accumulator_ << count) | value;
    accumulatedBits_ += count;
    if (accumulatedBits_ >= 8) {
      accumulatedBits_ -= 8;
      chunk_[chunkBytes_++] = static_cast<unsigned char>(accumulator_ >> accumulatedBits_);
      if (chunkBytes_ == sizeof chunk_) Flush();
    }
  }
  void Flush() {
    if (chunkBytes_ > 0) out_.AppendBits(chunk_, chunkBytes_ * 8u, true);
    chunkBytes_ = 0;
  }

  BitBuffer& out_;
  std::uint32_t accumulator_ = 0;      // pending bits in the low accumulatedBits_ bits
  std::uint32_t accumulatedBits_ = 0;  // fewer than 8 between calls
  std::uint32_t chunkBytes_ = 0;
  unsigned char chunk_[4096];
};

}  // namespace

HuffmanCodeTree::HuffmanCodeTree() { std::memset(codes_, 0, sizeof codes_); }

HuffmanCodeTree::~HuffmanCodeTree() { FreeCode(); }

void HuffmanCodeTree::FreeCode() {
  delete[] nodes_;
  nodes_ = nullptr;
  root_ = nullptr;
  std::memset(codes_, 0, sizeof codes_);
  shortestCode_ = 0;
  std::memset(padSource_, 0, sizeof padSource_);
}

void HuffmanCodeTree::BuildFromFrequencies(const std::uint32_t frequencies[HUFFMAN_SYMBOLS]) {
  FreeCode();
  nodes_ = new HuffmanNode[NODE_COUNT];
  std::uint32_t used = 0;

  DS_CircularList<HuffmanNode*> list;
  for (std::uint32_t value = 0; value < HUFFMAN_SYMBOLS; ++value) {
    HuffmanNode* leaf = &nodes_[used++];
    *leaf = HuffmanNode{static_cast<std::uint8_t>(value), frequencies[value] == 0 ? 1u : frequencies[value],
                        nullptr, nullptr, nullptr};
    InsertByWeight(list, leaf);
  }
  for (;;) {
    HuffmanNode* a = TakeFirst(list);
    HuffmanNode* b = TakeFirst(list);
    HuffmanNode* parent = &nodes_[used++];
    *parent = HuffmanNode{0, a->weight + b->weight, a, b, nullptr};  // wraps modulo 2^32 on both ends alike
    a->parent = parent;
    b->parent = parent;
    if (list.Size() == 0) {
      root_ = parent;
      break;
    }
    InsertByWeight(list, parent);
  }
  QV_ASSERT(used == NODE_COUNT);

  shortestCode_ = HUFFMAN_MAX_CODE_BITS;
  for (std::uint32_t value = 0; value < HUFFMAN_SYMBOLS; ++value) {
    // Leaf to root gives the bits last to first.
    bool reversed[HUFFMAN_MAX_CODE_BITS];
    std::uint32_t length = 0;
    for (const HuffmanNode* node = &nodes_[value]; node->parent != nullptr; node = node->parent) {
      reversed[length++] = node != node->parent->left;
    }
    HuffmanCode& code = codes_[value];
    code.bitLength = static_cast<std::uint16_t>(length);
    for (std::uint32_t i = 0; i < length; ++i) {
      if (reversed[length - 1 - i]) code.bits[i / 8] = static_cast<unsigned char>(code.bits[i / 8] | (0x80u >> (i % 8)));
    }
    if (length < shortestCode_) shortestCode_ = length;
  }
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    const HuffmanNode* node = root_;
    std::uint8_t steps = 0;
    while (steps < 8 && node->left != nullptr) {
      node = (byte & (0x80u >> steps)) != 0 ? node->right : node->left;
      ++steps;
    }
    byteSteps_[byte] = ByteStep{node, steps};
  }
  // A tree of 256 leaves is at least 8 deep, so every gap of 1..7 bits has a longer code.
  for (std::uint32_t gap = 1; gap < 8; ++gap) {
    std::uint32_t value = 0;
    while (codes_[value].bitLength <= gap) ++value;
    padSource_[gap] = static_cast<std::uint8_t>(value);
  }
}

void HuffmanCodeTree::EncodeBytes(const unsigned char* bytes, std::uint32_t count, BitBuffer& out) const {
  QV_ASSERT(root_ != nullptr);
  CodeWriter writer(out);
  for (std::uint32_t i = 0; i < count; ++i) writer.Put(codes_[bytes[i]]);
  writer.Finish();
  const std::uint32_t partial = out.BitLength() % 8u;
  if (partial != 0) {
    const std::uint32_t gap = 8u - partial;
    out.AppendBits(codes_[padSource_[gap]].bits, gap, false);  // a proper prefix: never a whole code
  }
}

std::uint32_t HuffmanCodeTree::DecodeBytes(BitBuffer& in, std::uint32_t bitCount, std::uint32_t maxChars,
                                           unsigned char* out) const {
  QV_ASSERT(root_ != nullptr);
  const std::uint64_t start = in.ReadPosition();
  const std::uint64_t end = start + bitCount;
  // Bits past the written end read as 0, as ExtractBitRaw would give them; memory past the
  // storage is never touched.
  const std::uint64_t readableEnd = end < in.BitLength() ? end : (start < in.BitLength() ? in.BitLength() : start);
  const unsigned char* bytes = in.Data();
  std::uint32_t decoded = 0;
  const HuffmanNode* node = root_;
  std::uint64_t position = start;
  // From the root, a table gives where the next 8 bits lead: most codes end inside them.
  // Elsewhere, and for the last few bits, the walk goes one edge per bit.
  while (position < end) {
    if (node == root_ && position + 8 <= readableEnd) {
      const std::uint32_t shift = static_cast<std::uint32_t>(position % 8);
      const std::uint64_t at = position / 8;
      const auto next8 = static_cast<std::uint8_t>(
          shift == 0 ? bytes[at] : (bytes[at] << shift) | (bytes[at + 1] >> (8 - shift)));
      const ByteStep& step = byteSteps_[next8];
      position += step.bits;
      node = step.node;
    } else {
      const bool bit = position < readableEnd && (bytes[position / 8] & (0x80u >> (position % 8))) != 0;
      node = bit ? node->right : node->left;
      ++position;
    }
    if (node->left == nullptr) {  // a leaf: inner nodes always have both children
      if (decoded < maxChars) out[decoded] = node->value;
      ++decoded;
      node = root_;
    }
  }
  in.SetReadPosition(static_cast<std::uint32_t>(end > 0xFFFFFFFFu ? 0xFFFFFFFFu : end));
  return decoded;
}

void HuffmanCodeTree::DecodeToBuffer(const unsigned char* in, std::uint32_t bitCount, BitBuffer& out) const {
  QV_ASSERT(root_ != nullptr);
  if (bitCount == 0) return;
  const HuffmanNode* node = root_;
  unsigned char chunk[4096];
  std::uint32_t chunkBytes = 0;
  for (std::uint32_t position = 0; position < bitCount; ++position) {
    const bool bit = (in[position / 8] & (0x80u >> (position % 8))) != 0;
    node = bit ? node->right : node->left;
    if (node->left == nullptr && node->right == nullptr) {
      chunk[chunkBytes++] = node->value;
      if (chunkBytes == sizeof chunk) {
        out.AppendBits(chunk, chunkBytes * 8u, true);
        chunkBytes = 0;
      }
      node = root_;
    }
  }
  if (chunkBytes > 0) out.AppendBits(chunk, chunkBytes * 8u, true);
}

}  // namespace qv
