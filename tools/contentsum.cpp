// contentsum: prints the content checksum that file lists carry, for each file named.
//
//   contentsum [--help] FILE...
//
// One line per file: the checksum as 8 hexadecimal digits, the length in bytes, the name.
// A file that cannot be read gets a one-line error on standard error naming it; the exit
// status is then 1 (2 for a usage error), after every other file has been done. Only regular
// files are read: a FIFO, socket or device is refused at once, never waited on.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "filetransfer/ContentChecksum.h"
#include "platform/SafeFiles.h"

namespace {

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: contentsum [--help] FILE...\n"
               "Prints '<checksum> <length> <name>' for each file: the 32-bit content checksum\n"
               "(8 hex digits) that update file lists carry, and the length in bytes.\n");
}

// Checksums one file; false (after an error line) when it cannot be read.
bool Report(const char* name) {
  qv::FileDescriptor file;
  qv::FileFailure failure = qv::FileFailure::NONE;
  if (!qv::OpenPlainFileForReading(name, file, nullptr, &failure)) {
    std::fprintf(stderr, "contentsum: %s: %s\n", name, qv::DescribeFileFailure(failure));
    return false;
  }
  const int fd = file.Get();
  bool ok = false;
  errno = 0;
  const std::uint32_t checksum = qv::FileContentChecksum(fd, &ok);
  const int error = errno;
  const off_t length = ::lseek(fd, 0, SEEK_CUR);  // where the complete read ended
  file.Reset();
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
