// Helpers shared by the patch tests: bzip2 blocks, hand-made patches, generated file pairs,
// temporary folders and running programs.
#pragma once

#include <bzlib.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "patch/PatchFormat.h"
#include "support/RunProgram.h"

namespace qv::patchtest {

using Bytes = std::vector<std::uint8_t>;
using test::OnPath;
using test::RunProgram;
using test::RunResult;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// One bzip2 stream (level 9) holding data.
inline Bytes Bzip2(const Bytes& data) {
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 1024);
  Bytes out(length);
  char none = 0;  // the library refuses a null source even for no bytes
  char* source = data.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  const int result = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                              source, static_cast<unsigned int>(data.size()), 9, 0, 0);
  if (result != BZ_OK) std::abort();
  out.resize(length);
  return out;
}

// Eight bytes of the patch number encoding.
inline Bytes Number(std::int64_t value) {
  Bytes b(8);
  WritePatchNumber(value, b.data());
  return b;
}

struct Triple {
  std::int64_t x;  // bytes from the diff block
  std::int64_t y;  // bytes from the extra block
  std::int64_t z;  // move of the old position
};

// Uncompressed control block bytes.
inline Bytes Control(std::initializer_list<Triple> triples) {
  Bytes b;
  for (const Triple& t : triples) b = Concat({b, Number(t.x), Number(t.y), Number(t.z)});
  return b;
}

// A header with explicit C, D and N, followed by the given block bytes.
inline Bytes RawPatch(std::int64_t c, std::int64_t d, std::int64_t n, const Bytes& blocks = {}) {
  return Concat({ToBytes("BSDIFF40"), Number(c), Number(d), Number(n), blocks});
}

// A patch from already compressed blocks, with C and D taken from their sizes.
inline Bytes PatchOf(const Bytes& control, const Bytes& diff, const Bytes& extra, std::int64_t n) {
  return RawPatch(static_cast<std::int64_t>(control.size()), static_cast<std::int64_t>(diff.size()), n,
                  Concat({control, diff, extra}));
}

// A patch from uncompressed triples, diff and extra bytes.
inline Bytes MakePatch(std::initializer_list<Triple> triples, const Bytes& diff, const Bytes& extra, std::int64_t n) {
  return PatchOf(Bzip2(Control(triples)), Bzip2(diff), Bzip2(extra), n);
}

inline Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

// Lines of words, like source or configuration text.
inline Bytes TextBytes(std::size_t n, std::uint32_t seed) {
  static const char* const words[] = {"update", "server", "file", "patch", "the", "of", "and", "return",
                                      "int", "const", "value", "{", "}", "=", "if", "while", "release"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    const int count = 3 + static_cast<int>(rng() % 9);
    for (int i = 0; i < count; ++i) s += std::string(words[rng() % std::size(words)]) + (i + 1 < count ? " " : "");
    s += '\n';
  }
  s.resize(n);
  return ToBytes(s);
}

// Changes `regions` scattered places of data the way a rebuild changes a program: some bytes
// rewritten, some address-like words shifted, some runs inserted or removed.
inline Bytes ScatterEdits(Bytes data, int regions, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int r = 0; r < regions && data.size() > 64; ++r) {
    const std::size_t at = rng() % (data.size() - 64);
    switch (rng() % 3) {
      case 0:
        for (std::size_t i = 0, n = 1 + rng() % 48; i < n; ++i) data[at + i] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        for (std::size_t i = 0; i + 4 <= 48; i += 4) data[at + i] = static_cast<std::uint8_t>(data[at + i] + 0x10);
        break;
      default:
        if (rng() % 2 == 0) {
          const Bytes run = RandomBytes(1 + rng() % 200, rng());
          data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
        } else {
          data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
                     data.begin() + static_cast<std::ptrdiff_t>(at + 1 + rng() % 60));
        }
    }
  }
  return data;
}

inline Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-patch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes a file immutable for as long as the guard lives: the file system then refuses to
// rename anything over it, as it refuses to replace a file in use elsewhere, while the
// folder around it stays writable. Needs the privilege to; Engaged() is false where it
// cannot be had (then tests that need it skip).
class ImmutableFile {
 public:
  explicit ImmutableFile(std::filesystem::path path) : path_(std::move(path)) { engaged_ = SetFlag(true); }
  ~ImmutableFile() {
    if (engaged_) SetFlag(false);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool Engaged() const { return engaged_; }

 private:
  bool SetFlag(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::filesystem::path path_;
  bool engaged_ = false;
};

}  // namespace qv::patchtest
