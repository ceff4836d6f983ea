#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "filetransfer/ContentChecksum.h"

namespace qv {
namespace {

// The published SuperFastHash block function, written out as its description reads (one
// 16-bit little-endian value at a time, the tail by its length, the final avalanche), with
// the seed taken as a parameter; and the chain over 65536-byte blocks seeded with the
// length. Kept deliberately plain: it is the reference the optimised code must match.
std::uint32_t ReferenceBlock(const unsigned char* data, std::size_t n, std::uint32_t hash) {
  if (n == 0 || data == nullptr) return 0;
  auto get16 = [](const unsigned char* p) { return static_cast<std::uint32_t>(p[0]) + (static_cast<std::uint32_t>(p[1]) << 8); };
  const std::size_t rem = n % 4;
  for (std::size_t groups = n / 4; groups > 0; --groups) {
    hash += get16(data);
    const std::uint32_t tmp = (get16(data + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    data += 4;
    hash += hash >> 11;
  }
  if (rem == 3) {
    hash += get16(data);
    hash ^= hash << 16;
    hash ^= static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(data[2])) * (1 << 18));
    hash += hash >> 11;
  } else if (rem == 2) {
    hash += get16(data);
    hash ^= hash << 11;
    hash += hash >> 17;
  } else if (rem == 1) {
    hash += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(data[0])));
    hash ^= hash << 10;
    hash += hash >> 1;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

std::uint32_t ReferenceChecksum(const std::vector<unsigned char>& bytes) {
  std::uint32_t h = static_cast<std::uint32_t>(bytes.size());
  std::size_t offset = 0;
  while (bytes.size() - offset >= 65536) {
    h = ReferenceBlock(bytes.data() + offset, 65536, h);
    offset += 65536;
  }
  if (offset < bytes.size()) h = ReferenceBlock(bytes.data() + offset, bytes.size() - offset, h);
  return h;
}

// Bytes with every value, the high ones included, so the signed tail reads matter.
std::vector<unsigned char> Content(std::size_t length, std::uint32_t seed) {
  std::vector<unsigned char> bytes(length);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x >> 7);
  }
  return bytes;
}

const std::size_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 65535, 65536, 65537, 200000};

TEST(ContentChecksum, MatchesTheReferenceAtEveryBoundary) {
  for (std::size_t length : kLengths) {
    for (std::uint32_t seed : {1u, 2u}) {
      const std::vector<unsigned char> bytes = Content(length, seed);
      EXPECT_EQ(ContentChecksum(bytes.data(), static_cast<std::uint32_t>(length)), ReferenceChecksum(bytes))
          << "length " << length << " seed " << seed;
    }
  }
}

TEST(ContentChecksum, TailBytesAboveSeventyFReadAsSigned) {
  // A 1- and 3-byte tail of 0xFF: the signed reading differs from the unsigned one.
  for (std::size_t length : {1u, 3u, 5u, 7u}) {
    const std::vector<unsigned char> bytes(length, 0xFF);
    EXPECT_EQ(ContentChecksum(bytes.data(), static_cast<std::uint32_t>(length)), ReferenceChecksum(bytes)) << length;
  }
}

TEST(ContentChecksum, EmptyIsZeroAndOneFullBlockIsOneStepSeededWithItsLength) {
  EXPECT_EQ(ContentChecksum(nullptr, 0), 0u);
  const std::vector<unsigned char> block = Content(65536, 9);
  EXPECT_EQ(ContentChecksum(block.data(), 65536), ReferenceBlock(block.data(), 65536, 65536));
  EXPECT_EQ(ContentChecksumStep(block.data(), 0, 1234), 0u);
  EXPECT_EQ(ContentChecksumStep(nullptr, 4, 1234), 0u);
}

class TemporaryFile {
 public:
  explicit TemporaryFile(const std::vector<unsigned char>& bytes) {
    char name[] = "/tmp/qv_checksum_XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
  }
  ~TemporaryFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

TEST(FileContentChecksumThreaded, EqualsTheInMemoryValue) {
  // Past 8 MiB the file is read ahead on a second thread; an odd tail checks the last step.
  const std::size_t lengths[] = {0, 3, 65536, 200000, 65536 * 4 + 1, 9u * 1024 * 1024 + 3};
  for (std::size_t length : lengths) {
    const std::vector<unsigned char> bytes = Content(length, 5);
    TemporaryFile file(bytes);
    ::lseek(file.fd(), 17, SEEK_SET);  // the position it starts from does not matter
    bool ok = false;
    EXPECT_EQ(FileContentChecksum(file.fd(), &ok), ReferenceChecksum(bytes)) << length;
    EXPECT_TRUE(ok);
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), static_cast<off_t>(length));
  }
}

TEST(FileContentChecksumThreaded, ReportsWhatCannotBeRead) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  bool ok = true;
  FileContentChecksum(pipeEnds[0], &ok);  // no length to seek to
  EXPECT_FALSE(ok);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);

  ok = true;
  FileContentChecksum(-1, &ok);
  EXPECT_FALSE(ok);

  // Opened for writing only: the length is there, the bytes cannot be read (on one thread,
  // and on the read-ahead thread for a large file).
  for (std::size_t length : {6u, 9u * 1024 * 1024}) {
    const std::vector<unsigned char> bytes = Content(length, 3);
    char name[] = "/tmp/qv_checksum_XXXXXX";
    const int writer = ::mkstemp(name);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, bytes.data(), length), static_cast<ssize_t>(length));
    const int writeOnly = ::open(name, O_WRONLY);
    ok = true;
    FileContentChecksum(writeOnly, &ok);
    EXPECT_FALSE(ok) << length;
    ::close(writeOnly);
    ::close(writer);
    ::unlink(name);
  }
}

}  // namespace
}  // namespace qv
