// Patch building and applying between files, for the publish tool and patchtool.
//
// Files are opened and replaced only through the platform's file helpers: inputs must be
// regular files (a FIFO, socket or device is refused at once, never waited on); an output must
// be a regular file or not exist yet, and is written to a temporary sibling that is synced and
// renamed over it once complete, keeping the replaced file's permission bits. So an
// interrupted run never leaves a half-written patch or file under the target's name. Errors
// are one line that names the file concerned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patch/ApplyBinaryPatch.h"

namespace qv {

// Reads a whole file into bytes; false (with the reason in *error) when it cannot be read or is
// limit bytes or longer. The size is checked before anything is allocated.
bool ReadWholeFile(const std::string& path, std::uint64_t limit, std::vector<std::uint8_t>& bytes,
                   std::string* error);

// Writes data to path through a temporary sibling and a rename.
bool WriteFileReplacing(const std::string& path, const std::uint8_t* data, std::size_t length, std::string* error);

// Builds the BSDIFF40 patch from the file oldPath to the file newPath and writes it to patchPath.
bool BuildPatchFile(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                    std::string* error);

// Applies the patch in patchPath to the file oldPath and writes the result to newPath. A patch
// whose header announces more than maxNewLength new bytes is refused from the header alone,
// before the old file is read or anything is decompressed.
bool ApplyPatchFile(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                    std::string* error, std::uint64_t maxNewLength = PATCH_NO_SIZE_LIMIT);

}  // namespace qv
