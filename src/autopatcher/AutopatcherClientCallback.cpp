#include "autopatcher/AutopatcherClientCallback.h"

#include <cstring>

#include "autopatcher/AutopatcherClient.h"
#include "autopatcher/PatchJob.h"
#include "platform/MemoryHooks.h"

namespace qv {

AutopatcherClientCallback::AutopatcherClientCallback(const char* applicationDirectory,
                                                     FileListTransferCBInterface* userCallback,
                                                     AutopatcherClient* client)
    : userCallback_(userCallback), client_(client) {
  // One thread to begin with; more join while files arrive faster than one thread patches
  // and writes them. A failed start leaves the worker running jobs on the caller's thread
  // (see AddJob).
  worker_.StartThreads(1, PatchWorkerThreadLimit());
  applicationDirectory_[0] = '\0';
  if (applicationDirectory != nullptr) {
    const std::size_t length = ::strnlen(applicationDirectory, sizeof applicationDirectory_);
    if (length < sizeof applicationDirectory_) std::memcpy(applicationDirectory_, applicationDirectory, length + 1);
  }
}

AutopatcherClientCallback::~AutopatcherClientCallback() = default;  // the worker stops and releases its jobs

bool AutopatcherClientCallback::FileArrived(OnFileStruct* file) {
  // The record of an empty set (no data, empty path) names no file: writing it would mean
  // writing the application directory itself.
  if (file->data == nullptr || file->path[0] == '\0') return true;
  // A patch is held to the length the server listed for its file (unlisted: refused).
  const std::int64_t listedLength = client_ != nullptr ? client_->ListedLength(file->path) : PATCH_NOT_LISTED;
  PatchJob* job = CreatePatchJob(*file, applicationDirectory_, listedLength,
                                 client_ != nullptr ? client_->releaseCheck_ : nullptr);
  if (job == nullptr) return true;  // out of memory: the caller releases the data
  file->context = file->context == PC_HASH_WITH_PATCH ? PC_PATCH_RECEIVED : PC_FILE_RECEIVED;
  if (userCallback_ != nullptr) userCallback_->FileArrived(file);
  // Files must not arrive faster than they are written for long: while the worker is that
  // far behind, this thread (and with it the taking of packets) waits.
  worker_.WaitForQueueRoom();
  worker_.AddJob(&PreparePatchJob, job);
  return false;
}

void AutopatcherClientCallback::FileProgress(OnFileStruct* file, std::uint32_t partsReceived,
                                             std::uint32_t partsTotal, std::uint32_t partLength) {
  if (userCallback_ != nullptr) userCallback_->FileProgress(file, partsReceived, partsTotal, partLength);
}

bool AutopatcherClientCallback::Poll() {
  // Every finished file is reported at once: a set of many small files must not wait for
  // one poll per file.
  while (worker_.HasResult()) Report(worker_.TakeResult());
  if (userCallback_ != nullptr && !userCallback_->Poll()) userDone_ = true;
  if (downloadComplete_ && userDone_ && !worker_.IsBusy()) {
    worker_.StopThreads();
    worker_.ReleaseQueuedJobs();
    if (client_ != nullptr) client_->downloadFinished_ = true;
    return false;
  }
  return true;
}

bool AutopatcherClientCallback::SetComplete() {
  downloadComplete_ = true;
  if (userCallback_ == nullptr || !userCallback_->SetComplete()) userDone_ = true;
  return true;
}

void AutopatcherClientCallback::Released() {
  if (userCallback_ != nullptr) userCallback_->Released();
}

void AutopatcherClientCallback::Report(PatchJob* job) {
  OnFileStruct& file = job->onFileStruct;
  const std::int32_t result = job->result;
  file.context = static_cast<std::uint8_t>(result);

  // A patch that applied hands on what it produced, with that content's own length.
  const bool newContent = job->newData != nullptr &&
                          (result == PC_HASH_WITH_PATCH || result == PC_COPY_AT_RESTART || result == PC_WRITE_FAILED);
  if (newContent) {
    ReleaseBlock(file.data);
    file.data = job->newData;
    file.dataLength = job->newLength;
    job->newData = nullptr;
  }
  if (result == PC_COPY_AT_RESTART && client_ != nullptr) client_->restartList_.AddEntry(file.path, nullptr, 0, 0, 0);
  if (result == PC_WRITE_FAILED && client_ != nullptr) client_->NoteWriteFailure(file.path);
  if (userCallback_ != nullptr) userCallback_->FileArrived(&file);
  if (client_ != nullptr &&
      (result == PC_TARGET_MISSING || result == PC_PATCH_FAILED || result == PC_CHECKSUM_MISMATCH)) {
    client_->NoteRefetch(file.path, result == PC_CHECKSUM_MISMATCH);
  }
  ReleasePatchJob(job);  // the received block or the new content in file.data, and the rest
}

}  // namespace qv
