/*
 * Builds and screens file paths as plain text, without looking at the disk, and hands the actual
 * creation of directories and files to the SafeFiles helpers.
 */
#include "filetransfer/FilePaths.h"

#include <cstring>

#include "platform/SafeFiles.h"

namespace qv {

bool IsPathDelimiter(char c) { return c == '/' || c == '\\'; }

bool HasParentReference(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[1] == '\0') return false;
  // This is a substring test, so "a..b" matches just as "../a" does.
  return std::strstr(name, "..") != nullptr;
}

bool JoinPath(const char* directory, const char* name, char* out, std::size_t outSize) {
  if (outSize == 0) return false;
  out[0] = '\0';
  const std::size_t directoryLength = directory ? std::strlen(directory) : 0;
  const std::size_t nameLength = name ? std::strlen(name) : 0;
  const bool needsSeparator = directoryLength > 0 && !IsPathDelimiter(directory[directoryLength - 1]);
  const std::size_t total = directoryLength + (needsSeparator ? 1 : 0) + nameLength;
  // The extra 1 is the terminator: with outSize 512, a total of 511 fits and 512 is refused,
  // leaving out as the empty string set above.
  if (total + 1 > outSize) return false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < directoryLength; ++i) out[at++] = directory[i] == '\\' ? '/' : directory[i];
  if (needsSeparator) out[at++] = '/';
  for (std::size_t i = 0; i < nameLength; ++i) out[at++] = name[i] == '\\' ? '/' : name[i];
  out[at] = '\0';
  return true;
}

bool WriteFileCreatingDirectories(const char* path, const unsigned char* bytes, std::uint32_t length) {
  if (path == nullptr || path[0] == '\0') return false;
  if (bytes == nullptr) {
    SafeDirectory made;
    return made.Open(path, true);
  }
  return ReplacePlainFile(path, bytes, length, true);
}

}  // namespace qv
