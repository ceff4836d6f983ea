#include "autopatcher/PatchJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "autopatcher/ApplyBinaryPatch.h"
#include "filetransfer/ContentChecksum.h"
#include "filetransfer/FilePaths.h"
#include "platform/MemoryHooks.h"

namespace qv {
namespace {

constexpr std::size_t SUFFIX_LENGTH = sizeof PATCHED_TEMPORARY_SUFFIX - 1;

// The joined path of a received name, leaving room for the temporary's suffix. False for a
// name that names no file inside the directory, or a path that would not fit.
bool TargetPath(const PatchJob& job, char (&path)[PATCH_PATH_CAPACITY]) {
  const char* name = job.onFileStruct.path;
  const std::size_t nameLength = ::strnlen(name, sizeof job.onFileStruct.path);
  if (nameLength == 0 || nameLength == sizeof job.onFileStruct.path) return false;
  if (IsPathDelimiter(name[nameLength - 1]) || HasParentReference(name)) return false;
  return JoinPath(job.applicationDirectory, name, path, PATCH_PATH_CAPACITY - SUFFIX_LENGTH);
}

// Replaces path with bytes; when the replacement fails, leaves them in path + suffix.
std::int32_t WriteOrLeaveTemporary(const char* path, const unsigned char* bytes, std::uint32_t length,
                                   std::int32_t success) {
  if (WriteFileCreatingDirectories(path, bytes, length)) return success;
  char temporary[PATCH_PATH_CAPACITY];
  const std::size_t pathLength = std::strlen(path);  // fits with the suffix: TargetPath left room
  std::memcpy(temporary, path, pathLength);
  std::memcpy(temporary + pathLength, PATCHED_TEMPORARY_SUFFIX, SUFFIX_LENGTH + 1);
  return WriteFileCreatingDirectories(temporary, bytes, length) ? PC_COPY_AT_RESTART : PC_WRITE_FAILED;
}

// Reads the regular file at path into job.oldData. PC_TARGET_MISSING when there is no
// such file or it cannot be read whole, PC_PATCH_FAILED when it is too large to patch or
// memory runs out, else PC_HASH_WITH_PATCH (go on).
std::int32_t ReadOldFile(const char* path, PatchJob& job) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PC_TARGET_MISSING;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return PC_TARGET_MISSING;
  }
  if (static_cast<std::uint64_t>(info.st_size) >= std::numeric_limits<std::uint32_t>::max()) {
    ::close(fd);
    return PC_PATCH_FAILED;
  }
  const auto length = static_cast<std::uint32_t>(info.st_size);
  auto* block = static_cast<unsigned char*>(AllocateBlock(length > 0 ? length : 1));
  if (block == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    ::close(fd);
    return PC_PATCH_FAILED;
  }
  job.oldData = block;  // released with the job, whatever happens below
  std::uint32_t have = 0;
  while (have < length) {
    const ssize_t got = ::read(fd, block + have, length - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // an error, or the file shrank under us
    have += static_cast<std::uint32_t>(got);
  }
  ::close(fd);
  if (have != length) return PC_TARGET_MISSING;
  job.oldLength = length;
  return PC_HASH_WITH_PATCH;
}

std::int32_t ProcessPatch(const char* path, PatchJob& job) {
  const std::int32_t read = ReadOldFile(path, job);
  const OnFileStruct& file = job.onFileStruct;
  // At least the checksum's 4 bytes (the applier refuses anything shorter than its header).
  std::uint8_t* result = nullptr;
  std::size_t resultLength = 0;
  const bool applied = read == PC_HASH_WITH_PATCH && file.dataLength >= 4 &&
                       ApplyBinaryPatch(job.oldData, job.oldLength, file.data + 4, file.dataLength - 4u, &result,
                                        &resultLength);
  // The old content is not needed any more; drop it now rather than with the job, which
  // keeps the peak near old + new for the largest files.
  ReleaseBlock(job.oldData);
  job.oldData = nullptr;
  if (read != PC_HASH_WITH_PATCH) return read;
  if (!applied) return PC_PATCH_FAILED;
  job.newData = result;
  if (resultLength > std::numeric_limits<std::uint32_t>::max()) return PC_PATCH_FAILED;
  job.newLength = static_cast<std::uint32_t>(resultLength);

  const std::uint32_t expected = static_cast<std::uint32_t>(file.data[0]) |
                                 static_cast<std::uint32_t>(file.data[1]) << 8 |
                                 static_cast<std::uint32_t>(file.data[2]) << 16 |
                                 static_cast<std::uint32_t>(file.data[3]) << 24;
  if (ContentChecksum(job.newData, job.newLength) != expected) return PC_CHECKSUM_MISMATCH;
  return WriteOrLeaveTemporary(path, job.newData, job.newLength, PC_HASH_WITH_PATCH);
}

}  // namespace

PatchJob* CreatePatchJob(const OnFileStruct& file, const char* applicationDirectory) {
  auto* job = new (std::nothrow) PatchJob;
  if (job == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    return nullptr;
  }
  job->onFileStruct = file;
  job->applicationDirectory[0] = '\0';
  if (applicationDirectory != nullptr) {
    const std::size_t length = ::strnlen(applicationDirectory, sizeof job->applicationDirectory);
    // The directory's owners hold it in a buffer of the same size, so it always fits.
    if (length < sizeof job->applicationDirectory) std::memcpy(job->applicationDirectory, applicationDirectory, length + 1);
  }
  job->result = PC_WRITE_FAILED;
  job->oldLength = 0;
  job->newLength = 0;
  job->oldData = nullptr;
  job->newData = nullptr;
  return job;
}

void ReleasePatchJob(PatchJob* job) {
  if (job == nullptr) return;
  ReleaseBlock(job->onFileStruct.data);
  ReleaseBlock(job->oldData);
  ReleaseBlock(job->newData);
  delete job;
}

PatchJob* ProcessPatchJob(PatchJob* job, bool* returnOutput, void* perThreadData) {
  (void)perThreadData;
  *returnOutput = true;
  const std::uint8_t context = job->onFileStruct.context;
  if (context != PC_WHOLE_FILE && context != PC_HASH_WITH_PATCH) {
    job->result = PC_PATCH_FAILED;  // not something this side knows how to apply
    return job;
  }
  const bool whole = context == PC_WHOLE_FILE;
  char path[PATCH_PATH_CAPACITY];
  if (job->onFileStruct.data == nullptr || !TargetPath(*job, path)) {
    job->result = whole ? PC_WRITE_FAILED : PC_PATCH_FAILED;
    return job;
  }
  if (whole) {
    job->result = WriteOrLeaveTemporary(path, job->onFileStruct.data, job->onFileStruct.dataLength, PC_WHOLE_FILE);
  } else {
    job->result = ProcessPatch(path, *job);
  }
  return job;
}

}  // namespace qv
