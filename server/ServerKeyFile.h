// ServerKeyFile: the update server's key pair on disk.
//
// `update-server --generate-key FILE` writes a fresh pair: the private key to FILE, created
// new (never over an existing file or through a link) with mode 0600 from the start, and
// the public key, which updaters pin, to FILE.pub. `update-server --key FILE` reads the
// pair back and refuses a key file that other users may read or write.
#pragma once

#include <string>

#include "secure/RsaKeyPair.h"

namespace qv {

constexpr const char* PUBLIC_KEY_SUFFIX = ".pub";  // beside the private key file

// Makes a key pair from the system's secure random source and writes both files. False with
// a one-line reason (nothing is left behind).
bool GenerateServerKeyFiles(const std::string& path, std::string* error);

// Reads the key pair from the private key file at path: a regular file, not a link, that
// neither group nor others may access, holding a private key text. False with a one-line
// reason.
bool LoadServerKeyFile(const std::string& path, RsaKeyPair& pair, std::string* error);

}  // namespace qv
