/*
 * Turns the file events of an update into console text. Progress calls open a line for a file and
 * extend its bar; the arrival call then completes that line, or prints a whole one if no bar was
 * opened for the file. The two share the number of the file whose bar is open and the count of its
 * dots, so they rely on a file's progress calls coming before its arrival. Output is flushed after
 * each event because a bar stays on an unfinished line.
 */
#include "app/TestCB.h"

#include "platform/Assert.h"

namespace qv {

namespace {

// Must agree with the factor 10 in FileProgress, which scales a complete file to this many dots.
constexpr std::uint16_t BAR_DOTS = 10;  // dots of a whole progress bar

}  // namespace

void TestCB::Summary(const char* label, const OnFileStruct& file) {
  std::fprintf(out_, "%s%i. (100%%) %i/%i %s %ib->%ib / %ib->%ib\n", label, static_cast<int>(file.setId),
               static_cast<int>(file.indexInSet + 1), static_cast<int>(file.filesInSet), file.path,
               static_cast<int>(file.sentLength), static_cast<int>(file.dataLength),
               static_cast<int>(file.setSentLength), static_cast<int>(file.setDataLength));
}

bool TestCB::FileArrived(OnFileStruct* file) {
  const unsigned number = file->indexInSet + 1;
  switch (file->context) {
    case PC_FILE_RECEIVED:
      // The bar for this file is open, so only the missing dots are added: with 7 printed, the
      // loop adds 3 before "done.".
      if (lastFileNumber == number) {
        for (int i = dotsPrinted; i < BAR_DOTS; ++i) std::fputc('.', out_);
        std::fputs("done.\n", out_);
      } else {
        std::fprintf(out_, "Downloading %i/%i:done.\n", static_cast<int>(number), static_cast<int>(file->filesInSet));
      }
      break;
    // Listed so that this context prints nothing and does not reach the assertion in the default
    // branch.
    case PC_WHOLE_FILE: break;
    case PC_HASH_WITH_PATCH: Summary("Patched: ", *file); break;
    case PC_WRITE_FAILED: Summary("Write Failure: ", *file); break;
    case PC_TARGET_MISSING: Summary("Patch target missing: ", *file); break;
    case PC_PATCH_FAILED: Summary("Patch process failure: ", *file); break;
    case PC_CHECKSUM_MISMATCH: Summary("Patch checksum failure: ", *file); break;
    case PC_COPY_AT_RESTART: Summary("Copy pending restart: ", *file); break;
    case PC_PATCH_RECEIVED: Summary("Downloaded Patch: ", *file); break;
    default: QV_ASSERT(0);
  }
  std::fflush(out_);
  return false;
}

void TestCB::FileProgress(OnFileStruct* file, std::uint32_t partsReceived, std::uint32_t partsTotal,
                          std::uint32_t partLength) {
  (void)partLength;
  const std::uint32_t number = file->indexInSet + 1;
  // A different file number means a new bar, so the dot count restarts before the label is
  // printed.
  if (lastFileNumber != number) {
    dotsPrinted = 0;
    lastFileNumber = static_cast<std::uint16_t>(number);
    std::fprintf(out_, "Downloading %i/%i:", static_cast<int>(number), static_cast<int>(file->filesInSet));
  }
  if (partsTotal == 0) {
    std::fflush(out_);
    return;  // cannot be scaled: no dots
  }
  // Multiplied before dividing, since the integer quotient alone would be 0 until the last part.
  // With 3 of 8 parts, 30 / 8 gives 3 dots; if 2 are already printed, one more is added.
  const std::uint16_t dots = static_cast<std::uint16_t>(partsReceived * 10u / partsTotal);
  for (int i = dotsPrinted; i < dots; ++i) std::fputc('.', out_);
  dotsPrinted = dots;
  std::fflush(out_);
}

}  // namespace qv
