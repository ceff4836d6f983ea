// PeakMemory: the process's resident size and its peak, from /proc/self/status, and a way to
// start the peak afresh, so a test can bound what one operation costs. Header-only.
#pragma once

#include <fstream>
#include <string>

namespace qv::test {

constexpr long KIB_PER_MIB = 1024;

// One "Vm...: <n> kB" field of /proc/self/status in KiB, or -1 when it is not there.
inline long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

inline long ResidentKiB() { return StatusKiB("VmRSS"); }      // resident now
inline long PeakResidentKiB() { return StatusKiB("VmHWM"); }  // the peak since start or the last reset

// Sets the peak to what is resident now (writes 5 to /proc/self/clear_refs); false when the
// kernel does not offer it.
inline bool ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Measures how far the peak resident size rises above what is resident at the start while
// work runs; -1 when the peak cannot be reset here.
template <typename Work>
long PeakGrowthKiB(Work&& work) {
  if (!ResetPeakResident()) return -1;
  const long before = ResidentKiB();
  work();
  return PeakResidentKiB() - before;
}

}  // namespace qv::test
