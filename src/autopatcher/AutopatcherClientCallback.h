// AutopatcherClientCallback: receives the files of one set the autopatcher asked for.
//
// The autopatcher registers one with its FileListTransfer for every set it requests (the
// transfer plug-in owns and destroys it). Each arriving file becomes a PatchJob for the
// callback's own worker (one thread, growing to a few while files arrive faster than one
// can patch them), so the application's thread never waits on a disk or a patch. The
// application's callback hears of every file twice, both times on the application's
// thread: on arrival (PC_FILE_RECEIVED or PC_PATCH_RECEIVED) and, from Poll, with its
// result, in arrival order, once the file is on disk (the worker commits written files in
// batches, so several results often come in one Poll). Results also feed the autopatcher:
// files to fetch again whole, files waiting for the restart script, and the end of the set.
//
// What the application's callback receives with a result:
//  - a patch that was applied (PC_HASH_WITH_PATCH, PC_COPY_AT_RESTART, or PC_WRITE_FAILED
//    after it applied): data = the new content, dataLength = its length; sentLength stays
//    the patch's size as transmitted;
//  - anything else: data and dataLength as received.
// The blocks are released after the call; FileArrived's answer is ignored.
#pragma once

#include <cstdint>

#include "autopatcher/PatchWorker.h"
#include "filetransfer/FileList.h"
#include "filetransfer/FileListTransferCBInterface.h"

namespace qv {

class AutopatcherClient;

class AutopatcherClientCallback : public FileListTransferCBInterface {
 public:
  // Starts the worker. applicationDirectory ends in a separator; userCallback may
  // be null (then it counts as one with the interface's defaults); client gets the results
  // (null: nobody does).
  AutopatcherClientCallback(const char* applicationDirectory, FileListTransferCBInterface* userCallback,
                            AutopatcherClient* client);
  // Stops the worker (after the jobs in progress) and releases every job not reported.
  ~AutopatcherClientCallback() override;
  AutopatcherClientCallback(const AutopatcherClientCallback&) = delete;
  AutopatcherClientCallback& operator=(const AutopatcherClientCallback&) = delete;

  // Queues the file for the worker and tells the application's callback of its arrival;
  // false: the job owns file->data now. A record with no data or an empty path (the one an
  // empty set produces) is no file: nothing is queued or reported, and true is returned. A
  // patch must announce the length the client's server list gave for its file; without a
  // client nothing is listed, so every patch fails (PC_PATCH_FAILED).
  bool FileArrived(OnFileStruct* file) override;
  // Passed on to the application's callback unchanged.
  void FileProgress(OnFileStruct* file, std::uint32_t partsReceived, std::uint32_t partsTotal,
                    std::uint32_t partLength) override;
  // Reports every finished file whose turn has come, then polls the application's callback; false (the
  // set is over) once every file arrived, the application's callback agreed, and every job
  // was reported. The autopatcher's next Tick then goes on.
  bool Poll() override;
  // The set's last file arrived; the set stays registered until Poll ends it.
  bool SetComplete() override;
  void Released() override;  // passed on to the application's callback

 private:
  void Report(PatchJob* job);

  PatchWorker worker_;                                    // this set's jobs, on threads of its own
  char applicationDirectory_[FILE_NAME_MAX_CHARS];        // copied from the autopatcher
  FileListTransferCBInterface* userCallback_;             // the application's callback, or null
  AutopatcherClient* client_;                             // gets refetch and restart names, and the end
  bool downloadComplete_ = false;                         // the last file arrived
  bool userDone_ = false;                                 // the application's callback agreed to end
};

}  // namespace qv
