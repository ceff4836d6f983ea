// Address texts with '*' wildcards, as bans and security exceptions hold them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace qv {

// True when text matches pattern: equal throughout, or equal up to a '*' in the pattern
// at which the text still has a character ("192.168.*" matches "192.168.0.7" but not
// "192.168."). The text must be 1 to 15 characters.
bool AddressPatternMatches(const char* pattern, const char* text);

// True for a text a ban or an exception may hold: not null, 1 to 15 characters.
bool IsUsableAddressText(const char* text);

// The ban list: address patterns with an expiry, safe to use from any thread.
class BanList {
 public:
  // Bans text until now + durationMs (0 = for ever); an entry with the same text is renewed.
  void Ban(const char* text, TimeMs durationMs, TimeMs now);
  void Unban(const char* text);  // removes the entry with exactly this text
  void Clear();                  // removes every entry
  // True when a live entry matches text; entries expired at now are dropped on the way.
  bool IsBanned(const char* text, TimeMs now);
  std::size_t Size();            // entries held, expired ones included

 private:
  struct Entry {
    std::string text;  // the pattern
    TimeMs expiry;     // 0 = never
  };
  std::mutex lock_;              // guards entries_
  std::vector<Entry> entries_;   // in insertion order, but for removals (the last takes the gap)
};

// A list of address patterns (the security exceptions), safe to use from any thread.
class AddressPatternList {
 public:
  void Add(const char* text);     // appends a pattern
  void Remove(const char* text);  // removes every entry that matches text; null empties the list
  bool Matches(const char* text);  // true when an entry matches text

 private:
  std::mutex lock_;                  // guards patterns_
  std::vector<std::string> patterns_;  // the patterns
};

}  // namespace qv
