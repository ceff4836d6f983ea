// SafeFiles: the one home for reading, replacing and deleting files.
//
// Names that come from elsewhere (a server's file list, a file set) are resolved beneath an
// open directory handle and never through a symbolic link: with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS) where the kernel has it, otherwise one component at a time with
// openat(O_NOFOLLOW | O_DIRECTORY). Such a name may use `/` or `\` between directories; it
// must be relative, and no component may be empty, "." or "..". A link anywhere on the way,
// or at the name itself, is refused rather than followed.
//
// Files are read only when they are regular files: they are opened with O_NOFOLLOW |
// O_NONBLOCK and checked first, so a FIFO, socket or device is refused at once and never
// waited on. Files are replaced through a sibling temporary that is written, synced and
// renamed over the target, after which the directory is synced: the target is the old file
// or the whole new one, also after a crash. A replaced file keeps its permission bits, read
// from the file itself (never through a link), without set-user, set-group or sticky bits.
// Many replacements can be committed together (CommitReplacements): the same steps in the
// same order for each file, but every temporary synced before any is renamed, and each
// directory synced once after all the renames in it, so the disk waits are shared.
//
// Paths a user typed (tools, a script name the application chose) are split into their
// directory, opened as given (the user's own links are followed there), and a last
// component that gets the same checks as a name from elsewhere.
//
// Every operation answers true, or false with a FileFailure saying why (when the caller
// passes somewhere to put it). Nothing throws.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// Why a file operation was refused or failed.
enum class FileFailure : std::uint8_t {
  NONE,             // it worked
  BAD_NAME,         // empty, absolute, an empty, "." or ".." component, or too long
  LINK,             // a symbolic link on the way, or the name itself is one
  NOT_FOUND,        // the file, or a directory on the way, does not exist
  NOT_A_DIRECTORY,  // something on the way is not a directory
  IS_DIRECTORY,     // the name is a directory, where a file is wanted
  NOT_REGULAR,      // a FIFO, socket or device: refused at once, never opened for data
  TOO_LARGE,        // longer than the caller allows
  DENIED,           // the system refused permission
  OUT_OF_MEMORY,    // an allocation failed
  IO_ERROR,         // reading, writing, syncing, renaming or deleting failed otherwise
  ALREADY_EXISTS,   // something is already at a name that must be new
};

// A short lower-case description of a failure, for messages.
const char* DescribeFileFailure(FileFailure failure);

// The call through which every sync of a file or directory in this layer goes (fsync by
// default). Process-wide; for tests that look at what is on disk at the moment of each
// sync. Null restores fsync.
using FileSyncFunction = int (*)(int fd);
void SetFileSyncFunction(FileSyncFunction sync);

// True for failures that come from what the name is or points at (a bad name, a link, a
// directory, a FIFO, socket or device, a file where a directory belongs): writing the
// content under another name beside it would not be right either.
bool IsNameRefusal(FileFailure failure);

// An owned file descriptor, closed when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }             // the descriptor, or -1
  bool IsOpen() const { return fd_ >= 0; }    // holds a descriptor
  int Release();                              // gives the descriptor up without closing it
  void Reset(int fd = -1);                    // closes the one held, then holds fd

 private:
  int fd_ = -1;
};

// How names are resolved beneath a directory handle.
enum class Resolution : std::uint8_t {
  KERNEL_WHEN_AVAILABLE,  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, else COMPONENT_WALK
  COMPONENT_WALK,         // one component at a time with openat(O_NOFOLLOW | O_DIRECTORY)
};

// Longest name (in bytes) accepted beneath a directory.
constexpr std::size_t SAFE_NAME_MAX_LENGTH = 4095;

// A directory beneath which relative names are read, replaced and deleted. Its operations
// only read the handle, so one object may serve several threads.
class SafeDirectory {
 public:
  explicit SafeDirectory(Resolution resolution = Resolution::KERNEL_WHEN_AVAILABLE) : resolution_(resolution) {}

  // Opens root as the directory to work beneath. Links in root itself are followed: whoever
  // chose the root named it. With create, missing directories of root are made first.
  bool Open(const char* root, bool create = false, FileFailure* failure = nullptr);
  bool IsOpen() const { return root_.IsOpen(); }  // Open succeeded
  int Fd() const { return root_.Get(); }          // the root's descriptor, or -1

