#include "autopatcher/PatchJob.h"

#include "autopatcher/ReleaseCheck.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "patch/ApplyBinaryPatch.h"
#include "patch/PatchFormat.h"
#include "filetransfer/ContentChecksum.h"
#include "filetransfer/FilePaths.h"
#include "platform/MemoryHooks.h"
#include "platform/SafeFiles.h"

namespace qv {
namespace {

constexpr std::size_t SUFFIX_LENGTH = sizeof PATCHED_TEMPORARY_SUFFIX - 1;
constexpr std::size_t CHECKSUM_BYTES = 4;  // the checksum of the result that precedes a patch

// True when the received name can name a file inside the directory: not empty, not ending in
// a separator, without "..", and short enough that the joined path still fits with the
// temporary's suffix. The platform's file helpers refuse the rest (links, ".", directories).
bool UsableName(const PatchJob& job) {
  const char* name = job.onFileStruct.path;
  const std::size_t nameLength = ::strnlen(name, sizeof job.onFileStruct.path);
  if (nameLength == 0 || nameLength == sizeof job.onFileStruct.path) return false;
  if (IsPathDelimiter(name[nameLength - 1]) || HasParentReference(name)) return false;
  char path[PATCH_PATH_CAPACITY];
  return JoinPath(job.applicationDirectory, name, path, PATCH_PATH_CAPACITY - SUFFIX_LENGTH);
}

}  // namespace

// Content written to a temporary beside its target, waiting for CommitPatchJobs.
struct PendingWrite {
  SafeDirectory directory;      // the application directory, for the fallback temporary
  FileReplacement replacement;  // the temporary, written whole, its write-back started
  const unsigned char* bytes;   // the content (a block the job holds), for the fallback
  std::uint32_t length;         // bytes of the content
  std::int32_t success;         // the job's result once the temporary is in place
};

namespace {

// What a replacement of name that failed with failure leaves: for any other reason than
// what the name is, the bytes wait in name + suffix for the restart script.
std::int32_t AfterFailedReplacement(const SafeDirectory& directory, const char* name, const unsigned char* bytes,
                                    std::uint32_t length, FileFailure failure) {
  // A link, a directory, a FIFO or a bad name: nothing is written anywhere instead.
  if (IsNameRefusal(failure)) return PC_WRITE_FAILED;
  char temporary[ON_FILE_PATH_CAPACITY + SUFFIX_LENGTH];
  const std::size_t nameLength = std::strlen(name);  // below ON_FILE_PATH_CAPACITY: UsableName checked
  std::memcpy(temporary, name, nameLength);
  std::memcpy(temporary + nameLength, PATCHED_TEMPORARY_SUFFIX, SUFFIX_LENGTH + 1);
  return directory.ReplaceFile(temporary, bytes, length) ? PC_COPY_AT_RESTART : PC_WRITE_FAILED;
}

// Writes bytes to a temporary beside name and leaves it in job.pendingWrite for the commit,
// answering success; when no temporary can be made and written, the result of a failed
// replacement. bytes must stay with the job until the commit.
std::int32_t BeginWrite(SafeDirectory& directory, const char* name, const unsigned char* bytes, std::uint32_t length,
                        std::int32_t success, PatchJob& job) {
  auto* pending = new (std::nothrow) PendingWrite;
  if (pending == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    return PC_WRITE_FAILED;
  }
  FileFailure failure = FileFailure::NONE;
  if (!pending->replacement.Begin(directory, name, &failure) || !pending->replacement.Write(bytes, length, &failure)) {
    delete pending;
    return AfterFailedReplacement(directory, name, bytes, length, failure);
  }
  pending->replacement.StartWriteBack();
  pending->directory = std::move(directory);
  pending->bytes = bytes;
  pending->length = length;
  pending->success = success;
  job.pendingWrite = pending;
  return success;
}

// Reads the regular file name into job.oldData. PC_TARGET_MISSING when there is no such
// file (or a link, directory, FIFO, socket or device is there) or it cannot be read whole,
// PC_PATCH_FAILED when it is too large to patch or memory runs out, else PC_HASH_WITH_PATCH.
std::int32_t ReadOldFile(const SafeDirectory& directory, const char* name, PatchJob& job) {
  FileDescriptor file;
  std::uint64_t length = 0;
  if (!directory.OpenForReading(name, file, &length)) return PC_TARGET_MISSING;
  if (length >= std::numeric_limits<std::uint32_t>::max()) return PC_PATCH_FAILED;
  auto* block = static_cast<unsigned char*>(AllocateBlock(length > 0 ? length : 1));
  if (block == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    return PC_PATCH_FAILED;
  }
  job.oldData = block;  // released with the job, whatever happens below
  if (!ReadExactly(file.Get(), block, length)) return PC_TARGET_MISSING;  // shrank, or unreadable
  job.oldLength = static_cast<std::uint32_t>(length);
  return PC_HASH_WITH_PATCH;
}

std::int32_t ProcessPatch(SafeDirectory& directory, const char* name, PatchJob& job) {
  const OnFileStruct& file = job.onFileStruct;
  // The new length must be the one the server listed for the file: judged from the header,
  // before the old file is read or a byte decompressed.
  std::size_t announced = 0;
  if (file.dataLength < CHECKSUM_BYTES ||
      !ReadPatchNewLength(file.data + CHECKSUM_BYTES, file.dataLength - CHECKSUM_BYTES, &announced) ||
      job.listedLength == PATCH_NOT_LISTED || announced != static_cast<std::uint64_t>(job.listedLength)) {
    return PC_PATCH_FAILED;
  }
  const std::int32_t read = ReadOldFile(directory, name, job);
  std::uint8_t* result = nullptr;
  std::size_t resultLength = 0;
  const bool applied = read == PC_HASH_WITH_PATCH &&
                       ApplyBinaryPatch(job.oldData, job.oldLength, file.data + CHECKSUM_BYTES,
                                        file.dataLength - CHECKSUM_BYTES, &result, &resultLength, nullptr, announced);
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
  if (job.releaseCheck != nullptr && !job.releaseCheck->ContentMatches(name, job.newData, job.newLength))
    return PC_CHECKSUM_MISMATCH;
  return BeginWrite(directory, name, job.newData, job.newLength, PC_HASH_WITH_PATCH, job);
}

}  // namespace

PatchJob* CreatePatchJob(const OnFileStruct& file, const char* applicationDirectory, std::int64_t listedLength,
                         const ReleaseCheck* releaseCheck) {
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
  job->listedLength = listedLength;
  job->oldLength = 0;
  job->newLength = 0;
  job->oldData = nullptr;
  job->newData = nullptr;
  job->releaseCheck = releaseCheck;
  job->pendingWrite = nullptr;
  return job;
}

void ReleasePatchJob(PatchJob* job) {
  if (job == nullptr) return;
  delete job->pendingWrite;  // first: it may point into the blocks below; removes its temporary
  ReleaseBlock(job->onFileStruct.data);
  ReleaseBlock(job->oldData);
  ReleaseBlock(job->newData);
  delete job;
}

PatchJob* ProcessPatchJob(PatchJob* job, bool* returnOutput, void* perThreadData) {
  PreparePatchJob(job, returnOutput, perThreadData);
  CommitPatchJobs(&job, 1);
  return job;
}

void CommitPatchJobs(PatchJob* const* jobs, std::size_t count) {
  std::vector<PatchJob*> pending;
  std::vector<FileReplacement*> replacements;
  for (std::size_t i = 0; i < count; ++i) {
    if (jobs[i]->pendingWrite == nullptr) continue;
    pending.push_back(jobs[i]);
    replacements.push_back(&jobs[i]->pendingWrite->replacement);
  }
  if (pending.empty()) return;
  std::vector<FileFailure> failures(pending.size(), FileFailure::NONE);
  CommitReplacements(replacements.data(), replacements.size(), failures.data());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    PatchJob& job = *pending[i];
    PendingWrite& write = *job.pendingWrite;
    job.result = failures[i] == FileFailure::NONE
                     ? write.success
                     : AfterFailedReplacement(write.directory, job.onFileStruct.path, write.bytes, write.length,
                                              failures[i]);
    delete job.pendingWrite;
    job.pendingWrite = nullptr;
  }
}

