// TreeSnapshot: everything under a folder (names, kinds, permission bits, lengths and hashes
// of contents, link targets), to show that an operation changed nothing, or only what it
// should. Links are recorded, never followed. Header-only.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

namespace qv::test {

using TreeSnapshot = std::map<std::string, std::string>;  // path relative to the folder -> what is there

inline TreeSnapshot SnapshotTree(const std::filesystem::path& folder) {
  TreeSnapshot tree;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::filesystem::path& path = it->path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    std::string what = "mode " + std::to_string(info.st_mode & 07777) + " ";
    if (S_ISLNK(info.st_mode)) {
      what += "link to " + std::filesystem::read_symlink(path, error).string();
    } else if (S_ISREG(info.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      what += "file of " + std::to_string(content.size()) + " bytes, hash " +
              std::to_string(std::hash<std::string>{}(content));
    } else if (S_ISDIR(info.st_mode)) {
      what += "directory";
    } else {
      what += "special " + std::to_string(info.st_mode & S_IFMT);
    }
    tree[std::filesystem::relative(path, folder).string()] = what;
  }
  return tree;
}

}  // namespace qv::test
