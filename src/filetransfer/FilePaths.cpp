#include "filetransfer/FilePaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace qv {
namespace {

// Writes all of count bytes, retrying short writes; false on any error.
bool WriteAll(int fd, const unsigned char* bytes, std::uint32_t count) {
  while (count > 0) {
    const ssize_t put = ::write(fd, bytes, count);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += put;
    count -= static_cast<std::uint32_t>(put);
  }
  return true;
}

// Unique among the temporaries this process makes, so two threads writing the same target
// never share one.
std::atomic<unsigned> temporaryCounter{0};

}  // namespace

bool IsPathDelimiter(char c) { return c == '/' || c == '\\'; }

bool HasParentReference(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[1] == '\0') return false;
  return std::strstr(name, "..") != nullptr;
}

bool JoinPath(const char* directory, const char* name, char* out, std::size_t outSize) {
  if (outSize == 0) return false;
  out[0] = '\0';
  const std::size_t directoryLength = directory ? std::strlen(directory) : 0;
  const std::size_t nameLength = name ? std::strlen(name) : 0;
  const bool needsSeparator = directoryLength > 0 && !IsPathDelimiter(directory[directoryLength - 1]);
  const std::size_t total = directoryLength + (needsSeparator ? 1 : 0) + nameLength;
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

  std::string target(path);
  for (char& c : target) {
    if (c == '\\') c = '/';
  }
  // Every directory on the way; failures (most often: it exists) are left to the open below.
  for (std::size_t i = 1; i < target.size(); ++i) {
    if (target[i] != '/') continue;
    target[i] = '\0';
    ::mkdir(target.c_str(), 0777);
    target[i] = '/';
  }
  if (bytes == nullptr) {
    ::mkdir(target.c_str(), 0777);
    return true;
  }

  // A sibling temporary, then an atomic rename: the target is either the old file or the
  // complete new one, never a truncated mix. The temporary's name does not grow with the
  // target's, so a name near the file system's limit still works.
  const std::size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string temporary = directory + ".qvtmp-" + std::to_string(::getpid()) + "-" +
                                std::to_string(temporaryCounter.fetch_add(1, std::memory_order_relaxed));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    ::fchmod(fd, existing.st_mode & 07777);  // an executable stays executable
  }
  const bool written = WriteAll(fd, bytes, length);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace qv
