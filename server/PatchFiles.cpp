/*
 * Reads, builds and applies binary patches on disk, so that a target path gets either complete new
 * contents or no change. Output goes to a temporary file next to the target, and a rename puts it
 * in place once writing and closing have succeeded. Building loads the old file into memory and
 * hands the patch builder a callback that loads the new one on demand. Applying maps the old file
 * and the patch read-only, then writes the resulting block out. Failures return false and, when
 * the caller passed an error string, describe the problem after the quoted path.
 */
#include "PatchFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "PatchBuilder.h"
#include "autopatcher/ApplyBinaryPatch.h"
#include "autopatcher/PatchFormat.h"
#include "platform/MemoryHooks.h"

namespace qv {
namespace {

// Always returns false, so a caller can report and fail in one return statement. A null error
// drops the text.
bool SetError(std::string* error, const std::string& path, const std::string& text) {
  if (error != nullptr) *error = "'" + path + "': " + text;
  return false;
}

// Reads errno, so it must run before any other call that could change it.
bool SetErrno(std::string* error, const std::string& path, const char* doing) {
  return SetError(error, path, std::string(doing) + ": " + std::strerror(errno));
}

// A single write may take only part of the data, so this loops until nothing is left and retries
// when a signal interrupts. A length of zero succeeds without touching data, which may then be
// null.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// A temporary file beside a target, renamed over it by Commit and removed otherwise.
class TemporarySibling {
 public:
  explicit TemporarySibling(const std::string& target) : target_(target) {}
  // Without a successful Commit, path_ is still set and the unfinished file is deleted here.
  ~TemporarySibling() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporarySibling(const TemporarySibling&) = delete;
  TemporarySibling& operator=(const TemporarySibling&) = delete;

  bool Open(std::string* error) {
    static std::atomic<unsigned> counter{0};
    // Process id and counter keep names apart: in process 41, target a.bin gives a.bin.tmp.41.0
    // first and a.bin.tmp.41.1 if it is the next one opened. Staying in the target's directory
    // lets rename replace the target in one step.
    path_ = target_ + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      // With O_EXCL the open also fails when the name already exists; clearing the path stops the
      // destructor from deleting a file this object did not create.
      path_.clear();
      return SetErrno(error, target_, "cannot create");
    }
    return true;
  }

  int Fd() const { return fd_; }

  bool Commit(std::string* error) {
    const int fd = fd_;
    // Forgotten before closing, so the destructor cannot close the same descriptor number again.
    fd_ = -1;
    // Closing can report a delayed write error, so it is checked while the old target is still in
    // place.
    if (::close(fd) != 0) return SetErrno(error, target_, "cannot write");
    if (::rename(path_.c_str(), target_.c_str()) != 0) return SetErrno(error, target_, "cannot replace");
    // The temporary name is gone after the rename; an empty path tells the destructor there is
    // nothing to remove.
    path_.clear();
    return true;
  }

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
};

// Appends to a file descriptor and rewrites the header in place.
class FilePatchSink final : public PatchSink {
 public:
  // Borrows the descriptor; the TemporarySibling it came from closes it.
  explicit FilePatchSink(int fd) : fd_(fd) {}
  bool Append(const std::uint8_t* data, std::size_t length) override { return WriteAll(fd_, data, length); }
  bool RewriteHeader(const std::uint8_t* header) override {
    // pwrite leaves the file offset alone, so a later Append still continues at the end.
    return ::pwrite(fd_, header, PATCH_HEADER_SIZE, 0) == static_cast<ssize_t>(PATCH_HEADER_SIZE);
  }

 private:
  int fd_;
};

// Opens path for reading and fills info; -1 with the error set when it cannot be opened or
// is not a regular file.
int OpenRegularFile(const std::string& path, struct stat& info, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetErrno(error, path, "cannot open");
    return -1;
  }
  if (::fstat(fd, &info) != 0) {
    // close may overwrite errno, so the value is kept for the message.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    SetErrno(error, path, "cannot read");
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    SetError(error, path, "not a regular file");
    return -1;
  }
  return fd;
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
    struct stat info {};
    const int fd = OpenRegularFile(path, info, error);
    if (fd < 0) return false;
    length_ = static_cast<std::size_t>(info.st_size);
    // mmap rejects a zero length, so an empty file opens successfully with null data and length 0.
    if (length_ > 0) {
      // The mapping outlives the descriptor, which is closed below.
      void* data = ::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (data == MAP_FAILED) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        length_ = 0;
        return SetErrno(error, path, "cannot read");
      }
      data_ = data;
    }
    ::close(fd);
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
  struct stat info {};
  const int fd = OpenRegularFile(path, info, error);
  if (fd < 0) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  // The limit is exclusive: a file of exactly limit bytes is refused.
  if (size >= limit) {
    ::close(fd);
    return SetError(error, path, limit == PATCH_INPUT_LIMIT ? "file is 2 GiB or larger, too large for a patch"
                                                           : "file is too large");
  }
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return SetError(error, path, "out of memory");
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return SetErrno(error, path, "cannot read");
    }
    if (n == 0) break;  // the file shrank while being read
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the zero-filled tail if the file ended early; bytes added after the size was taken are
  // not read.
  bytes.resize(done);
  return true;
}

bool WriteFileReplacing(const std::string& path, const std::uint8_t* data, std::size_t length, std::string* error) {
  TemporarySibling file(path);
  if (!file.Open(error)) return false;
  if (!WriteAll(file.Fd(), data, length)) return SetErrno(error, path, "cannot write");
  return file.Commit(error);
}

bool BuildPatchFile(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                    std::string* error) {
  // Both sizes are checked before the old file is sorted; the new one is read after the sort.
  struct stat info {};
  // Anything other than a regular file passes this early check and is refused when loadNew opens
  // it.
  if (::stat(newPath.c_str(), &info) != 0) return SetErrno(error, newPath, "cannot open");
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) >= PATCH_INPUT_LIMIT) {
    return SetError(error, newPath, "file is 2 GiB or larger, too large for a patch");
  }
  std::vector<std::uint8_t> oldBytes;
  if (!ReadWholeFile(oldPath, PATCH_INPUT_LIMIT, oldBytes, error)) return false;
  TemporarySibling file(patchPath);
  if (!file.Open(error)) return false;
  FilePatchSink sink(file.Fd());
  // Declared outside the callback because the builder receives pointers into it that must stay
  // valid after loadNew returns.
  std::vector<std::uint8_t> newBytes;
  bool newUnreadable = false;
  const auto loadNew = [&](const std::uint8_t** data, std::size_t* length, std::string* reason) {
    newUnreadable = !ReadWholeFile(newPath, PATCH_INPUT_LIMIT, newBytes, reason);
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
  return file.Commit(error);
}

bool ApplyPatchFile(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                    std::string* error) {
  MappedFile oldFile;
  MappedFile patchFile;
  if (!oldFile.Open(oldPath, error) || !patchFile.Open(patchPath, error)) return false;
  std::uint8_t* result = nullptr;
  std::size_t resultLength = 0;
  PatchFailure failure = PatchFailure::NONE;
  if (!ApplyBinaryPatch(oldFile.Data(), oldFile.Length(), patchFile.Data(), patchFile.Length(), &result,
                        &resultLength, &failure)) {
    return SetError(error, patchPath, std::string("cannot apply: ") + DescribePatchFailure(failure));
  }
  // The outcome is kept so the block is released whether or not the write succeeded.
  const bool written = WriteFileReplacing(newPath, result, resultLength, error);
  ReleaseBlock(result);
  return written;
}

}  // namespace qv
