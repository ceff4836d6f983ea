/*
 * Lists the files of a folder to be published and deletes whole folders from the store. Both go
 * down the tree by descriptor, opening each folder relative to its parent and without following
 * links, so they stay beneath the folder they began with. ListReleaseFiles stops at the first
 * entry that cannot be published, while RemoveTree carries on past failures and reports them at
 * the end.
 */
#include "StoreFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "filetransfer/FileList.h"
#include "platform/SafeFiles.h"

namespace qv {

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int MAX_DEPTH = 64;  // deeper folders are refused rather than walked

// Compares unsigned bytes, so that the bytes of UTF-8 names, 0x80 and above, are not taken for
// negative values below 0x20.
bool UsableComponent(const char* name) {
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != '\0'; ++c) {
    if (*c < 0x20 || *c == 0x7F || *c == '\\') return false;
  }
  return true;
}

// Adds the regular files beneath directoryFd to names as paths relative to the root, such as
// "bin/tool"; prefix is the path so far, empty at the top. Folders add nothing themselves, so an
// empty one is not published.
bool Walk(int directoryFd, const std::string& prefix, int depth, std::vector<std::string>& names,
          std::string* error) {
  // The root has depth 0, so folders down to depth 64 are read and one at 65 ends the walk.
  if (depth > MAX_DEPTH) {
    if (error != nullptr) *error = prefix + ": folders nest too deep";
    return false;
  }
  // closedir closes the descriptor it was given; the duplicate leaves directoryFd open for its
  // owner.
  const int duplicate = ::dup(directoryFd);
  DIR* directory = duplicate < 0 ? nullptr : ::fdopendir(duplicate);
  if (directory == nullptr) {
    if (duplicate >= 0) ::close(duplicate);
    if (error != nullptr) *error = (prefix.empty() ? std::string(".") : prefix) + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  while (ok) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0 && error != nullptr) *error = prefix + ": " + std::strerror(errno);
      ok = errno == 0;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string name = prefix.empty() ? entry->d_name : prefix + "/" + entry->d_name;
    if (!UsableComponent(entry->d_name)) {
      if (error != nullptr) *error = name + ": a name with '\\' or a control character cannot be published";
      ok = false;
      break;
    }
    struct stat info {};
    // Looks at the entry itself, so a symbolic link is seen as a link and refused below, whatever
    // it points to.
    if (::fstatat(directoryFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (error != nullptr) *error = name + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (S_ISDIR(info.st_mode)) {
      FileDescriptor child(::openat(directoryFd, entry->d_name, DIRECTORY_FLAGS));
      if (!child.IsOpen()) {
        if (error != nullptr) *error = name + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      // A failure below has already set the message; it ends the loops on the way up, and each
      // level still closes its listing.
      ok = Walk(child.Get(), name, depth + 1, names, error);
    } else if (S_ISREG(info.st_mode)) {
      // The limit applies to the whole relative path, not to its last component.
      if (name.size() > FILE_NAME_MAX_LENGTH) {
        if (error != nullptr) *error = name + ": names are limited to " + std::to_string(FILE_NAME_MAX_LENGTH) + " bytes";
        ok = false;
        break;
      }
      names.push_back(name);
    } else {
      if (error != nullptr)
        *error = name + (S_ISLNK(info.st_mode) ? ": a symbolic link; publish only regular files and folders"
                                               : ": not a regular file; publish only regular files and folders");
      ok = false;
    }
  }
  ::closedir(directory);
  return ok;
}

}  // namespace

bool ListReleaseFiles(const std::string& root, std::vector<std::string>& names, std::string* error) {
  names.clear();
  // Opened without O_NOFOLLOW, unlike the folders beneath it, so the release folder itself may be
  // given as a link.
  FileDescriptor directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.IsOpen()) {
    if (error != nullptr) *error = root + ": " + std::strerror(errno);
    return false;
  }
  if (!Walk(directory.Get(), "", 0, names, error)) return false;
  // readdir returns entries in no particular order; sorting makes the list the same for the same
  // files.
  std::sort(names.begin(), names.end());
  return true;
}

bool RemoveTree(int directoryFd, const std::string& name) {
  FileDescriptor directory(::openat(directoryFd, name.c_str(), DIRECTORY_FLAGS));
  // Opening fails for a file or a link, which is then unlinked itself, not its target. A name that
  // does not exist counts as removed.
  if (!directory.IsOpen()) return ::unlinkat(directoryFd, name.c_str(), 0) == 0 || errno == ENOENT;
  const int duplicate = ::dup(directory.Get());
  DIR* listing = duplicate < 0 ? nullptr : ::fdopendir(duplicate);
  if (listing == nullptr) {
    if (duplicate >= 0) ::close(duplicate);
    return false;
  }
  // Collected first, so that the folder is not changed while it is being read.
  std::vector<std::string> entries;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) entries.push_back(entry->d_name);
  }
  ::closedir(listing);
  bool ok = true;
  for (const std::string& entry : entries) {
    struct stat info {};
    if (::fstatat(directory.Get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // The recursive call stands before "&& ok" so that it is made even after an earlier failure;
      // as much as possible is removed.
      ok = RemoveTree(directory.Get(), entry) && ok;
    } else if (::unlinkat(directory.Get(), entry.c_str(), 0) != 0) {
      ok = false;
    }
  }
  directory.Reset();
  // Only an empty folder can be removed this way, so an entry that was left behind makes the
  // result false.
  return ::unlinkat(directoryFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

}  // namespace qv
