#include "patch/PatchFiles.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "patch/PatchBuilder.h"
#include "patch/PatchFormat.h"
#include "platform/MemoryHooks.h"
#include "platform/SafeFiles.h"

namespace qv {
namespace {

bool SetError(std::string* error, const std::string& path, const std::string& text) {
  if (error != nullptr) *error = "'" + path + "': " + text;
  return false;
}

bool SetFailure(std::string* error, const std::string& path, const char* doing, FileFailure failure) {
  return SetError(error, path, std::string(doing) + ": " + DescribeFileFailure(failure));
}

// Appends to the temporary of a replacement and rewrites the header in place.
class FilePatchSink final : public PatchSink {
 public:
  explicit FilePatchSink(FileReplacement& file) : file_(file) {}
  bool Append(const std::uint8_t* data, std::size_t length) override { return file_.Write(data, length); }
  bool RewriteHeader(const std::uint8_t* header) override {
    return ::pwrite(file_.Fd(), header, PATCH_HEADER_SIZE, 0) == static_cast<ssize_t>(PATCH_HEADER_SIZE);
  }

 private:
  FileReplacement& file_;
};

// Opens path, which must be a regular file (a FIFO, socket or device is refused at once),
// for reading and gives its length; false with the error set otherwise.
bool OpenRegularFile(const std::string& path, FileDescriptor& file, std::uint64_t& length, std::string* error) {
  FileFailure failure = FileFailure::NONE;
  if (!OpenPlainFileForReading(path.c_str(), file, &length, &failure)) {
    return SetFailure(error, path, "cannot open", failure);
  }
  return true;
}

// Reads the length bytes of an open file into bytes.
bool ReadOpenFile(const std::string& path, int fd, std::uint64_t length, std::vector<std::uint8_t>& bytes,
                  std::string* error) {
  try {
    bytes.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return SetError(error, path, "out of memory");
  }
  FileFailure failure = FileFailure::NONE;
  if (!ReadExactly(fd, bytes.data(), bytes.size(), &failure)) return SetFailure(error, path, "cannot read", failure);
  return true;
}

bool SetTooLarge(std::string* error, const std::string& path, std::uint64_t limit) {
  return SetError(error, path, limit == PATCH_INPUT_LIMIT ? "file is 2 GiB or larger, too large for a patch"
                                                         : "file is too large");
}

// Begins replacing path (its directory must exist); false with the error set otherwise.
bool BeginOutput(const std::string& path, FileReplacement& file, std::string* error) {
  FileFailure failure = FileFailure::NONE;
  if (!BeginPlainReplacement(path.c_str(), false, file, &failure)) {
    return SetFailure(error, path, "cannot create", failure);
  }
  return true;
}

bool CommitOutput(const std::string& path, FileReplacement& file, std::string* error) {
  FileFailure failure = FileFailure::NONE;
  if (!file.Commit(&failure)) return SetFailure(error, path, "cannot replace", failure);
  return true;
}

// A whole file mapped read-only: no copy, no zero-filled buffer, pages shared with the cache.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, length_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool Open(const std::string& path, std::string* error) {
    FileDescriptor file;
    std::uint64_t length = 0;
    if (!OpenRegularFile(path, file, length, error)) return false;
    length_ = static_cast<std::size_t>(length);
    if (length_ > 0) {
      void* data = ::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.Get(), 0);
      if (data == MAP_FAILED) {
        const int saved = errno;
        length_ = 0;
        return SetError(error, path, std::string("cannot read: ") + std::strerror(saved));
      }
      data_ = data;
    }
    return true;
  }

  const std::uint8_t* Data() const { return static_cast<const std::uint8_t*>(data_); }
  std::size_t Length() const { return length_; }

 private:
  void* data_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace

