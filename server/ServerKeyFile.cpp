/*
 * Creates and reads the server's key pair on disk. Generation writes the private text first and
 * the public text beside it, and takes the private file back if the second write fails, so the two
 * exist together or not at all. Loading opens the file once and makes every check on that
 * descriptor before the text is parsed into the caller's pair. Private text held in memory here is
 * wiped once it has been used.
 */
#include "ServerKeyFile.h"

#include <string.h>  // explicit_bzero
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/SafeFiles.h"
#include "secure/KeyText.h"

namespace qv {
namespace {

constexpr mode_t PRIVATE_KEY_MODE = 0600;  // the owner alone reads it
constexpr mode_t PUBLIC_KEY_MODE = 0644;   // anyone may read it
// Any of these bits makes a key file unacceptable: mode 0640 & 0077 leaves 0040, so a
// group-readable file is refused.
constexpr mode_t OTHERS_ACCESS = S_IRWXG | S_IRWXO;

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// explicit_bzero, since a plain memset of a string about to be destroyed may be optimised away.
void Wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
}

}  // namespace

bool GenerateServerKeyFiles(const std::string& path, std::string* error) {
  RsaKeyPair pair;
  if (!pair.GenerateSecretKeyPair()) return Fail(error, "no secure random source to make a key from");
  std::string privateText = FormatPrivateKey(pair, "update-server key pair: keep it readable by its owner only");
  const std::string publicText = FormatPublicKey(pair, "update-server public key: updaters pin it (QV_UPDATE_SERVER_KEY)");
  const std::string publicPath = path + PUBLIC_KEY_SUFFIX;
  FileFailure failure = FileFailure::NONE;
  const bool wrotePrivate = CreatePlainFile(path.c_str(), privateText.data(), privateText.size(), PRIVATE_KEY_MODE, false,
                                            &failure);
  // Wiped before the result is looked at, so success and failure both clear it.
  Wipe(privateText);
  if (!wrotePrivate) return Fail(error, "cannot create key file " + path + ": " + DescribeFileFailure(failure));
  if (!CreatePlainFile(publicPath.c_str(), publicText.data(), publicText.size(), PUBLIC_KEY_MODE, false, &failure)) {
    ::unlink(path.c_str());  // ours, made a moment ago: a pair is written whole or not at all
    return Fail(error, "cannot create public key file " + publicPath + ": " + DescribeFileFailure(failure));
  }
  return true;
}

bool LoadServerKeyFile(const std::string& path, RsaKeyPair& pair, std::string* error) {
  FileDescriptor file;
  std::uint64_t length = 0;
  FileFailure failure = FileFailure::NONE;
  if (!OpenPlainFileForReading(path.c_str(), file, &length, &failure))
    return Fail(error, "key file " + path + ": " + DescribeFileFailure(failure));
  // Asked of the open descriptor, not the path, so the mode belongs to the very file that is read
  // below.
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) return Fail(error, "key file " + path + ": cannot read its mode");
  if ((info.st_mode & OTHERS_ACCESS) != 0) {
    char mode[8];
    // The mask drops the file type: a regular file's 0100644 prints as 0644.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return Fail(error, "key file " + path + " is open to other users (mode " + mode + "); chmod 600 it");
  }
  // Checked before the buffer is allocated, so the file's length cannot dictate how much memory is
  // taken.
  if (length > MAX_KEY_TEXT_BYTES) return Fail(error, "key file " + path + " is not a key: too long");
  std::string text(static_cast<std::size_t>(length), '\0');
  if (!ReadExactly(file.Get(), text.data(), text.size(), &failure)) {
    Wipe(text);
    return Fail(error, "key file " + path + ": " + DescribeFileFailure(failure));
  }
  std::string why;
  const bool parsed = ParsePrivateKey(text, pair, &why);
  Wipe(text);
  if (!parsed) return Fail(error, "key file " + path + " is not a key pair: " + why);
  return true;
}

}  // namespace qv
