// FilePaths: joining an application directory with a listed file name (for messages and
// length limits), recognising names that would leave that directory, and writing a file
// with the directories on its path.
//
// Names that travel in file lists and file sets may use `/` or `\` between directories;
// both are accepted, and `/` is what this system writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

constexpr std::size_t FILE_PATH_CAPACITY = 512;  // bytes of a joined path, terminator included

// True for the two directory separators accepted in names, `/` and `\`.
bool IsPathDelimiter(char c);

// True when name has two or more characters and two consecutive dots anywhere: such a name
// could climb out of the application directory, so it is never opened, written or deleted.
bool HasParentReference(const char* name);

// directory + name into out (outSize bytes): a `/` is put between them unless directory is
// empty or already ends in a separator, and every `\` becomes `/`. False (out empty) when
// the result does not fit.
bool JoinPath(const char* directory, const char* name, char* out, std::size_t outSize);

// Writes length bytes to path (a path the application chose, not a name from the network),
// first creating every directory named before a separator. With bytes null, creates path
// itself as a directory and succeeds when it is one (so an empty file needs a non-null
// pointer). The file is replaced through the platform's file helpers: a sibling temporary,
// synced and renamed over the target, so an interrupted write never leaves a half-written
// file; an existing target's permission bits are kept. False when the path is empty, its
// last component is a link, a directory or not a regular file, or the file cannot be written.
bool WriteFileCreatingDirectories(const char* path, const unsigned char* bytes, std::uint32_t length);

}  // namespace qv
