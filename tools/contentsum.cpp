// contentsum: prints the content checksum that file lists carry, for each file named.
//
//   contentsum [--help] FILE...
//
// One line per file: the checksum as 8 hexadecimal digits, the length in bytes, the name.
// A file that cannot be read gets a one-line error on standard error naming it; the exit
// status is then 1 (2 for a usage error), after every other file has been done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "filetransfer/ContentChecksum.h"

namespace {

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: contentsum [--help] FILE...\n"
               "Prints '<checksum> <length> <name>' for each file: the 32-bit content checksum\n"
               "(8 hex digits) that update file lists carry, and the length in bytes.\n");
}

// Checksums one file; false (after an error line) when it cannot be read.
bool Report(const char* name) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "contentsum: %s: %s\n", name, std::strerror(errno));
    return false;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "contentsum: %s: not a regular file\n", name);
    ::close(fd);
    return false;
  }
  bool ok = false;
  errno = 0;
  const std::uint32_t checksum = qv::FileContentChecksum(fd, &ok);
  const int error = errno;
  const off_t length = ::lseek(fd, 0, SEEK_CUR);  // where the complete read ended
  ::close(fd);
  if (!ok) {
    std::fprintf(stderr, "contentsum: %s: %s\n", name,
                 error != 0 ? std::strerror(error) : "could not be read to its end (changed while being read?)");
    return false;
  }
  std::printf("%08" PRIx32 " %" PRIu64 " %s\n", checksum, static_cast<std::uint64_t>(length), name);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
  }
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    Usage(stderr);
    return 2;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) {
    if (!Report(argv[i])) status = 1;
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "contentsum: writing the output: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}
