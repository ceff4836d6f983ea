/*
 * Matches peer address texts against exact or trailing-wildcard patterns, and keeps two
 * mutex-guarded lists of them: bans that may expire, and plain patterns. Both lists test an
 * address through the same matcher with a linear scan. Removal moves the last element into the
 * gap, so neither list keeps its insertion order.
 */
#include "peer/AddressPatterns.h"

#include <cstring>

#include "peer/PeerConstants.h"

namespace qv {

bool IsUsableAddressText(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  return std::strlen(text) <= MAX_ADDRESS_TEXT_CHARS;
}

// The first difference decides: it must be a '*' in the pattern with text still left. So "10.0.*"
// matches "10.0.5" but not "10.0.", and whatever follows that '*' is ignored.
bool AddressPatternMatches(const char* pattern, const char* text) {
  if (pattern == nullptr || !IsUsableAddressText(text)) return false;
  for (std::size_t i = 0;; ++i) {
    if (pattern[i] == text[i]) {
      if (text[i] == '\0') return true;
      continue;
    }
    return pattern[i] == '*' && text[i] != '\0';
  }
}

void BanList::Ban(const char* text, TimeMs durationMs, TimeMs now) {
  if (!IsUsableAddressText(text)) return;
  // Zero marks a ban that never expires; IsBanned skips the clock test for it.
  const TimeMs expiry = durationMs == 0 ? 0 : now + durationMs;
  std::lock_guard<std::mutex> guard(lock_);
  for (Entry& entry : entries_) {
    // Compared as literal text, so banning "10.*" again renews that entry but leaves "10.0.*"
    // alone.
    if (entry.text == text) {
      entry.expiry = expiry;
      return;
    }
  }
  entries_.push_back(Entry{text, expiry});
}

void BanList::Unban(const char* text) {
  if (!IsUsableAddressText(text)) return;
  std::lock_guard<std::mutex> guard(lock_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].text == text) {
      entries_[i] = std::move(entries_.back());
      entries_.pop_back();
      return;
    }
  }
}

void BanList::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
}

// Expired entries are dropped only as the scan reaches them, and a match ends it early, so Size
// may still count some.
bool BanList::IsBanned(const char* text, TimeMs now) {
  if (!IsUsableAddressText(text)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t i = 0;
  while (i < entries_.size()) {
    const TimeMs expiry = entries_[i].expiry;
    // Wrapping clock: an expiry is past when now is at or beyond it by less than half the range.
    if (expiry != 0 && static_cast<std::int32_t>(now - expiry) > 0) {
      entries_[i] = std::move(entries_.back());
      entries_.pop_back();
      continue;  // the moved entry now sits at i
    }
    if (AddressPatternMatches(entries_[i].text.c_str(), text)) return true;
    ++i;
  }
  return false;
}

std::size_t BanList::Size() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

void AddressPatternList::Add(const char* text) {
  if (!IsUsableAddressText(text)) return;
  std::lock_guard<std::mutex> guard(lock_);
  patterns_.emplace_back(text);
}

void AddressPatternList::Remove(const char* text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (text == nullptr) {
    patterns_.clear();
    return;
  }
  std::size_t i = 0;
  while (i < patterns_.size()) {
    if (AddressPatternMatches(patterns_[i].c_str(), text)) {
      patterns_[i] = std::move(patterns_.back());
      patterns_.pop_back();
    } else {
      ++i;
    }
  }
}

bool AddressPatternList::Matches(const char* text) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::string& pattern : patterns_) {
    if (AddressPatternMatches(pattern.c_str(), text)) return true;
  }
  return false;
}

}  // namespace qv