std::size_t PendingWriteBytes(const PatchJob& job) {
  return job.pendingWrite != nullptr ? job.pendingWrite->length : 0;
}

std::size_t ExpectedWorkingBytes(const PatchJob& job) {
  if (job.onFileStruct.context != PC_HASH_WITH_PATCH || job.listedLength <= 0) return 0;
  const std::uint64_t bytes = 2 * static_cast<std::uint64_t>(job.listedLength);
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, SIZE_MAX));
}

std::size_t ProducedBytes(const PatchJob& job) { return job.newData != nullptr ? job.newLength : 0; }

PatchJob* PreparePatchJob(PatchJob* job, bool* returnOutput, void* perThreadData) {
  (void)perThreadData;
  *returnOutput = true;
  const std::uint8_t context = job->onFileStruct.context;
  if (context != PC_WHOLE_FILE && context != PC_HASH_WITH_PATCH) {
    job->result = PC_PATCH_FAILED;  // not something this side knows how to apply
    return job;
  }
  const bool whole = context == PC_WHOLE_FILE;
  const char* name = job->onFileStruct.path;
  if (job->onFileStruct.data == nullptr || !UsableName(*job)) {
    job->result = whole ? PC_WRITE_FAILED : PC_PATCH_FAILED;
    return job;
  }
  // The application's directory is its own choice (made when a whole file is the first
  // thing in it); names beneath it are resolved without ever following a link or leaving it.
  SafeDirectory directory;
  if (!directory.Open(job->applicationDirectory, whole)) {
    job->result = whole ? PC_WRITE_FAILED : PC_TARGET_MISSING;
    return job;
  }
  if (whole && job->releaseCheck != nullptr &&
      !job->releaseCheck->ContentMatches(name, job->onFileStruct.data, job->onFileStruct.dataLength)) {
    job->result = PC_CHECKSUM_MISMATCH;  // not the release's content: nothing is written
  } else if (whole) {
    job->result = BeginWrite(directory, name, job->onFileStruct.data, job->onFileStruct.dataLength, PC_WHOLE_FILE,
                             *job);
  } else {
    job->result = ProcessPatch(directory, name, *job);
  }
  return job;
}

}  // namespace qv
