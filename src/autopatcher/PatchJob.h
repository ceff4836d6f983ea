// PatchJob: one arrived file on its way through the patch worker, and the work done on it.
//
// A job is made on the application's thread when a file arrives, processed on the worker
// thread (written whole, or patched, checked and written) and reported back on the
// application's thread. It belongs to exactly one side at a time.
//
// Files are written only through the platform's file helpers, beneath the application
// directory and never through a link: the new content goes to a sibling temporary that is
// synced and renamed over the target, so a process killed mid-write leaves the old file or
// the whole new one. Only when that replacement fails for another reason than what the name
// is (a file the system will not let go of, say) is the content written to
// path + ".patched.tmp" for the restart script to move into place; a name that is a link, a
// directory, a FIFO, socket or device, or no usable name, gets nothing written anywhere.
//
// The worker splits a job in two: PreparePatchJob does everything up to a temporary holding
// the new content (its write-back started), and CommitPatchJobs puts the temporaries of many
// jobs in place together, sharing the waits for the disk. A job's result is final, and its
// file durable, only after the commit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filetransfer/FileList.h"
#include "filetransfer/FileListTransferCBInterface.h"

namespace qv {

class ReleaseCheck;
struct PendingWrite;

// Suffix of the temporary that waits for the restart script beside a file it could not replace.
inline constexpr char PATCHED_TEMPORARY_SUFFIX[] = ".patched.tmp";
// Bytes for a joined path together with PATCHED_TEMPORARY_SUFFIX and the terminator; a
// directory and name that do not fit are refused, never cut.
constexpr std::size_t PATCH_PATH_CAPACITY = 1024;
// The listed length of a file the server's list did not name: a patch for it is refused.
constexpr std::int64_t PATCH_NOT_LISTED = -1;

struct PatchJob {
  OnFileStruct onFileStruct;                        // the record as it arrived; its data block belongs to the job
  char applicationDirectory[FILE_NAME_MAX_CHARS];   // where the file goes; ends in a separator
  std::int32_t result;                              // PC_ code the worker produced
  std::int64_t listedLength;                        // the file's length in the server's list, or PATCH_NOT_LISTED
  std::uint32_t oldLength;                          // bytes of the local file read for patching (0 until read)
  std::uint32_t newLength;                          // bytes of the patched content (0 until produced)
  unsigned char* oldData;                           // the local file (AllocateBlock), or null
  unsigned char* newData;                           // the patched content (AllocateBlock), or null
  const ReleaseCheck* releaseCheck;                 // content must pass it before it is written; null: no check
  PendingWrite* pendingWrite;                       // a written temporary waiting for CommitPatchJobs, or null
};

// A new job holding a copy of file (its data block now belongs to the job), of the
// directory and the length the server listed for the file; null when memory runs out (the
// caller still owns the data block then).
PatchJob* CreatePatchJob(const OnFileStruct& file, const char* applicationDirectory,
                         std::int64_t listedLength = PATCH_NOT_LISTED, const ReleaseCheck* releaseCheck = nullptr);
// Releases the job's blocks (received data, old and new content) and the job; a temporary
// still waiting for its commit is removed, the target left as it was. Null is ignored.
void ReleasePatchJob(PatchJob* job);

// A job processed whole, its write committed on its own (what PreparePatchJob and
// CommitPatchJobs do in two steps). Sets *returnOutput and returns the job with `result` set:
//  - PC_WHOLE_FILE (1) written; PC_HASH_WITH_PATCH (0) patched, checked and written;
//  - PC_COPY_AT_RESTART (6) the target could not be replaced, the content waits in
//    path + ".patched.tmp"; PC_WRITE_FAILED (2) not even that could be written;
//  - PC_TARGET_MISSING (3) no readable regular file to patch; PC_PATCH_FAILED (4) the patch
//    does not apply, or its header announces another new length than listedLength (refused
//    before the old file is read or anything decompressed); PC_CHECKSUM_MISMATCH (5) its
//    result is not the announced content, or (with a release check) a whole file's or a
//    patch's result is not the release's content (nothing is written).
// Nothing is opened or written for a name that is empty, ends in a separator, contains
// "..", or does not fit PATCH_PATH_CAPACITY with the suffix: PC_WRITE_FAILED for a whole
// file, PC_PATCH_FAILED for a patch. A name the platform's helpers refuse (a "." or empty
// component, a link on the way or at the name, a directory, FIFO, socket or device at the
// name) is not written, nor its temporary: PC_WRITE_FAILED. Any other context than those two is a sender's fault
// and gives PC_PATCH_FAILED without touching a file. perThreadData is unused.
PatchJob* ProcessPatchJob(PatchJob* job, bool* returnOutput, void* perThreadData);

// ProcessPatchJob up to the replacement: content that is to replace a file is written to a
// temporary beside it and left in job->pendingWrite, with `result` the code it gets once in
// place. Every other outcome (including the ".patched.tmp" fallback when no temporary can
// be made) is final at once, and pendingWrite stays null.
PatchJob* PreparePatchJob(PatchJob* job, bool* returnOutput, void* perThreadData);
// Commits the pending writes of count jobs together (jobs without one are left alone): each
// temporary synced, renamed over its target, each directory synced once. A job whose
// replacement fails gets the result ProcessPatchJob gives then (PC_COPY_AT_RESTART through
// ".patched.tmp", or PC_WRITE_FAILED) and does not hold back the others.
void CommitPatchJobs(PatchJob* const* jobs, std::size_t count);
// Bytes a job's pending write holds (0: none), which bounds how many wait at once.
std::size_t PendingWriteBytes(const PatchJob& job);
// Bytes a job is expected to hold beyond its received block while it runs: a patch's old and
// new content (each taken as the listed length), nothing for anything else.
std::size_t ExpectedWorkingBytes(const PatchJob& job);
// Bytes a job holds beyond its received block once it ran: the new content a patch produced.
std::size_t ProducedBytes(const PatchJob& job);

}  // namespace qv
