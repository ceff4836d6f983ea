#include "filetransfer/ContentChecksum.h"

#include <pthread.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/MemoryHooks.h"

namespace qv {
namespace {

// Two 16-bit little-endian values as one 32-bit load: low half first, high half second.
inline std::uint32_t LoadPair(const unsigned char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

// Compilers like to re-associate (g + a) + (g >> 11) into (g + (g >> 11)) + a, and
// (x << 16) ^ (x ^ b) into ((x << 16) ^ b) ^ x, which puts the operations back in a row. An empty assembler statement makes g + a an
// opaque value that must be formed first; it emits no instruction.
inline void KeepGrouping(std::uint32_t& value) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(value));
#else
  (void)value;
#endif
}

inline std::uint32_t Load16(const unsigned char* p) { return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8); }

}  // namespace

std::uint32_t ContentChecksumStep(const unsigned char* p, std::uint32_t n, std::uint32_t h) {
  if (n == 0 || p == nullptr) return 0;
  const std::uint32_t remainder = n & 3u;
  const unsigned char* const groupsEnd = p + (n - remainder);

  // Per group of 4 bytes (a = first 16 bits, b = second):
  //   h += a; h = (h << 16) ^ ((b << 11) ^ h); h += h >> 11;
  // The last addition is folded into the next group's first one, (g + a) + (g >> 11), so the
  // two halves of it run side by side: the dependency chain per group shrinks from five
  // operations to four. The result is bit for bit the same.
  if (p != groupsEnd) {
    std::uint32_t w = LoadPair(p);
    std::uint32_t x = h + (w & 0xFFFFu);
    std::uint32_t g = (x << 16) ^ (x ^ ((w >> 16) << 11));
    for (p += 4; p != groupsEnd; p += 4) {
      w = LoadPair(p);
      std::uint32_t ga = g + (w & 0xFFFFu);
      KeepGrouping(ga);
      x = ga + (g >> 11);
      std::uint32_t xb = x ^ ((w >> 16) << 11);
      KeepGrouping(xb);
      g = (x << 16) ^ xb;
    }
    h = g + (g >> 11);
  }

  switch (remainder) {
    case 3:
      h += Load16(p);
      h ^= h << 16;
      h ^= static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(p[2]))) << 18;
      h += h >> 11;
      break;
    case 2:
      h += Load16(p);
      h ^= h << 11;
      h += h >> 17;
      break;
    case 1:
      h += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(p[0])));
      h ^= h << 10;
      h += h >> 1;
      break;
    default:
      break;
  }

  h ^= h << 3;
  h += h >> 5;
  h ^= h << 4;
  h += h >> 17;
  h ^= h << 25;
  h += h >> 6;
  return h;
}

std::uint32_t ContentChecksum(const unsigned char* bytes, std::uint32_t length) {
  std::uint32_t h = length;
  std::uint32_t left = length;
  while (left >= CONTENT_CHECKSUM_BLOCK) {
    h = ContentChecksumStep(bytes, CONTENT_CHECKSUM_BLOCK, h);
    bytes += CONTENT_CHECKSUM_BLOCK;
    left -= CONTENT_CHECKSUM_BLOCK;
  }
  if (left > 0) h = ContentChecksumStep(bytes, left, h);
  return h;
}

namespace {

// Reading a cached file costs a kernel copy per byte. Whole 256 KiB reads keep the system
// call count low and the buffer in the core's cache; for large files a second thread reads
// ahead into a small ring while this one hashes, so the copy overlaps the hashing instead
// of adding to it (when a core is free for it).
constexpr std::uint32_t READ_CHUNK = 4u * CONTENT_CHECKSUM_BLOCK;  // bytes per read call
constexpr std::uint32_t RING_CHUNKS = 4;                            // buffers of the read-ahead ring
constexpr std::uint64_t READ_AHEAD_MIN_LENGTH = 8u * 1024u * 1024u;  // smaller files: one thread

static_assert(READ_CHUNK % CONTENT_CHECKSUM_BLOCK == 0, "chain steps must not straddle reads");

// Reads up to count bytes, retrying short reads; the bytes read, or -1 on an error.
std::int64_t ReadFully(int fd, unsigned char* into, std::uint32_t count) {
  std::uint32_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::read(fd, into + filled, count - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    filled += static_cast<std::uint32_t>(got);
  }
  return filled;
}

// Hashes one chunk as consecutive chain steps.
std::uint32_t HashChunk(const unsigned char* chunk, std::uint32_t count, std::uint32_t h) {
  for (std::uint32_t offset = 0; offset < count; offset += CONTENT_CHECKSUM_BLOCK) {
    const std::uint32_t n = count - offset < CONTENT_CHECKSUM_BLOCK ? count - offset : CONTENT_CHECKSUM_BLOCK;
    h = ContentChecksumStep(chunk + offset, n, h);
  }
  return h;
}

// Single thread: read a chunk, hash it, repeat.
bool HashSerially(int fd, std::uint64_t length, unsigned char* buffer, std::uint32_t& h) {
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint32_t want = length - done < READ_CHUNK ? static_cast<std::uint32_t>(length - done) : READ_CHUNK;
    const std::int64_t got = ReadFully(fd, buffer, want);
    if (got != want) return false;  // error, or the file shrank
    h = HashChunk(buffer, want, h);
    done += want;
  }
  return true;
}

// Reads count bytes at offset (positioned reads, so two threads can share the file);
// false on an error or an early end of file.
bool ReadAt(int fd, unsigned char* into, std::uint32_t count, std::uint64_t offset) {
  std::uint32_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::pread(fd, into + filled, count - filled, static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    filled += static_cast<std::uint32_t>(got);
  }
  return true;
}