  // Opens the regular file `name` for reading and gives its length. NOT_REGULAR for a FIFO,
  // socket or device, IS_DIRECTORY for a directory, LINK for a link: none is opened for data.
  bool OpenForReading(const char* name, FileDescriptor& file, std::uint64_t* length,
                      FileFailure* failure = nullptr) const;
  // Replaces (or creates) the regular file `name` with length bytes, making the directories
  // on its way. The target, when it exists, must be a regular file; it keeps its permission
  // bits (without set-user, set-group and sticky bits).
  bool ReplaceFile(const char* name, const void* bytes, std::size_t length, FileFailure* failure = nullptr) const;
  // Deletes the regular file `name`; a link (on the way or at the name), a directory, FIFO,
  // socket or device is refused.
  bool DeleteFile(const char* name, FileFailure* failure = nullptr) const;
  // Opens (with create: makes first) every directory of `name` and gives the last one.
  bool OpenDirectory(const char* name, bool create, FileDescriptor& directory, FileFailure* failure = nullptr) const;
  // Removes, from the directory that holds `name` (which need not exist), the temporaries
  // that replacements of processes no longer running left behind (a kill or a crash between
  // writing a temporary and renaming it): regular files named as this layer names its
  // temporaries, whose process is gone. Gives how many it removed; 0 when the directory
  // cannot be opened beneath the root.
  std::size_t RemoveStaleTemporaries(const char* name) const;
  // Opens the directory that holds the last component of `name` (with create: making the
  // directories on the way) and gives that component.
  bool OpenParent(const char* name, bool create, FileDescriptor& parent, std::string& lastComponent,
                  FileFailure* failure = nullptr) const;

 private:
  FileDescriptor root_;      // the directory everything is resolved beneath
  Resolution resolution_;    // how names are resolved
};

// One file being replaced: Begin makes a temporary beside the target, Write (or the caller,
// through Fd) fills it, Commit syncs it, renames it over the target and syncs the directory.
// A replacement that is never committed removes its temporary when it goes.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement() { Abandon(); }
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Checks the target `name` beneath directory (a regular file or nothing; directories on
  // the way are made) and creates the temporary.
  bool Begin(const SafeDirectory& directory, const char* name, FileFailure* failure = nullptr);
  // Appends length bytes to the temporary.
  bool Write(const void* bytes, std::size_t length, FileFailure* failure = nullptr);
  int Fd() const { return file_.Get(); }  // the temporary, for writers that go back (pwrite)
  // Starts writing what the temporary holds to disk without waiting for it, so that the
  // sync of a later commit finds most of it written. Changes nothing a commit relies on.
  void StartWriteBack();
  // Puts the temporary in the target's place. The target must still be a regular file or
  // nothing; the replacement is over either way.
  bool Commit(FileFailure* failure = nullptr);
  void Abandon();  // removes the temporary, if any; the target stays as it was

 private:
  friend bool CommitReplacements(FileReplacement* const* replacements, std::size_t count, FileFailure* failures);

  bool SyncTemporary(FileFailure* failure);    // its mode, its data on disk, closed; abandoned on failure
  bool RenameIntoPlace(FileFailure* failure);  // over the target, still a regular file or nothing; abandoned on failure
  FileDescriptor parent_;        // the directory of target and temporary
  FileDescriptor file_;          // the temporary, open for writing
  std::string target_;           // the target's last component
  std::string temporary_;        // the temporary's name in parent_
  mode_t keptMode_ = 0;          // permission bits of the file replaced
  bool keepMode_ = false;        // a file was there, and keptMode_ is its mode
};

// Commits count replacements together, each as its Commit would, with the disk waits shared:
// every temporary is synced, then each one whose data is on disk is renamed over its target,
// then every directory that received a rename is synced once. failures[i] gets replacement
// i's outcome. A replacement that fails does not hold back the others; it leaves its target
// as it was, except when only its directory's sync failed (IO_ERROR: renamed, not known to
// be durable). Every replacement is over afterwards. True when all of them succeeded.
bool CommitReplacements(FileReplacement* const* replacements, std::size_t count, FileFailure* failures);

// Reads exactly length bytes from fd into bytes; IO_ERROR when the file ends early (it
// shrank) or a read fails.
bool ReadExactly(int fd, void* bytes, std::size_t length, FileFailure* failure = nullptr);

// ---- paths a user gave ----

// Splits path (either separator; `\` counts as `/`) into its directory ("." when it has
// none) and its last component. BAD_NAME when the last component is empty, "." or "..".
bool SplitPlainPath(const char* path, std::string& directory, std::string& lastComponent,
                    FileFailure* failure = nullptr);
// Opens the regular file at path for reading, as SafeDirectory::OpenForReading does.
bool OpenPlainFileForReading(const char* path, FileDescriptor& file, std::uint64_t* length,
                             FileFailure* failure = nullptr);
// Begins replacing the file at path; with createDirectories its directory is made first.
bool BeginPlainReplacement(const char* path, bool createDirectories, FileReplacement& replacement,
                           FileFailure* failure = nullptr);
// Replaces the file at path with length bytes, as SafeDirectory::ReplaceFile does.
bool ReplacePlainFile(const char* path, const void* bytes, std::size_t length, bool createDirectories,
                      FileFailure* failure = nullptr);
// Creates the new file at path with length bytes and the permission bits mode from its first
// moment (for secrets: never readable by others, not even while being written), then syncs
// it and its directory; with createDirectories, missing directories on the way are made.
// ALREADY_EXISTS when anything is at path already (a link counts and is never followed):
// nothing is replaced. A file that could not be written whole is removed again.
bool CreatePlainFile(const char* path, const void* bytes, std::size_t length, mode_t mode, bool createDirectories,
                     FileFailure* failure = nullptr);

}  // namespace qv
