#include "platform/SafeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace qv {
namespace {

constexpr mode_t NEW_FILE_MODE = 0666;       // before the umask, as any program creates files
constexpr mode_t NEW_DIRECTORY_MODE = 0777;  // before the umask
constexpr mode_t PERMISSION_BITS = 0777;     // what a replaced file's mode passes on: no set-id or sticky bits
constexpr int TEMPORARY_ATTEMPTS = 16;       // names tried before giving up on a temporary
constexpr char TEMPORARY_PREFIX[] = ".qvtmp-";

// Flags of every open of a directory on the way: never through a link.
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Flags of an open for reading: never through a link, never waiting on a FIFO or device.
constexpr int READ_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Set once the kernel has said it has no openat2; then only the component walk is used.
std::atomic<bool> kernelResolutionMissing{false};
// What every sync goes through; fsync unless a test put something else in.
std::atomic<FileSyncFunction> syncFunction{&::fsync};
// Unique among the temporaries this process makes, so two threads never share one.
std::atomic<unsigned> temporaryCounter{0};

bool Fail(FileFailure* failure, FileFailure why) {
  if (failure != nullptr) *failure = why;
  return false;
}

bool Succeed(FileFailure* failure) {
  if (failure != nullptr) *failure = FileFailure::NONE;
  return true;
}

int SyncDescriptor(int fd) { return syncFunction.load(std::memory_order_acquire)(fd); }

// Syncs a directory after renames or a creation in it. File systems that cannot sync a
// directory say so with EINVAL (or EROFS); only a real write-back error counts.
bool SyncDirectory(int fd) { return SyncDescriptor(fd) == 0 || errno == EINVAL || errno == EROFS; }

FileFailure FromErrno(int error) {
  switch (error) {
    case ENOENT: return FileFailure::NOT_FOUND;
    case ENOTDIR: return FileFailure::NOT_A_DIRECTORY;
    case ELOOP: return FileFailure::LINK;
    case EISDIR: return FileFailure::IS_DIRECTORY;
    case ENXIO: return FileFailure::NOT_REGULAR;  // a socket, or a device without its driver
    case EACCES:
    case EPERM: return FileFailure::DENIED;
    case ENAMETOOLONG: return FileFailure::BAD_NAME;
    case ENOMEM: return FileFailure::OUT_OF_MEMORY;
    case EEXIST: return FileFailure::ALREADY_EXISTS;
    default: return FileFailure::IO_ERROR;
  }
}

// What kind of thing a file's mode says it is, as a refusal for a file wanted for data.
FileFailure FromFileType(mode_t mode) {
  if (S_ISLNK(mode)) return FileFailure::LINK;
  if (S_ISDIR(mode)) return FileFailure::IS_DIRECTORY;
  if (!S_ISREG(mode)) return FileFailure::NOT_REGULAR;
  return FileFailure::NONE;
}

// Why opening component beneath directory failed with error: a link or a non-directory in
// the way is named as such, whatever error the open gave for it.
FileFailure ClassifyComponent(int directory, const char* component, int error, bool wantDirectory) {
  struct stat info;
  if (::fstatat(directory, component, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return FileFailure::LINK;
    if (wantDirectory && !S_ISDIR(info.st_mode)) return FileFailure::NOT_A_DIRECTORY;
  }
  return FromErrno(error);
}

// A name from elsewhere as a relative path with `/` only. BAD_NAME for an empty or too long
// name, an absolute one, or one with an empty, "." or ".." component.
bool NormalizeName(const char* name, std::string& normalized, FileFailure* failure) {
  if (name == nullptr || name[0] == '\0') return Fail(failure, FileFailure::BAD_NAME);
  const std::size_t length = ::strnlen(name, SAFE_NAME_MAX_LENGTH + 1);
  if (length > SAFE_NAME_MAX_LENGTH) return Fail(failure, FileFailure::BAD_NAME);
  normalized.assign(name, length);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= length; ++i) {
    if (i < length && normalized[i] != '/' && normalized[i] != '\\') continue;
    if (i < length) normalized[i] = '/';
    const std::size_t componentLength = i - start;
    const char* component = normalized.c_str() + start;
    if (componentLength == 0 || componentLength > NAME_MAX) return Fail(failure, FileFailure::BAD_NAME);
    if (component[0] == '.' && (componentLength == 1 || (componentLength == 2 && component[1] == '.'))) {
      return Fail(failure, FileFailure::BAD_NAME);
    }
    start = i + 1;
  }
  return Succeed(failure);
}

// openat2 beneath directory without links; -1 with errno set when it fails or is missing.
int OpenBeneathByKernel(int directory, const char* path, int flags) {
#ifdef SYS_openat2
  if (kernelResolutionMissing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, directory, path, &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) kernelResolutionMissing.store(true, std::memory_order_relaxed);
  return static_cast<int>(fd);
#else
  (void)directory;
  (void)path;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// Opens the directories of path (normalized; empty: the root itself) one component at a
// time, never through a link; with create, makes the missing ones.
bool WalkDirectories(int root, const std::string& path, bool create, FileDescriptor& out, FileFailure* failure) {
  FileDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current.IsOpen()) return Fail(failure, FromErrno(errno));
  std::string component;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    component.assign(path, start, end - start);
    int next = ::openat(current.Get(), component.c_str(), DIRECTORY_FLAGS);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.Get(), component.c_str(), NEW_DIRECTORY_MODE) == 0) {
        // The new directory's own entry is durable only once its parent is: without this a
        // crash could lose the directory with every file later synced into it.
        if (!SyncDirectory(current.Get())) return Fail(failure, FileFailure::IO_ERROR);
      } else if (errno != EEXIST) {
        return Fail(failure, ClassifyComponent(current.Get(), component.c_str(), errno, true));
      }
      next = ::openat(current.Get(), component.c_str(), DIRECTORY_FLAGS);
    }
    if (next < 0) return Fail(failure, ClassifyComponent(current.Get(), component.c_str(), errno, true));
    current.Reset(next);
    start = end + 1;
  }
  out = std::move(current);
  return Succeed(failure);
}

