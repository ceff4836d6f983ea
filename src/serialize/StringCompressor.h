// StringCompressor: the process-wide Huffman codec for every text that travels in a message.
//
// Wire layout of a packed string: the number n of code bits as a packed unsigned 32-bit
// value, then n bits of Huffman code (n is a multiple of 8; no terminator is coded), not
// aligned to the enclosing message's bytes. Both ends code with the tree that language 0
// builds from DEFAULT_CHARACTER_FREQUENCIES, so that table is part of the wire format.
//
// The object is reference counted: it exists from the first AcquireShared to the
// ReleaseShared that brings the count back to 0 (every peer holds one reference). Packing
// and unpacking may run on several threads at once; creation, destruction and the tree
// lookup are serialised by one process-wide lock, and a built tree is only read.
#pragma once

#include <cstdint>

#include "platform/DS_Map.h"

namespace qv {

class BitBuffer;
class HuffmanCodeTree;

// Byte frequencies of typical text; index = byte value. The default code of language 0.
extern const std::uint32_t DEFAULT_CHARACTER_FREQUENCIES[256];

class StringCompressor {
 public:
  static void AcquireShared();          // one more reference; the first one creates the object
  static void ReleaseShared();          // one reference less; the last one destroys it
  static StringCompressor* Shared();    // the object, or null when none exists

  // Packs the text (zero-terminated; null packs as an empty string) into out. At most
  // maxChars - 1 characters are coded when maxChars > 0, so the text fits the receiver's
  // buffer with its terminator. Writes nothing when languageId has no tree.
  void PackString(const char* text, std::int32_t maxChars, BitBuffer& out, std::uint32_t languageId = 0);
  // Unpacks a string into out (maxChars bytes, always terminated; a longer string is cut).
  // False when languageId has no tree, maxChars <= 0, or the bit count cannot be read or
  // exceeds the unread bits (out is then empty when maxChars > 0).
  bool UnpackString(char* out, std::int32_t maxChars, BitBuffer& in, std::uint32_t languageId = 0);

  StringCompressor(const StringCompressor&) = delete;
  StringCompressor& operator=(const StringCompressor&) = delete;

 private:
  StringCompressor();   // builds language 0
  ~StringCompressor();  // frees every tree
  const HuffmanCodeTree* FindTree(std::uint32_t languageId);

  DS_Map<std::uint32_t, HuffmanCodeTree*> trees_;  // by languageId; owns the trees
};

// Holds one reference to the shared StringCompressor for a scope, so that code which packs
// or unpacks strings works whether or not a peer keeps the object alive at the moment.
class StringCompressorReference {
 public:
  StringCompressorReference() { StringCompressor::AcquireShared(); }
  ~StringCompressorReference() { StringCompressor::ReleaseShared(); }
  StringCompressorReference(const StringCompressorReference&) = delete;
  StringCompressorReference& operator=(const StringCompressorReference&) = delete;
  StringCompressor* operator->() const { return StringCompressor::Shared(); }  // the object (exists while held)
};

}  // namespace qv
