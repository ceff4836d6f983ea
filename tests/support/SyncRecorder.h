// A sync function for SetFileSyncFunction that notes, at the moment of every sync, what the
// descriptor is and what is on disk around it: a file's name then (its temporary's name, as
// long as it has not been renamed), a directory's entries then. From those notes a test can
// tell, without tracing system calls, that a file's data was synced before its rename and
// its directory after it. Safe to call from several threads.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/SafeFiles.h"

namespace qv::test {

struct SyncNote {
  ino_t inode = 0;                          // what was synced
  dev_t device = 0;
  bool directory = false;                   // a directory (else a file)
  std::string name;                         // a file's last component at the sync
  std::map<std::string, ino_t> entries;     // a directory's entries at the sync
};

class SyncRecorder {
 public:
  // Installs the recording function for the recorder's life; one recorder at a time.
  SyncRecorder() {
    Current().store(this);
    SetFileSyncFunction(&SyncRecorder::Sync);
  }
  ~SyncRecorder() {
    SetFileSyncFunction(nullptr);
    Current().store(nullptr);
  }
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  std::vector<SyncNote> Notes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return notes_;
  }
  // Syncs of directories, or of files, so far.
  std::size_t Count(bool directories) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t count = 0;
    for (const SyncNote& note : notes_) count += note.directory == directories;
    return count;
  }
  // Syncs of the directory at path so far.
  std::size_t DirectorySyncs(const std::filesystem::path& path) const {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t count = 0;
    for (const SyncNote& note : notes_) count += note.directory && note.inode == info.st_ino && note.device == info.st_dev;
    return count;
  }
  // True when the directory at path was synced while it held an entry named name.
  bool SyncedHolding(const std::filesystem::path& path, const std::string& name) const {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    std::lock_guard<std::mutex> hold(lock_);
    for (const SyncNote& note : notes_) {
      if (note.directory && note.inode == info.st_ino && note.device == info.st_dev && note.entries.count(name) > 0)
        return true;
    }
    return false;
  }
  // Empty when the file now at path was synced while it still had a temporary's name (so
  // before its rename), and its directory synced once that name held it (so after the
  // rename); otherwise what is missing.
  std::string Durability(const std::filesystem::path& path) const {
    struct stat file {};
    struct stat folder {};
    if (::lstat(path.c_str(), &file) != 0 || ::stat(path.parent_path().c_str(), &folder) != 0) return "no such file";
    const std::string name = path.filename().string();
    bool dataBeforeRename = false;
    bool folderAfterRename = false;
    std::lock_guard<std::mutex> hold(lock_);
    for (const SyncNote& note : notes_) {
      if (!note.directory && note.inode == file.st_ino && note.device == file.st_dev &&
          note.name.rfind(".qvtmp-", 0) == 0) {
        dataBeforeRename = true;
      }
      if (note.directory && note.inode == folder.st_ino && note.device == folder.st_dev) {
        const auto entry = note.entries.find(name);
        if (entry != note.entries.end() && entry->second == file.st_ino) folderAfterRename = true;
      }
    }
    if (!dataBeforeRename) return "its data was not synced under its temporary's name";
    if (!folderAfterRename) return "its folder was not synced after the rename";
    return "";
  }

 private:
  static std::atomic<SyncRecorder*>& Current() {
    static std::atomic<SyncRecorder*> current{nullptr};
    return current;
  }
  static int Sync(int fd) {
    SyncNote note;
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
      note.inode = info.st_ino;
      note.device = info.st_dev;
      note.directory = S_ISDIR(info.st_mode);
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink(link, error);
    if (note.directory) {
      for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        struct stat entryInfo {};
        if (::lstat(entry.path().c_str(), &entryInfo) == 0) note.entries[entry.path().filename().string()] = entryInfo.st_ino;
      }
    } else {
      note.name = path.filename().string();
    }
    if (SyncRecorder* recorder = Current().load()) {
      std::lock_guard<std::mutex> hold(recorder->lock_);
      recorder->notes_.push_back(std::move(note));
    }
    return ::fsync(fd);
  }

  mutable std::mutex lock_;
  std::vector<SyncNote> notes_;
};

}  // namespace qv::test