// Opens the directories of a normalized path beneath root: the kernel's resolution first,
// then (when it is missing, or to make directories, or to say why it failed) the walk.
bool OpenNormalizedDirectory(int root, Resolution resolution, const std::string& path, bool create,
                             FileDescriptor& out, FileFailure* failure) {
  if (resolution == Resolution::KERNEL_WHEN_AVAILABLE && !path.empty()) {
    const int fd = OpenBeneathByKernel(root, path.c_str(), DIRECTORY_FLAGS);
    if (fd >= 0) {
      out.Reset(fd);
      return Succeed(failure);
    }
  }
  return WalkDirectories(root, path, create, out, failure);
}

// Writes all of length bytes, retrying short writes.
bool WriteAll(int fd, const void* bytes, std::size_t length) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  while (length > 0) {
    const ssize_t put = ::write(fd, at, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    length -= static_cast<std::size_t>(put);
  }
  return true;
}

// What is at name in directory, as a target to replace: true with *exists false when
// nothing is there, true with the mode when a regular file is; a refusal otherwise.
bool InspectTarget(int directory, const char* name, bool* exists, mode_t* mode, FileFailure* failure) {
  struct stat info;
  if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail(failure, FromErrno(errno));
    *exists = false;
    return Succeed(failure);
  }
  const FileFailure kind = FromFileType(info.st_mode);
  if (kind != FileFailure::NONE) return Fail(failure, kind);
  *exists = true;
  *mode = info.st_mode;
  return Succeed(failure);
}

// A user's directory path, `\` counting as `/`; empty means the working directory.
std::string PlainDirectory(const char* path) {
  std::string directory = path == nullptr || path[0] == '\0' ? std::string(".") : std::string(path);
  for (char& c : directory) {
    if (c == '\\') c = '/';
  }
  return directory;
}

}  // namespace