// Chunks of the file shared by the hashing caller and one helper thread. Chunk k lives in
// slot k % RING_CHUNKS. Whoever claims a chunk first reads it: the helper claims ahead while
// slots are free, and the caller claims the chunk it needs next itself when the helper has
// not got to it. So the caller never waits for a read that has not begun, and on a machine
// without a spare core the work falls back to one thread instead of stalling on the other.
struct ChunkRing {
  int fd = -1;
  std::uint64_t length = 0;
  std::uint64_t chunkCount = 0;
  unsigned char* buffers = nullptr;       // RING_CHUNKS * READ_CHUNK bytes
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t nextToClaim = 0;          // first chunk nobody has claimed
  std::uint64_t consumed = 0;             // chunks the caller has hashed (their slots are free)
  bool ready[RING_CHUNKS] = {};           // the helper finished reading the slot's chunk
  bool failed = false;                    // a read failed
  bool stop = false;                      // the caller is done; the helper leaves

  std::uint32_t ChunkBytes(std::uint64_t k) const {
    const std::uint64_t left = length - k * READ_CHUNK;
    return left < READ_CHUNK ? static_cast<std::uint32_t>(left) : READ_CHUNK;
  }
  unsigned char* Slot(std::uint64_t k) const { return buffers + (k % RING_CHUNKS) * std::size_t{READ_CHUNK}; }
};

void* HelperLoop(void* argument) {
  auto& ring = *static_cast<ChunkRing*>(argument);
  for (;;) {
    std::uint64_t k;
    {
      std::unique_lock<std::mutex> lock(ring.mutex);
      ring.changed.wait(lock, [&] {
        return ring.stop || ring.failed || ring.nextToClaim >= ring.chunkCount ||
               ring.nextToClaim < ring.consumed + RING_CHUNKS;
      });
      if (ring.stop || ring.failed || ring.nextToClaim >= ring.chunkCount) return nullptr;
      k = ring.nextToClaim++;
    }
    const bool read = ReadAt(ring.fd, ring.Slot(k), ring.ChunkBytes(k), k * READ_CHUNK);
    {
      std::lock_guard<std::mutex> lock(ring.mutex);
      if (read) {
        ring.ready[k % RING_CHUNKS] = true;
      } else {
        ring.failed = true;
      }
    }
    ring.changed.notify_all();
  }
}

// Hashes the file with the helper's read-ahead. False when the helper could not be started
// (nothing has been read then) or a read failed.
bool HashWithReadAhead(int fd, std::uint64_t length, unsigned char* buffers, std::uint32_t& h, bool& started) {
  ChunkRing ring;
  ring.fd = fd;
  ring.length = length;
  ring.chunkCount = (length + READ_CHUNK - 1) / READ_CHUNK;
  ring.buffers = buffers;
  pthread_t helper;
  started = ::pthread_create(&helper, nullptr, &HelperLoop, &ring) == 0;
  if (!started) return false;

  bool complete = true;
  for (std::uint64_t k = 0; k < ring.chunkCount && complete; ++k) {
    bool mine = false;
    {
      std::unique_lock<std::mutex> lock(ring.mutex);
      if (ring.nextToClaim == k) {
        ring.nextToClaim = k + 1;  // not begun by the helper: read it here
        mine = true;
      } else {
        ring.changed.wait(lock, [&] { return ring.ready[k % RING_CHUNKS] || ring.failed; });
        if (!ring.ready[k % RING_CHUNKS]) complete = false;
      }
    }
    if (mine && !ReadAt(fd, ring.Slot(k), ring.ChunkBytes(k), k * READ_CHUNK)) complete = false;
    if (complete) h = HashChunk(ring.Slot(k), ring.ChunkBytes(k), h);
    {
      std::lock_guard<std::mutex> lock(ring.mutex);
      ring.ready[k % RING_CHUNKS] = false;
      ring.consumed = k + 1;
      if (!complete) ring.failed = true;
    }
    ring.changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(ring.mutex);
    ring.stop = true;
  }
  ring.changed.notify_all();
  ::pthread_join(helper, nullptr);
  if (complete) ::lseek(fd, static_cast<off_t>(length), SEEK_SET);  // positioned reads left it at 0
  return complete;
}

}  // namespace

std::uint32_t FileContentChecksum(int fd, bool* ok) {
  if (ok != nullptr) *ok = false;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return 0;
  const auto length = static_cast<std::uint64_t>(end);
  std::uint32_t h = static_cast<std::uint32_t>(length);  // the chain's seed is the length
  if (length == 0) {
    if (ok != nullptr) *ok = true;
    return 0;
  }

  const bool readAhead = length >= READ_AHEAD_MIN_LENGTH;
  const std::size_t bufferBytes =
      readAhead ? std::size_t{RING_CHUNKS} * READ_CHUNK : static_cast<std::size_t>(length < READ_CHUNK ? length : READ_CHUNK);
  auto* buffer = static_cast<unsigned char*>(AllocateBlock(bufferBytes));
  if (buffer == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    return 0;
  }
  bool read = false;
  bool started = false;
  if (readAhead) read = HashWithReadAhead(fd, length, buffer, h, started);
  if (!started) read = HashSerially(fd, length, buffer, h);  // small file, or no thread to be had
  ReleaseBlock(buffer);
  if (!read) return 0;
  if (ok != nullptr) *ok = true;
  return h;
}

}  // namespace qv
