// Directory walks of the publish tool: the files of a release folder, and removing what an
// interrupted publish left behind. Neither ever follows a symbolic link.
#pragma once

#include <string>
#include <vector>

namespace qv {

// The regular files beneath root (names relative to it, '/' between directories, sorted).
// False with a reason naming the offending entry for a symbolic link, a FIFO, socket or
// device, a name holding '\' or a control character, or one of 512 characters or more.
bool ListReleaseFiles(const std::string& root, std::vector<std::string>& names, std::string* error);

// Removes the directory `name` beneath the directory directoryFd, with everything in it.
// Links inside are removed, never followed. False when something could not be removed.
bool RemoveTree(int directoryFd, const std::string& name);

}  // namespace qv
