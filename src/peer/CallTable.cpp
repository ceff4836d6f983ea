#include "peer/CallTable.h"

#include <cstring>

namespace qv {

bool IsCallName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  return ::strnlen(name, MAX_CALL_NAME_CHARS + 1) <= MAX_CALL_NAME_CHARS;
}

std::uint8_t CallTable::Find(const char* name) const {
  if (!IsCallName(name)) return NO_CALL_NUMBER;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entries_[i].name.empty() && entries_[i].name == name) return static_cast<std::uint8_t>(i);
  }
  return NO_CALL_NUMBER;
}

const CallEntry* CallTable::At(std::uint8_t number) const {
  if (number >= entries_.size() || entries_[number].name.empty()) return nullptr;
  return &entries_[number];
}

std::uint8_t CallTable::Add(const char* name, CallFunction function, MemberCallFunction memberFunction) {
  if (!IsCallName(name) || (function == nullptr) == (memberFunction == nullptr)) return NO_CALL_NUMBER;
  if (Find(name) != NO_CALL_NUMBER) return NO_CALL_NUMBER;
  std::size_t number = entries_.size();
  if (number == MAX_CALL_NUMBERS) {
    number = 0;
    while (number < entries_.size() && !entries_[number].name.empty()) ++number;
    if (number == entries_.size()) return NO_CALL_NUMBER;  // full
  } else {
    entries_.emplace_back();
  }
  CallEntry& entry = entries_[number];
  entry.name = name;
  entry.function = function;
  entry.memberFunction = memberFunction;
  entry.isMember = memberFunction != nullptr;
  ++count_;
  return static_cast<std::uint8_t>(number);
}

bool CallTable::Remove(const char* name) {
  const std::uint8_t number = Find(name);
  if (number == NO_CALL_NUMBER) return false;
  entries_[number] = CallEntry{};
  --count_;
  return true;
}

bool CallTable::Put(const char* name, std::uint8_t number) {
  if (!IsCallName(name) || number == NO_CALL_NUMBER) return false;
  const std::uint8_t present = Find(name);
  if (present == number) return true;
  if (present != NO_CALL_NUMBER) {
    entries_[present] = CallEntry{};
    --count_;
  }
  if (number >= entries_.size()) entries_.resize(static_cast<std::size_t>(number) + 1);
  CallEntry& entry = entries_[number];
  if (entry.name.empty()) ++count_;
  entry = CallEntry{};
  entry.name = name;
  return true;
}

void CallTable::Clear() {
  entries_.clear();
  entries_.shrink_to_fit();
  count_ = 0;
}

}  // namespace qv