bool ReadWholeFile(const std::string& path, std::uint64_t limit, std::vector<std::uint8_t>& bytes,
                   std::string* error) {
  FileDescriptor file;
  std::uint64_t length = 0;
  if (!OpenRegularFile(path, file, length, error)) return false;
  if (length >= limit) return SetTooLarge(error, path, limit);
  return ReadOpenFile(path, file.Get(), length, bytes, error);
}

bool WriteFileReplacing(const std::string& path, const std::uint8_t* data, std::size_t length, std::string* error) {
  FileReplacement file;
  if (!BeginOutput(path, file, error)) return false;
  FileFailure failure = FileFailure::NONE;
  if (!file.Write(data, length, &failure)) return SetFailure(error, path, "cannot write", failure);
  return CommitOutput(path, file, error);
}

bool BuildPatchFile(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                    std::string* error) {
  // Both inputs are opened and their sizes checked before the old file is sorted; the new
  // one is read after the sort.
  FileDescriptor newFile;
  std::uint64_t newLength = 0;
  if (!OpenRegularFile(newPath, newFile, newLength, error)) return false;
  if (newLength >= PATCH_INPUT_LIMIT) return SetTooLarge(error, newPath, PATCH_INPUT_LIMIT);
  std::vector<std::uint8_t> oldBytes;
  if (!ReadWholeFile(oldPath, PATCH_INPUT_LIMIT, oldBytes, error)) return false;
  FileReplacement file;
  if (!BeginOutput(patchPath, file, error)) return false;
  FilePatchSink sink(file);
  std::vector<std::uint8_t> newBytes;
  bool newUnreadable = false;
  const auto loadNew = [&](const std::uint8_t** data, std::size_t* length, std::string* reason) {
    newUnreadable = !ReadOpenFile(newPath, newFile.Get(), newLength, newBytes, reason);
    newFile.Reset();
    *data = newBytes.data();
    *length = newBytes.size();
    return !newUnreadable;
  };
  std::string reason;
  if (!BuildBinaryPatch(oldBytes.data(), oldBytes.size(), loadNew, sink, &reason)) {
    // A reason from reading the new file already names it.
    if (newUnreadable && error != nullptr) *error = reason;
    return newUnreadable ? false : SetError(error, patchPath, reason);
  }
  return CommitOutput(patchPath, file, error);
}

bool ApplyPatchFile(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                    std::string* error, std::uint64_t maxNewLength) {
  MappedFile patchFile;
  if (!patchFile.Open(patchPath, error)) return false;
  // Judged from the header, before the old file is read or anything decompressed.
  std::size_t announced = 0;
  if (ReadPatchNewLength(patchFile.Data(), patchFile.Length(), &announced) && announced > maxNewLength) {
    return SetError(error, patchPath,
                    "cannot apply: new length of " + std::to_string(announced) + " bytes exceeds the limit of " +
                        std::to_string(maxNewLength));
  }
  // The output is checked (a regular file or nothing) before any work is done for it.
  FileReplacement output;
  if (!BeginOutput(newPath, output, error)) return false;
  MappedFile oldFile;
  if (!oldFile.Open(oldPath, error)) return false;
  std::uint8_t* result = nullptr;
  std::size_t resultLength = 0;
  PatchFailure failure = PatchFailure::NONE;
  const std::size_t limit = maxNewLength < PATCH_NO_SIZE_LIMIT ? static_cast<std::size_t>(maxNewLength)
                                                                : PATCH_NO_SIZE_LIMIT;
  if (!ApplyBinaryPatch(oldFile.Data(), oldFile.Length(), patchFile.Data(), patchFile.Length(), &result,
                        &resultLength, &failure, limit)) {
    return SetError(error, patchPath, std::string("cannot apply: ") + DescribePatchFailure(failure));
  }
  FileFailure written = FileFailure::NONE;
  const bool wrote = output.Write(result, resultLength, &written);
  ReleaseBlock(result);
  if (!wrote) return SetFailure(error, newPath, "cannot write", written);
  return CommitOutput(newPath, output, error);
}

}  // namespace qv
