// Internal consistency checks.
//
// QV_ASSERT guards programming faults, never input from outside: when the condition is
// false it prints the condition text, the source name (the file name without folder or
// extension, for example "DS_Queue") and the line to standard error and ends the process.
#pragma once

namespace qv {

// Prints `Assertion "<condition>" failed in <source> line <line>` and aborts.
[[noreturn]] void AssertionFailed(const char* conditionText, const char* sourcePath, int line);

}  // namespace qv

#define QV_ASSERT(condition)                                      \
  do {                                                            \
    if (!(condition)) ::qv::AssertionFailed(#condition, __FILE__, __LINE__); \
  } while (false)
