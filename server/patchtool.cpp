// patchtool: builds and applies BSDIFF40 binary patches between files.
//
//   patchtool diff OLD NEW PATCH    write to PATCH the patch that turns OLD into NEW
//   patchtool apply OLD NEW PATCH   apply PATCH to OLD and write the result to NEW
//
// Exit codes: 0 done, 1 failed (one line on standard error naming the file), 2 bad usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "PatchFiles.h"

namespace {

constexpr const char* USAGE =
    "usage: patchtool diff OLD NEW PATCH    build the BSDIFF40 patch that turns OLD into NEW\n"
    "       patchtool apply OLD NEW PATCH   apply PATCH to OLD and write the result to NEW\n"
    "       patchtool --help                show this text\n"
    "Patches are bsdiff 4.x compatible (bzip2 blocks); files must be smaller than 2 GiB to diff.\n"
    "Outputs are written to a temporary beside the target and renamed into place.\n"
    "Exit status: 0 done, 1 failed, 2 bad usage.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (argc != 5 || (std::strcmp(argv[1], "diff") != 0 && std::strcmp(argv[1], "apply") != 0)) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  const bool diff = std::strcmp(argv[1], "diff") == 0;
  std::string error;
  const bool ok = diff ? qv::BuildPatchFile(argv[2], argv[3], argv[4], &error)
                       : qv::ApplyPatchFile(argv[2], argv[3], argv[4], &error);
  if (!ok) {
    std::fprintf(stderr, "patchtool: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