void SetFileSyncFunction(FileSyncFunction sync) {
  syncFunction.store(sync != nullptr ? sync : &::fsync, std::memory_order_release);
}

const char* DescribeFileFailure(FileFailure failure) {
  switch (failure) {
    case FileFailure::NONE: return "no failure";
    case FileFailure::BAD_NAME: return "not a usable file name";
    case FileFailure::LINK: return "a symbolic link is in the way";
    case FileFailure::NOT_FOUND: return "no such file or directory";
    case FileFailure::NOT_A_DIRECTORY: return "a file is where a directory belongs";
    case FileFailure::IS_DIRECTORY: return "is a directory";
    case FileFailure::NOT_REGULAR: return "not a regular file (a FIFO, socket or device)";
    case FileFailure::TOO_LARGE: return "file is too large";
    case FileFailure::DENIED: return "permission denied";
    case FileFailure::OUT_OF_MEMORY: return "out of memory";
    case FileFailure::IO_ERROR: return "input/output error";
    case FileFailure::ALREADY_EXISTS: return "already exists";
  }
  return "unknown failure";
}

bool IsNameRefusal(FileFailure failure) {
  switch (failure) {
    case FileFailure::BAD_NAME:
    case FileFailure::LINK:
    case FileFailure::NOT_A_DIRECTORY:
    case FileFailure::IS_DIRECTORY:
    case FileFailure::NOT_REGULAR:
      return true;
    default:
      return false;
  }
}

// ---- FileDescriptor ----

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int FileDescriptor::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDescriptor::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---- SafeDirectory ----

bool SafeDirectory::Open(const char* root, bool create, FileFailure* failure) {
  const std::string path = PlainDirectory(root);
  if (create) {
    // The user's own path: made like `mkdir -p`, following the links it may hold.
    for (std::size_t i = 1; i < path.size(); ++i) {
      if (path[i] != '/') continue;
      ::mkdir(path.substr(0, i).c_str(), NEW_DIRECTORY_MODE);
    }
    ::mkdir(path.c_str(), NEW_DIRECTORY_MODE);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    root_.Reset();
    return Fail(failure, FromErrno(errno));
  }
  root_.Reset(fd);
  return Succeed(failure);
}

bool SafeDirectory::OpenDirectory(const char* name, bool create, FileDescriptor& directory,
                                  FileFailure* failure) const {
  if (!root_.IsOpen()) return Fail(failure, FileFailure::NOT_FOUND);
  std::string normalized;
  if (!NormalizeName(name, normalized, failure)) return false;
  return OpenNormalizedDirectory(root_.Get(), resolution_, normalized, create, directory, failure);
}

bool SafeDirectory::OpenParent(const char* name, bool create, FileDescriptor& parent, std::string& lastComponent,
                               FileFailure* failure) const {
  if (!root_.IsOpen()) return Fail(failure, FileFailure::NOT_FOUND);
  std::string normalized;
  if (!NormalizeName(name, normalized, failure)) return false;
  const std::size_t slash = normalized.rfind('/');
  const std::string directories = slash == std::string::npos ? std::string() : normalized.substr(0, slash);
  lastComponent = slash == std::string::npos ? normalized : normalized.substr(slash + 1);
  return OpenNormalizedDirectory(root_.Get(), resolution_, directories, create, parent, failure);
}

