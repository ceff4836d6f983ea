// TestCB: the updater's console progress for every file of an update.
//
// A file that arrives in parts shows "Downloading n/N:" and up to ten dots as it arrives,
// then "done."; a small file shows "Downloading n/N:done."; patch results and failures get
// a summary line each. It runs on the application's thread only.
#pragma once

#include <cstdint>
#include <cstdio>

#include "filetransfer/FileListTransferCBInterface.h"

namespace qv {

class TestCB : public FileListTransferCBInterface {
 public:
  explicit TestCB(std::FILE* out = stdout) : out_(out) {}
  bool FileArrived(OnFileStruct* file) override;  // prints by context; always false
  void FileProgress(OnFileStruct* file, std::uint32_t partsReceived, std::uint32_t partsTotal,
                    std::uint32_t partLength) override;  // the progress bar

  std::uint16_t lastFileNumber = 0;  // 1-based number of the file whose bar is on the current line; 0 none
  std::uint16_t dotsPrinted = 0;     // dots of that bar printed so far

 private:
  void Summary(const char* label, const OnFileStruct& file);
  std::FILE* out_;  // where the lines go
};

}  // namespace qv
