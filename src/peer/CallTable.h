// CallTable: remote-call names, each under an 8-bit call number.
//
// A peer keeps one table of the calls it serves (`callMap`: names with their functions),
// and one per connection of the numbers the remote system told us for its names
// (`callIndexMap`: names only). NO_CALL_NUMBER never names a call, so a table holds at
// most MAX_CALL_NUMBERS names. Neither table locks: the peer guards each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peer/NetPeerInterface.h"

namespace qv {

constexpr std::uint8_t NO_CALL_NUMBER = 255;                // "no such name"; never a call's number
constexpr std::uint32_t MAX_CALL_NUMBERS = NO_CALL_NUMBER;  // numbers 0..254
// Longest name a call can have: a packed name travels with at most 255 characters (its
// receiver's buffer of 256 keeps one for the terminator), so a longer one would arrive cut
// and could name another call.
constexpr std::uint32_t MAX_CALL_NAME_CHARS = 255;
constexpr std::uint32_t CALL_NAME_BUFFER_BYTES = MAX_CALL_NAME_CHARS + 1;  // a name and its terminator

// True for a name a call may have: not null, not empty, at most MAX_CALL_NAME_CHARS.
bool IsCallName(const char* name);

// One numbered name. In a `callIndexMap` the functions are null.
struct CallEntry {
  std::string name;                             // empty: the number is free
  CallFunction function = nullptr;              // plain function, when !isMember
  MemberCallFunction memberFunction = nullptr;  // object-bound function, when isMember
  bool isMember = false;                        // called with an object named by a NetworkID
};

class CallTable {
 public:
  std::uint8_t Find(const char* name) const;       // the name's number; NO_CALL_NUMBER when absent
  const CallEntry* At(std::uint8_t number) const;  // the entry under number; null when free
  std::uint32_t Count() const { return count_; }   // names held

  // Registers a call (exactly one of the functions is set). A new name takes a number this
  // table has never used while one is left, only then the lowest freed one: a caller that
  // still holds the number of a name removed since would otherwise reach the new call. Gives
  // NO_CALL_NUMBER, changing nothing, for an invalid or present name or a full table.
  std::uint8_t Add(const char* name, CallFunction function, MemberCallFunction memberFunction);
  bool Remove(const char* name);  // frees the name's number; false when absent

  // What a remote system told us: name has number there. Any other number of the name is
  // dropped, and the name replaces whatever held number. False (nothing changes) for an
  // invalid name or NO_CALL_NUMBER.
  bool Put(const char* name, std::uint8_t number);

  void Clear();  // every entry gone, every number fresh again

 private:
  std::vector<CallEntry> entries_;  // index = number; grows up to MAX_CALL_NUMBERS
  std::uint32_t count_ = 0;         // entries with a name
};

}  // namespace qv