namespace {

// The process that made a temporary named entry: its id, or 0 when entry is not named as
// this layer names temporaries ("<prefix><pid>-<number>").
pid_t TemporaryOwner(const char* entry) {
  constexpr std::size_t PREFIX_LENGTH = sizeof TEMPORARY_PREFIX - 1;
  if (std::strncmp(entry, TEMPORARY_PREFIX, PREFIX_LENGTH) != 0) return 0;
  const char* p = entry + PREFIX_LENGTH;
  long long pid = 0;
  const char* digits = p;
  for (; *p >= '0' && *p <= '9' && pid <= INT_MAX; ++p) pid = pid * 10 + (*p - '0');
  if (p == digits || *p != '-' || pid <= 0 || pid > INT_MAX) return 0;
  const char* number = ++p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == number || *p != '\0') return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::size_t SafeDirectory::RemoveStaleTemporaries(const char* name) const {
  FileDescriptor parent;
  std::string last;
  if (!OpenParent(name, false, parent, last)) return 0;
  // The listing reads a descriptor of its own; the one held stays for the removals.
  const int listingFd = ::fcntl(parent.Get(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
  if (listing == nullptr) {
    if (listingFd >= 0) ::close(listingFd);
    return 0;
  }
  const pid_t self = ::getpid();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t owner = TemporaryOwner(entry->d_name);
    // Ours may be in use on another thread; a live process (or one we may not signal) may
    // still rename its temporary.
    if (owner == 0 || owner == self || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    if (::fstatat(parent.Get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlinkat(parent.Get(), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

namespace {

// Opens the directory of name and checks, without opening it, that its last component is a
// regular file: so a link is never followed and a FIFO or device never opened at all.
bool LocateRegularFile(const SafeDirectory& directory, const char* name, FileDescriptor& parent, std::string& last,
                       FileFailure* failure) {
  if (!directory.OpenParent(name, false, parent, last, failure)) return false;
  struct stat info;
  if (::fstatat(parent.Get(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Fail(failure, FromErrno(errno));
  if (const FileFailure kind = FromFileType(info.st_mode); kind != FileFailure::NONE) return Fail(failure, kind);
  return Succeed(failure);
}

}  // namespace

bool SafeDirectory::OpenForReading(const char* name, FileDescriptor& file, std::uint64_t* length,
                                   FileFailure* failure) const {
  FileDescriptor parent;
  std::string last;
  if (!LocateRegularFile(*this, name, parent, last, failure)) return false;
  struct stat info;
  FileDescriptor opened(::openat(parent.Get(), last.c_str(), READ_FLAGS));
  if (!opened.IsOpen()) return Fail(failure, ClassifyComponent(parent.Get(), last.c_str(), errno, false));
  // It may have been swapped since: what counts is what was opened.
  if (::fstat(opened.Get(), &info) != 0) return Fail(failure, FromErrno(errno));
  if (const FileFailure kind = FromFileType(info.st_mode); kind != FileFailure::NONE) return Fail(failure, kind);
  if (length != nullptr) *length = static_cast<std::uint64_t>(info.st_size);
  file = std::move(opened);
  return Succeed(failure);
}

bool SafeDirectory::ReplaceFile(const char* name, const void* bytes, std::size_t length, FileFailure* failure) const {
  FileReplacement replacement;
  return replacement.Begin(*this, name, failure) && replacement.Write(bytes, length, failure) &&
         replacement.Commit(failure);
}

bool SafeDirectory::DeleteFile(const char* name, FileFailure* failure) const {
  FileDescriptor parent;
  std::string last;
  if (!LocateRegularFile(*this, name, parent, last, failure)) return false;
  if (::unlinkat(parent.Get(), last.c_str(), 0) != 0) return Fail(failure, FromErrno(errno));
  return Succeed(failure);
}

// ---- FileReplacement ----

bool FileReplacement::Begin(const SafeDirectory& directory, const char* name, FileFailure* failure) {
  Abandon();
  if (!directory.OpenParent(name, true, parent_, target_, failure)) return false;
  bool exists = false;
  mode_t mode = 0;
  if (!InspectTarget(parent_.Get(), target_.c_str(), &exists, &mode, failure)) return false;
  keepMode_ = exists;
  keptMode_ = mode & PERMISSION_BITS;
  // The temporary's name does not grow with the target's, so a name near the limit works.
  for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
    std::string candidate = std::string(TEMPORARY_PREFIX) + std::to_string(::getpid()) + "-" +
                            std::to_string(temporaryCounter.fetch_add(1, std::memory_order_relaxed));
    const int fd = ::openat(parent_.Get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            NEW_FILE_MODE);
    if (fd >= 0) {
      file_.Reset(fd);
      temporary_ = std::move(candidate);
      return Succeed(failure);
    }
    if (errno != EEXIST) return Fail(failure, FromErrno(errno));
  }
  return Fail(failure, FileFailure::IO_ERROR);
}

bool FileReplacement::Write(const void* bytes, std::size_t length, FileFailure* failure) {
  if (!file_.IsOpen()) return Fail(failure, FileFailure::IO_ERROR);
  if (length > 0 && !WriteAll(file_.Get(), bytes, length)) {
    const FileFailure why = FromErrno(errno);
    Abandon();
    return Fail(failure, why);
  }
  return Succeed(failure);
}

void FileReplacement::StartWriteBack() {
  // Only a hint to the kernel: where it is refused the sync at the commit does all the work.
  if (file_.IsOpen()) (void)::sync_file_range(file_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool FileReplacement::SyncTemporary(FileFailure* failure) {
  if (!file_.IsOpen()) return Fail(failure, FileFailure::IO_ERROR);
  // Its own bits, so the umask does not take an executable's bits away.
  if ((keepMode_ && ::fchmod(file_.Get(), keptMode_) != 0) || SyncDescriptor(file_.Get()) != 0 ||
      ::close(file_.Release()) != 0) {
    const FileFailure why = FromErrno(errno);
    Abandon();
    return Fail(failure, why);
  }
  return Succeed(failure);
}

bool FileReplacement::RenameIntoPlace(FileFailure* failure) {
  if (temporary_.empty() || !parent_.IsOpen()) return Fail(failure, FileFailure::IO_ERROR);
  // The target may have become something else meanwhile; a rename would replace that too.
  bool exists = false;
  mode_t mode = 0;
  if (!InspectTarget(parent_.Get(), target_.c_str(), &exists, &mode, failure)) {
    Abandon();
    return false;
  }
  if (::renameat(parent_.Get(), temporary_.c_str(), parent_.Get(), target_.c_str()) != 0) {
    const FileFailure why = FromErrno(errno);
    Abandon();
    return Fail(failure, why);
  }
  temporary_.clear();
  return Succeed(failure);
}

bool FileReplacement::Commit(FileFailure* failure) {
  FileReplacement* self = this;
  FileFailure why = FileFailure::NONE;
  CommitReplacements(&self, 1, &why);
  return why == FileFailure::NONE ? Succeed(failure) : Fail(failure, why);
}

bool CommitReplacements(FileReplacement* const* replacements, std::size_t count, FileFailure* failures) {
  // Data first: no temporary is renamed before its own bytes are on disk. Write-back that was
  // started early makes these syncs mostly a wait for one journal commit between them.
  for (std::size_t i = 0; i < count; ++i) replacements[i]->SyncTemporary(&failures[i]);
  for (std::size_t i = 0; i < count; ++i) {
    if (failures[i] == FileFailure::NONE) replacements[i]->RenameIntoPlace(&failures[i]);
  }
  // Then each directory once, after every rename in it. Replacements are told apart by the
  // directory itself, not by its descriptor: each holds its own.
  struct Folder {
    dev_t device;
    ino_t inode;
    bool synced;
  };
  std::vector<Folder> folders;
  bool allSucceeded = true;
  for (std::size_t i = 0; i < count; ++i) {
    FileReplacement& replacement = *replacements[i];
    if (failures[i] != FileFailure::NONE) {
      allSucceeded = false;
      continue;
    }
    struct stat info;
    bool synced = false;
    if (::fstat(replacement.parent_.Get(), &info) != 0) {
      synced = SyncDirectory(replacement.parent_.Get());
    } else {
      auto folder = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) {
        return f.device == info.st_dev && f.inode == info.st_ino;
      });
      if (folder == folders.end()) {
        folders.push_back({info.st_dev, info.st_ino, SyncDirectory(replacement.parent_.Get())});
        folder = folders.end() - 1;
      }
      synced = folder->synced;
    }
    replacement.parent_.Reset();
    if (!synced) {
      failures[i] = FileFailure::IO_ERROR;
      allSucceeded = false;
    }
  }
  return allSucceeded;
}

void FileReplacement::Abandon() {
  file_.Reset();
  if (!temporary_.empty() && parent_.IsOpen()) ::unlinkat(parent_.Get(), temporary_.c_str(), 0);
  temporary_.clear();
  parent_.Reset();
}

// ---- reading ----

bool ReadExactly(int fd, void* bytes, std::size_t length, FileFailure* failure) {
  auto* at = static_cast<unsigned char*>(bytes);
  while (length > 0) {
    const ssize_t got = ::read(fd, at, length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(failure, FromErrno(errno));
    if (got == 0) return Fail(failure, FileFailure::IO_ERROR);  // it shrank while being read
    at += got;
    length -= static_cast<std::size_t>(got);
  }
  return Succeed(failure);
}

// ---- paths a user gave ----

bool SplitPlainPath(const char* path, std::string& directory, std::string& lastComponent, FileFailure* failure) {
  if (path == nullptr || path[0] == '\0') return Fail(failure, FileFailure::BAD_NAME);
  const std::string whole = PlainDirectory(path);
  const std::size_t slash = whole.rfind('/');
  if (slash == std::string::npos) {
    directory = ".";
    lastComponent = whole;
  } else {
    directory = slash == 0 ? std::string("/") : whole.substr(0, slash);
    lastComponent = whole.substr(slash + 1);
  }
  if (lastComponent.empty() || lastComponent == "." || lastComponent == "..") {
    return Fail(failure, FileFailure::BAD_NAME);
  }
  return Succeed(failure);
}

bool OpenPlainFileForReading(const char* path, FileDescriptor& file, std::uint64_t* length, FileFailure* failure) {
  std::string directory;
  std::string last;
  SafeDirectory parent;
  return SplitPlainPath(path, directory, last, failure) && parent.Open(directory.c_str(), false, failure) &&
         parent.OpenForReading(last.c_str(), file, length, failure);
}

bool BeginPlainReplacement(const char* path, bool createDirectories, FileReplacement& replacement,
                           FileFailure* failure) {
  std::string directory;
  std::string last;
  SafeDirectory parent;
  return SplitPlainPath(path, directory, last, failure) &&
         parent.Open(directory.c_str(), createDirectories, failure) && replacement.Begin(parent, last.c_str(), failure);
}

bool ReplacePlainFile(const char* path, const void* bytes, std::size_t length, bool createDirectories,
                      FileFailure* failure) {
  FileReplacement replacement;
  return BeginPlainReplacement(path, createDirectories, replacement, failure) &&
         replacement.Write(bytes, length, failure) && replacement.Commit(failure);
}

bool CreatePlainFile(const char* path, const void* bytes, std::size_t length, mode_t mode, bool createDirectories,
                     FileFailure* failure) {
  std::string directory;
  std::string last;
  SafeDirectory parent;
  if (!SplitPlainPath(path, directory, last, failure) || !parent.Open(directory.c_str(), createDirectories, failure))
    return false;
  FileDescriptor file(::openat(parent.Fd(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.IsOpen()) return Fail(failure, FromErrno(errno));
  // The umask may only take bits away; set exactly the ones asked for.
  if (::fchmod(file.Get(), mode & PERMISSION_BITS) != 0 || (length > 0 && !WriteAll(file.Get(), bytes, length)) ||
      SyncDescriptor(file.Get()) != 0 || ::close(file.Release()) != 0) {
    const FileFailure why = FromErrno(errno);
    ::unlinkat(parent.Fd(), last.c_str(), 0);
    return Fail(failure, why);
  }
  return SyncDirectory(parent.Fd()) ? Succeed(failure) : Fail(failure, FileFailure::IO_ERROR);
}

}  // namespace qv
