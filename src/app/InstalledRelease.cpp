/*
 * Finds the publisher key that releases are checked against and keeps the number of the last
 * installed release in a small text file. Both lookups separate "not there", which is a normal
 * state, from "there but unusable", which is reported as a problem so that the caller can refuse
 * to go on.
 */
#include "app/InstalledRelease.h"

#include <unistd.h>

#include <climits>

#include "platform/SafeFiles.h"

namespace qv {

namespace {

constexpr std::uint64_t MAX_STATE_BYTES = 64;      // far more than the state file holds
constexpr std::size_t MAX_NUMBER_DIGITS = 10;      // a 32-bit release number

}  // namespace

// A key built into the program wins outright: even a malformed one returns here with a problem and
// does not fall back to the file, which could otherwise replace the intended key.
ReleaseTrust FindPinnedKey(const char* buildKey, const std::string& programDirectory) {
  ReleaseTrust trust;
  if (buildKey != nullptr && buildKey[0] != '\0') {
    if (ParseHex(buildKey, trust.key.data(), trust.key.size())) {
      trust.pinned = true;
    } else {
      trust.problem = "the publisher key built into the updater is not 64 hex digits";
    }
    return trust;
  }
  if (programDirectory.empty()) return trust;
  bool missing = false;
  std::string why;
  const std::string path = programDirectory + "/" + PUBLIC_KEY_FILE_NAME;
  if (ReadPublicKeyFile(path, trust.key, &missing, &why)) {
    trust.pinned = true;
  } else if (!missing) {
    // A missing file leaves both pinned and problem unset, meaning no key was meant; any other
    // failure must set problem.
    trust.problem = "the pinned publisher key cannot be used: " + why;
  }
  return trust;
}

std::string ProgramDirectory() {
  char path[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  std::string program(path, static_cast<std::size_t>(length));
  const std::size_t slash = program.rfind('/');
  // A program directly under the root keeps its slash: "/updater" gives "/", while
  // "/opt/app/updater" gives "/opt/app".
  return slash == std::string::npos ? "" : program.substr(0, slash == 0 ? 1 : slash);
}

bool ReadInstalledRelease(const char* path, std::uint32_t& number, std::string* problem) {
  number = 0;
  FileDescriptor file;
  std::uint64_t length = 0;
  FileFailure failure = FileFailure::NONE;
  std::string text;
  // The size is checked before the text is resized, so an oversized file is never loaded.
  if (OpenPlainFileForReading(path, file, &length, &failure) && length > MAX_STATE_BYTES)
    failure = FileFailure::TOO_LARGE;
  if (failure == FileFailure::NOT_FOUND) return true;
  if (failure == FileFailure::NONE) {
    text.resize(length);
    ReadExactly(file.Get(), text.data(), length, &failure);
  }
  if (failure != FileFailure::NONE) {
    if (problem != nullptr) *problem = std::string(path) + ": " + DescribeFileFailure(failure);
    return false;
  }
  const std::string header = std::string(RELEASE_STATE_HEADER) + "\n";
  // Text shorter than the header compares unequal and leaves digits empty, which is refused below.
  // One final newline is optional, so both "42\n" and "42" after the header give 42.
  std::string digits = text.compare(0, header.size(), header) == 0 ? text.substr(header.size()) : "";
  if (!digits.empty() && digits.back() == '\n') digits.pop_back();
  std::uint64_t value = 0;
  bool ok = !digits.empty() && digits.size() <= MAX_NUMBER_DIGITS;
  for (char c : digits) {
    ok = ok && c >= '0' && c <= '9';
    // Ten digits fit easily in 64 bits, so 4294967296 is computed exactly and then refused by the
    // range check. Longer text may wrap, but ok is already false by then.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!ok || value > UINT32_MAX) {
    if (problem != nullptr) *problem = std::string(path) + ": not a release state file";
    return false;
  }
  number = static_cast<std::uint32_t>(value);
  return true;
}

bool WriteInstalledRelease(const char* path, std::uint32_t number, std::string* problem) {
  const std::string text = std::string(RELEASE_STATE_HEADER) + "\n" + std::to_string(number) + "\n";
  FileFailure failure = FileFailure::NONE;
  if (ReplacePlainFile(path, text.data(), text.size(), true, &failure)) return true;
  if (problem != nullptr) *problem = std::string(path) + ": " + DescribeFileFailure(failure);
  return false;
}

}  // namespace qv
