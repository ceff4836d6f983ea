// patchtool: builds and applies BSDIFF40 binary patches between files.
//
//   patchtool diff OLD NEW PATCH                    write to PATCH the patch that turns OLD into NEW
//   patchtool apply OLD NEW PATCH [--max-size SIZE] apply PATCH to OLD and write the result to NEW
//
// Exit codes: 0 done, 1 failed (one line on standard error naming the file), 2 bad usage.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "patch/PatchFiles.h"

namespace {

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t DEFAULT_MAX_SIZE = 4 * KIB * KIB * KIB;  // 4 GiB
constexpr char MAX_SIZE_OPTION[] = "--max-size";
constexpr std::size_t MAX_SIZE_OPTION_LENGTH = sizeof MAX_SIZE_OPTION - 1;

constexpr const char* USAGE =
    "usage: patchtool diff OLD NEW PATCH                      build the BSDIFF40 patch that turns OLD into NEW\n"
    "       patchtool apply OLD NEW PATCH [--max-size SIZE]   apply PATCH to OLD and write the result to NEW\n"
    "       patchtool --help                                  show this text\n"
    "Patches are bsdiff 4.x compatible (bzip2 blocks); files must be smaller than 2 GiB to diff.\n"
    "apply refuses, from the patch's header alone, a result larger than SIZE bytes (a number with\n"
    "an optional K, M or G suffix, powers of 1024; default 4G).\n"
    "Inputs must be regular files; an output must be a regular file or not exist yet. Outputs are\n"
    "written to a temporary beside the target, synced and renamed into place, keeping the mode of\n"
    "the file they replace.\n"
    "Exit status: 0 done, 1 failed, 2 bad usage.\n";

// Reads SIZE: digits and an optional K, M or G suffix. False for anything else or an overflow.
bool ParseSize(const char* text, std::uint64_t& size) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0) return false;
  std::uint64_t unit = 1;
  if (*end == 'K' || *end == 'k') unit = KIB;
  if (*end == 'M' || *end == 'm') unit = KIB * KIB;
  if (*end == 'G' || *end == 'g') unit = KIB * KIB * KIB;
  if (unit != 1) ++end;
  if (*end != '\0' || value > UINT64_MAX / unit) return false;
  size = value * unit;
  return true;
}

int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "patchtool: %s\n", problem);
  std::fputs(USAGE, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (argc < 2 || (std::strcmp(argv[1], "diff") != 0 && std::strcmp(argv[1], "apply") != 0)) return Usage(nullptr);
  const bool diff = std::strcmp(argv[1], "diff") == 0;
  std::uint64_t maxSize = DEFAULT_MAX_SIZE;
  std::vector<const char*> files;
  for (int i = 2; i < argc; ++i) {
    const char* argument = argv[i];
    const char* value = nullptr;
    if (std::strcmp(argument, MAX_SIZE_OPTION) == 0) {
      if (i + 1 >= argc) return Usage("--max-size needs a SIZE");
      value = argv[++i];
    } else if (std::strncmp(argument, MAX_SIZE_OPTION, MAX_SIZE_OPTION_LENGTH) == 0 &&
               argument[MAX_SIZE_OPTION_LENGTH] == '=') {
      value = argument + MAX_SIZE_OPTION_LENGTH + 1;
    } else {
      files.push_back(argument);
      continue;
    }
    if (diff) return Usage("--max-size applies to apply only");
    if (!ParseSize(value, maxSize)) return Usage((std::string("not a size: '") + value + "'").c_str());
  }
  if (files.size() != 3) return Usage(nullptr);
  std::string error;
  const bool ok = diff ? qv::BuildPatchFile(files[0], files[1], files[2], &error)
                       : qv::ApplyPatchFile(files[0], files[1], files[2], &error, maxSize);
  if (!ok) {
    std::fprintf(stderr, "patchtool: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
