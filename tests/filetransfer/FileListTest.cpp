/*
 * Checks the file list from memory to disk: how entries are added, replaced and removed, how a
 * list is written to a bit stream and read back, and how it is compared with or deleted from a
 * real folder. Lists are built with AddEntry and stand for what one side of an update tells the
 * other. The coding tests also write streams by hand, so that the layout and the refusal of false
 * counts and lengths are checked apart from the writer. The disk tests each work in a fresh
 * temporary directory. The last tests cover whole-file writing and the path helpers.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "filetransfer/ContentChecksum.h"
#include "filetransfer/FileList.h"
#include "filetransfer/FilePaths.h"
#include "platform/MemoryHooks.h"
#include "serialize/BitBuffer.h"
#include "serialize/StringCompressor.h"

namespace qv {
namespace {

// A partly filled last byte is included whole, so equal bytes alone do not prove equal bit counts.
std::vector<unsigned char> Bytes(const BitBuffer& b) { return {b.Data(), b.Data() + b.ByteLength()}; }

// Lists carry a checksum as four bytes, lowest first: 0x04030201 becomes 1, 2, 3, 4. The bytes are
// shifted out one by one, so the result does not depend on the machine's byte order.
std::vector<unsigned char> ChecksumBytes(const std::string& content) {
  const std::uint32_t c = ContentChecksum(reinterpret_cast<const unsigned char*>(content.data()),
                                          static_cast<std::uint32_t>(content.size()));
  return {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c >> 16),
          static_cast<unsigned char>(c >> 24)};
}

// Returning a string makes the comparisons go by content and not by pointer, and lets tests join
// names with +.
std::string Name(const FileList& list, std::uint32_t i) { return list[i].name; }

// ---- AddEntry, RemoveAt ----

TEST(FileListEntries, IdenticalAddLeavesOneAndChangedAddMovesToTheEnd) {
  FileList list;
  const unsigned char d1[] = {1, 2, 3, 4};
  const unsigned char d2[] = {1, 2, 3, 5};
  EXPECT_TRUE(list.AddEntry("a", d1, 4, 10, 0));
  EXPECT_TRUE(list.AddEntry("b", nullptr, 0, 0, 0));
  // Repeating an entry exactly counts as success, but the list keeps its size and "a" keeps its
  // place.
  EXPECT_TRUE(list.AddEntry("a", d1, 4, 10, 0));
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(Name(list, 0), "a");

  // Only the last data byte differs, and that is enough: the old entry goes and the new one is
  // appended, giving b, a.
  EXPECT_TRUE(list.AddEntry("a", d2, 4, 10, 0));  // same name, other data
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(Name(list, 0), "b");
  EXPECT_EQ(Name(list, 1), "a");
  EXPECT_EQ(list[1].data[3], 5);

  // The length alone also counts as a change, even with no data on either side. The order becomes
  // a, b.
  EXPECT_TRUE(list.AddEntry("b", nullptr, 0, 1, 0));  // same name, other length
  EXPECT_EQ(Name(list, 1), "b");
  EXPECT_EQ(list[1].fileLength, 1u);

  // A replacement may come from the entry it replaces.
  const FileEntry& a = list[0];
  // The name and data passed in belong to the entry that is about to be removed, so AddEntry must
  // not release them before it has its own copy. Only the length changes, which forces the
  // replacement.
  EXPECT_TRUE(list.AddEntry(a.name, a.data, a.dataLength, a.fileLength + 1, 0));
  EXPECT_EQ(Name(list, 1), "a");
  EXPECT_EQ(list[1].data[3], 5);
}

TEST(FileListEntries, RefusesNullAndOverlongNames) {
  FileList list;
  EXPECT_FALSE(list.AddEntry(nullptr, nullptr, 0, 0, 0));
  EXPECT_FALSE(list.AddEntry(std::string(512, 'x').c_str(), nullptr, 0, 0, 0));  // would arrive cut to 511
  // With its terminator a name of 511 characters fills the 512 that the encoding allows. The round
  // trip below shows that it arrives uncut.
  EXPECT_TRUE(list.AddEntry(std::string(511, 'x').c_str(), nullptr, 0, 0, 0));
  ASSERT_EQ(list.Size(), 1u);
  // Names are packed through the shared compressor, so this reference has to outlive both the
  // write and the read.
  StringCompressorReference compressor;
  BitBuffer out;
  list.WriteTo(out);
  FileList back;
  ASSERT_TRUE(back.ReadFrom(out));
  EXPECT_EQ(std::strlen(back[0].name), 511u);
}

TEST(FileListEntries, RemoveAtKeepsOrderAndIgnoresPastTheEnd) {
  FileList list;
  for (const char* n : {"a", "b", "c", "d"}) list.AddEntry(n, nullptr, 0, 0, 0);
  list.RemoveAt(1);
  // Three entries are left at this point, so index 7 is past the end and nothing happens.
  list.RemoveAt(7);
  ASSERT_EQ(list.Size(), 3u);
  EXPECT_EQ(Name(list, 0) + Name(list, 1) + Name(list, 2), "acd");
  list.Clear();
  EXPECT_EQ(list.Size(), 0u);
}

// ---- encoding ----

class FileListCoding : public ::testing::Test {
 protected:
  // Held for the whole test, because WriteTo and ReadFrom need the compressor, and tests that
  // build a stream by hand pack their names with it too.
  StringCompressorReference compressor;
};

// One entry to encode. Whether data is empty, and whether its size equals fileLength, decides
// which optional fields appear in the stream.
struct LayoutCase {
  const char* name;
  std::vector<unsigned char> data;
  std::uint32_t fileLength;
  std::uint8_t context;
};

// FileListCoding supplies the test base and the compressor; the second base only adds GetParam.
class FileListLayout : public FileListCoding, public ::testing::WithParamInterface<LayoutCase> {};

// The bits written for one entry, built field by field from the layout.
TEST_P(FileListLayout, WritesTheDocumentedBits) {
  const LayoutCase& c = GetParam();
  FileList list;
  ASSERT_TRUE(list.AddEntry(c.name, c.data.data(), static_cast<std::uint32_t>(c.data.size()), c.fileLength, c.context));
  BitBuffer written;
  list.WriteTo(written);

  BitBuffer expected;
  // The argument's type is part of the layout: the entry count goes in as a 32-bit value and the
  // context as an 8-bit one.
  expected.AppendPackedValue(std::uint32_t{1});
  expected.AppendPackedValue(c.context);
  // The limit has to be the one the list itself uses for names, or the two streams would not
  // match.
  compressor->PackString(c.name, 512, expected);
  const auto dataLength = static_cast<std::uint32_t>(c.data.size());
  if (dataLength > 0) {
    // A 1 bit announces data, followed by its packed length and the bytes. Without data a single 0
    // bit stands for all of it.
    expected.AppendOne();
    expected.AppendPackedValue(dataLength);
    expected.AppendBytes(c.data.data(), dataLength);
  } else {
    expected.AppendZero();
  }
  // A file length equal to the data length costs one bit. four.bin has 4 and 4, so it gets a 1
  // bit; sum.dll has 123456 against 4, so it gets a 0 bit and the packed length.
  if (c.fileLength == dataLength) {
    expected.AppendOne();
  } else {
    expected.AppendZero();
    expected.AppendPackedValue(c.fileLength);
  }
  // The bit count is compared as well, since a stray bit could hide in the padding of the last
  // byte.
  EXPECT_EQ(written.BitLength(), expected.BitLength());
  EXPECT_EQ(Bytes(written), Bytes(expected));

  FileList back;
  ASSERT_TRUE(back.ReadFrom(written));
  ASSERT_EQ(back.Size(), 1u);
  EXPECT_STREQ(back[0].name, c.name);
  EXPECT_EQ(back[0].dataLength, dataLength);
  EXPECT_EQ(back[0].fileLength, c.fileLength);
  EXPECT_EQ(back[0].context, c.context);
  if (dataLength > 0) {
    EXPECT_EQ(0, std::memcmp(back[0].data, c.data.data(), dataLength));
  }
  // The reader must stop exactly at the entry's end, or whatever follows the list in a message
  // would be misread.
  EXPECT_EQ(written.UnreadBits(), 0u);
}

// The last case mixes both separators in its name, which must come back unchanged, and has a
// context above 127.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileListLayout,
    ::testing::Values(LayoutCase{"empty.txt", {}, 0, 0},                 // context, name, 0 bit, 1 bit
                      LayoutCase{"four.bin", {0xDE, 0xAD, 0xBE, 0xEF}, 4, 0},  // no explicit fileLength
                      LayoutCase{"sum.dll", {1, 2, 3, 4}, 123456, 0},     // checksum + length
                      LayoutCase{"missing.exe", {}, 77, 1},              // no data, a length
                      LayoutCase{"dir\\sub/x.pak", {9}, 1, 200}));

TEST_F(FileListCoding, RoundTripsSeveralEntriesInOrder) {
  FileList list;
  const unsigned char sum[] = {1, 2, 3, 4};
  list.AddEntry("b", sum, 4, 100, 0);
  list.AddEntry("a", nullptr, 0, 0, 0);
  // Only the first three bytes of sum are taken, so both lengths are 3 and the equal-length bit is
  // used.
  list.AddEntry("c/d/e.txt", sum, 3, 3, 5);
  BitBuffer out;
  out.AppendOne();  // lists live at any bit offset inside a message
  list.WriteTo(out);
  bool skip;
  // The leading bit has to be read first, so that ReadFrom starts where WriteTo did.
  ASSERT_TRUE(out.ExtractFlag(skip));
  FileList back;
  ASSERT_TRUE(back.ReadFrom(out));
  ASSERT_EQ(back.Size(), 3u);
  EXPECT_EQ(Name(back, 0) + "|" + Name(back, 1) + "|" + Name(back, 2), "b|a|c/d/e.txt");
  EXPECT_EQ(back[2].dataLength, 3u);
  EXPECT_EQ(back[2].context, 5);
}

// A stream of count minimal entries: packed context 0, empty name, no data, same length.
BitBuffer& MinimalEntries(BitBuffer& out, std::uint32_t count, std::uint32_t written) {
  StringCompressorReference compressor;
  // The announced count and the number of entries really written are separate, so a test can make
  // the stream promise more than it holds.
  out.AppendPackedValue(count);
  for (std::uint32_t i = 0; i < written; ++i) {
    out.AppendPackedValue(std::uint8_t{0});
    compressor->PackString("", 512, out);
    out.AppendZero();
    out.AppendOne();
  }
  return out;
}

TEST_F(FileListCoding, CountLimitIs10000AndARefusalLeavesTheListAlone) {
  FileList list;
  list.AddEntry("keep", nullptr, 0, 0, 0);

  BitBuffer over;
  // All 10001 entries are really there, so the refusal comes from the limit and not from running
  // out of bits.
  MinimalEntries(over, 10001, 10001);
  EXPECT_FALSE(list.ReadFrom(over));
  ASSERT_EQ(list.Size(), 1u);
  EXPECT_EQ(Name(list, 0), "keep");

  BitBuffer limit;
  MinimalEntries(limit, 10000, 10000);
  EXPECT_TRUE(list.ReadFrom(limit));
  // A successful read replaces the contents: the size is 10000 and not 10001, so "keep" is gone.
  EXPECT_EQ(list.Size(), 10000u);
}

TEST_F(FileListCoding, RefusesCountsAndLengthsTheStreamCannotHold) {
  FileList list;
  list.AddEntry("keep", nullptr, 0, 0, 0);

  // The count itself is within the limit here. What must fail is the lack of bits for the other
  // 9997 entries.
  BitBuffer bareCount;  // 10000 announced, 3 present
  MinimalEntries(bareCount, 10000, 3);
  EXPECT_FALSE(list.ReadFrom(bareCount));

  BitBuffer overLimit;
  overLimit.AppendPackedValue(std::uint32_t{1});
  overLimit.AppendPackedValue(std::uint8_t{0});
  compressor->PackString("x", 512, overLimit);
  overLimit.AppendOne();
  // No data bytes follow the announced length, so the entry cannot be completed.
  overLimit.AppendPackedValue(std::uint32_t{2000000001});
  EXPECT_FALSE(list.ReadFrom(overLimit));

  // Neither refusal may have touched the entry that was there before.
  ASSERT_EQ(list.Size(), 1u);
  EXPECT_EQ(Name(list, 0), "keep");
}

// Counts the blocks asked of the allocation hooks that are at least a given size.
std::size_t largeRequests = 0;
// The hook is a plain function pointer and can carry no state, so the count lives outside it. The
// 1,000,000 byte threshold lies far below the length announced in the test and far above what the
// small list needs.
void* CountingAllocate(std::size_t size) {
  if (size >= 1000000) ++largeRequests;
  return std::malloc(size);
}

TEST_F(FileListCoding, AnnouncedDataLengthBeyondTheStreamAllocatesNothing) {
  BitBuffer lying;
  lying.AppendPackedValue(std::uint32_t{1});
  lying.AppendPackedValue(std::uint8_t{0});
  compressor->PackString("x", 512, lying);
  lying.AppendOne();
  // Almost 2 GB is announced and 16 bytes follow. The length has to be checked against the bits
  // left before memory is asked for.
  lying.AppendPackedValue(std::uint32_t{1999999999});
  const unsigned char few[16] = {};
  lying.AppendBytes(few, sizeof few);
  lying.AppendOne();

  // The counter is shared state, so it is cleared before the hook goes in.
  largeRequests = 0;
  SetAllocationFunctions(&CountingAllocate, nullptr, nullptr);
  FileList list;
  const bool decoded = list.ReadFrom(lying);
  // The hook is taken out before the checks, so allocations made by the test framework are not
  // counted.
  SetAllocationFunctions(nullptr, nullptr, nullptr);
  EXPECT_FALSE(decoded);
  EXPECT_EQ(largeRequests, 0u);
}

TEST_F(FileListCoding, EveryTruncationFailsAndLeavesTheListAlone) {
  FileList source;
  const unsigned char sum[] = {0xAA, 0xBB, 0xCC, 0xDD};
  source.AddEntry("game/Release/tovel.exe", sum, 4, 123456, 0);
  source.AddEntry("readme.txt", nullptr, 0, 0, 0);
  source.AddEntry("data.pak", sum, 4, 4, 1);
  BitBuffer full;
  source.WriteTo(full);

  FileList target;
  target.AddEntry("keep", nullptr, 0, 0, 0);
  // Each length from 0 up to one bit short of the whole is tried, so the cut falls inside each
  // field of each entry at some point.
  for (std::uint32_t bits = 0; bits < full.BitLength(); ++bits) {
    // A new buffer over the same bytes starts reading at bit 0 again, and the shortened bit length
    // hides the rest.
    BitBuffer cut(full.Data(), full.ByteLength(), false);
    cut.SetBitLength(bits);
    ASSERT_FALSE(target.ReadFrom(cut)) << "cut at bit " << bits;
    ASSERT_EQ(target.Size(), 1u);
  }
  BitBuffer whole(full.Data(), full.ByteLength(), false);
  // The byte length may include padding bits, so the exact bit length is set again. This read
  // shows that the failures above came from the cuts alone.
  whole.SetBitLength(full.BitLength());
  EXPECT_TRUE(target.ReadFrom(whole));
  EXPECT_EQ(target.Size(), 3u);
}

// ---- files on disk ----

class TempDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a string
    // literal.
    char pattern[] = "/tmp/qv_filelist_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  // Removing the tree recursively deletes links themselves and does not follow them.
  void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

  std::string Path(const std::string& name) const { return root + "/" + name; }
  // Parent directories are not created, so tests have to make them before writing into them.
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  // stat follows links, so a link counts as existing when its target does. Tests that mean the
  // link itself use lstat.
  bool Exists(const std::string& name) const {
    struct stat info;
    return ::stat(Path(name).c_str(), &info) == 0;
  }
  // A missing file reads as an empty string, so a test for an empty file has to ask Exists as
  // well.
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Names come in the order readdir gives, which is not sorted. A directory that cannot be opened
  // gives an empty list.
  std::vector<std::string> Listing(const std::string& directory) const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(Path(directory).c_str());
    if (dir == nullptr) return names;
    while (dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(dir);
    return names;
  }

  std::string root;
};

using CollectStaleFiles = TempDirectory;

TEST_F(CollectStaleFiles, ReportsMissingChangedAndUnreadableAsTheCallerAsked) {
  // Both strings are 16 characters long, so content.txt can only be told apart by reading it.
  const std::string same = "the same content", changed = "other content!!!";
  Write("same.txt", same);
  Write("length.txt", same + "+");
  Write("content.txt", changed);  // same length as `same`, other bytes
  Write("short.txt", same);
  ::mkdir(Path("adir").c_str(), 0755);
  // Current content reachable only through links, and a FIFO: none of them is read.
  ::mkdir(Path("real").c_str(), 0755);
  Write("real/same.txt", same);
  ASSERT_EQ(::symlink("real/same.txt", Path("lnk.txt").c_str()), 0);
  ASSERT_EQ(::symlink("real", Path("via").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0644), 0);
  const std::uint32_t n = static_cast<std::uint32_t>(same.size());
  const std::vector<unsigned char> sum = ChecksumBytes(same);

  FileList server;
  server.AddEntry("same.txt", sum.data(), 4, n, 0);
  server.AddEntry("missing.txt", sum.data(), 4, n, 0);
  server.AddEntry("length.txt", sum.data(), 4, n, 0);
  server.AddEntry("content.txt", sum.data(), 4, n, 0);
  server.AddEntry("short.txt", sum.data(), 3, n, 0);  // fewer than 4 checksum bytes: changed
  server.AddEntry("adir", sum.data(), 4, n, 0);       // a directory is no file
  // A name that leads out of the folder is reported just like a missing file, with length 0 and no
  // data.
  server.AddEntry("../outside.txt", sum.data(), 4, n, 0);
  for (const char* refused : {"lnk.txt", "via/same.txt", "pipe"}) server.AddEntry(refused, sum.data(), 4, n, 0);
  const std::vector<std::string> refusedNames = {"lnk.txt", "via/same.txt", "pipe"};

  struct Expect {
    std::string name;
    std::uint32_t fileLength;
    std::vector<unsigned char> data;
  };
  // Each row gives the two flags and the entries expected back. same.txt appears in none of them
  // because it is current.
  const struct {
    bool alwaysChecksum, neverChecksum;
    std::vector<Expect> expected;
  } cases[] = {
      {true, false,  // the autopatcher's call: every different file with its checksum
       {{"missing.txt", 0, {}},
        {"length.txt", n + 1, ChecksumBytes(same + "+")},
        {"content.txt", n, ChecksumBytes(changed)},
        {"short.txt", n, sum},
        {"adir", 0, {}},
        {"../outside.txt", 0, {}}}},
      {false, false,  // a length difference alone decides, without reading
       {{"missing.txt", 0, {}},
        {"length.txt", n + 1, {}},
        {"content.txt", n, ChecksumBytes(changed)},
        {"short.txt", n, sum},
        {"adir", 0, {}},
        {"../outside.txt", 0, {}}}},
      {true, true,  // never send checksums
       {{"missing.txt", 0, {}},
        {"length.txt", n + 1, {}},
        {"content.txt", n, {}},
        {"short.txt", n, {}},
        {"adir", 0, {}},
        {"../outside.txt", 0, {}}}},
  };
  for (const auto& c : cases) {
    FileList out;
    server.CollectStaleFiles(root.c_str(), out, c.alwaysChecksum, c.neverChecksum);
    std::vector<Expect> expected = c.expected;
    // The refused names were listed last and the result keeps the list's order, so they are
    // expected at the end.
    for (const std::string& refused : refusedNames) expected.push_back({refused, 0, {}});  // as if missing
    // Ten entries were listed and nine come back: six from the row and three refused. A wrong size
    // stops the test, as the loop uses the same index for both lists.
    ASSERT_EQ(out.Size(), expected.size()) << c.alwaysChecksum << c.neverChecksum;
    for (std::uint32_t i = 0; i < out.Size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      EXPECT_EQ(Name(out, i), expected[i].name);
      EXPECT_EQ(out[i].fileLength, expected[i].fileLength);
      EXPECT_EQ(std::vector<unsigned char>(out[i].data, out[i].data + out[i].dataLength), expected[i].data);
    }
  }
}

TEST_F(CollectStaleFiles, LeavesOutEmptyWhenEverythingMatches) {
  Write("a.txt", "alpha");
  ::mkdir(Path("sub").c_str(), 0755);
  // 70000 bytes is more than one 65536-byte checksum block, so the comparison also covers a value
  // chained over two blocks.
  Write("sub/b.txt", std::string(70000, 'b'));
  Write("empty", "");
  FileList server;
  // The checksum vector is a temporary that dies at the end of this statement, so AddEntry has to
  // copy the bytes.
  server.AddEntry("a.txt", ChecksumBytes("alpha").data(), 4, 5, 0);
  // The backslash in the listed name must find the file written as sub/b.txt.
  server.AddEntry("sub\\b.txt", ChecksumBytes(std::string(70000, 'b')).data(), 4, 70000, 0);
  server.AddEntry("empty", ChecksumBytes("").data(), 4, 0, 0);
  FileList out;
  // The directory is passed with a trailing slash here and without one in the other tests; both
  // must work.
  server.CollectStaleFiles((root + "/").c_str(), out, true, false);
  EXPECT_EQ(out.Size(), 0u);
}

// A list of more than a few MiB is read on several threads; what it reports, and in what
// order, stays what one thread would report.
TEST_F(CollectStaleFiles, ThreadedScanOfALargeListKeepsItsOrder) {
  constexpr int FILES = 40;
  constexpr std::uint32_t BYTES = 256 * 1024;  // 10 MiB listed: past the one-thread bound
  FileList server;
  std::vector<std::string> expectedNames;
  std::vector<std::vector<unsigned char>> expectedData;
  ::mkdir(Path("d").c_str(), 0755);
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "d/f" + std::to_string(i) + ".bin";
    std::string content(BYTES, static_cast<char>('a' + i % 26));
    // The fill letter repeats every 26 files, so files 0 and 26 would be equal. An X at position i
    // makes each one different, and a result put in the wrong place shows up.
    content[static_cast<std::size_t>(i)] = 'X';
    const std::vector<unsigned char> listed = ChecksumBytes(content);
    // The first matching branch wins: 10 fits both i % 7 == 3 and i % 3 == 1 and is therefore
    // missing, not changed.
    if (i % 7 == 3) {
      expectedNames.push_back(name);  // missing
      expectedData.push_back({});
    } else if (i % 3 == 1) {
      std::string changed = content;
      // Only the last byte differs and the length stays the same, so the change is found only by
      // reading the file to its end.
      changed[BYTES - 1] = 'Z';
      Write(name, changed);
      expectedNames.push_back(name);
      expectedData.push_back(ChecksumBytes(changed));
    } else if (i == 11) {
      Write("d/real.bin", content);
      // The target is relative to the link's own directory, d. Its content is the listed one, so
      // following the link would wrongly make the file look current.
      ASSERT_EQ(::symlink("real.bin", Path(name).c_str()), 0);  // never read through
      expectedNames.push_back(name);
      expectedData.push_back({});
    } else {
      Write(name, content);  // current
    }
    server.AddEntry(name.c_str(), listed.data(), 4, BYTES, 0);
  }
  FileList out;
  server.CollectStaleFiles(root.c_str(), out, true, false);
  ASSERT_EQ(out.Size(), expectedNames.size());
  for (std::uint32_t i = 0; i < out.Size(); ++i) {
    SCOPED_TRACE(expectedNames[i]);
    EXPECT_EQ(Name(out, i), expectedNames[i]);
    // Empty expected data marks a missing or refused file, which is reported with length 0.
    // Changed files keep their full size.
    EXPECT_EQ(out[i].fileLength, expectedData[i].empty() ? 0u : BYTES);
    EXPECT_EQ(std::vector<unsigned char>(out[i].data, out[i].data + out[i].dataLength), expectedData[i]);
  }
}

using DeleteFiles = TempDirectory;

TEST_F(DeleteFiles, StopsAtTheFirstNameWithTwoDots) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) Write(n, "x");
  FileList list;
  list.AddEntry("a.txt", nullptr, 0, 0, 0);
  // With the parent reference resolved this would be b.txt, which must survive. c.txt survives
  // too, because the name ends the run and is not merely skipped.
  list.AddEntry("x/../b.txt", nullptr, 0, 0, 0);
  list.AddEntry("c.txt", nullptr, 0, 0, 0);
  list.DeleteFiles(root.c_str());
  EXPECT_FALSE(Exists("a.txt"));
  EXPECT_TRUE(Exists("b.txt"));
  EXPECT_TRUE(Exists("c.txt"));
}

TEST_F(DeleteFiles, ReportsEachFailureAndGoesOnButNotAFileAlreadyGone) {
  Write("gone.txt", "x");
  ::mkdir(Path("keepdir").c_str(), 0755);
  FileList list;
  list.AddEntry("absent.txt", nullptr, 0, 0, 0);
  list.AddEntry("keepdir", nullptr, 0, 0, 0);  // directories are never removed
  list.AddEntry("gone.txt", nullptr, 0, 0, 0);
  ::testing::internal::CaptureStdout();
  list.DeleteFiles(root.c_str());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The exact match shows that absent.txt printed nothing and that the message has no line break
  // at its end.
  EXPECT_EQ(printed, "FileList::DeleteFiles: unlink (" + root + "/keepdir) failed.");
  EXPECT_FALSE(Exists("gone.txt"));
  EXPECT_TRUE(Exists("keepdir"));
}

// Only regular files go, and never through a link: a link, a file behind a linked
// directory, a FIFO and a directory all stay, each with its failure line.
TEST_F(DeleteFiles, NeverRemovesThroughOrALinkOrASpecialFile) {
  ::mkdir(Path("real").c_str(), 0755);
  Write("real/keep.txt", "x");
  Write("gone.txt", "x");
  ASSERT_EQ(::symlink("real", Path("via").c_str()), 0);
  ASSERT_EQ(::symlink("real/keep.txt", Path("lnk").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0644), 0);
  FileList list;
  // gone.txt comes last, so its removal shows that the four failures before it did not end the
  // run.
  for (const char* name : {"via/keep.txt", "lnk", "pipe", "real", "gone.txt"}) list.AddEntry(name, nullptr, 0, 0, 0);
  ::testing::internal::CaptureStdout();
  list.DeleteFiles(root.c_str());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  std::string expected;
  for (const char* name : {"via/keep.txt", "lnk", "pipe", "real"}) {
    // The messages follow each other without a separator, in list order.
    expected += "FileList::DeleteFiles: unlink (" + root + "/" + name + ") failed.";
  }
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(Read("real/keep.txt"), "x");
  struct stat info;
  // lstat looks at the link itself; Exists would only tell whether its target is there.
  EXPECT_EQ(::lstat(Path("lnk").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_TRUE(Exists("pipe"));
  EXPECT_FALSE(Exists("gone.txt"));
}

using WriteFile = TempDirectory;

TEST_F(WriteFile, CreatesNestedDirectoriesWithEitherSeparator) {
  const unsigned char bytes[] = {'d', 'a', 't', 'a'};
  EXPECT_TRUE(WriteFileCreatingDirectories(Path("d1/d2/f.bin").c_str(), bytes, 4));
  EXPECT_EQ(Read("d1/d2/f.bin"), "data");
  // A backslash is an ordinary character in a POSIX file name, so without conversion this would
  // make one oddly named file. Reading it back with slashes shows that directories were made.
  EXPECT_TRUE(WriteFileCreatingDirectories((root + "\\d3\\d4\\g.bin").c_str(), bytes, 2));
  EXPECT_EQ(Read("d3/d4/g.bin"), "da");
  // The pointer is not null although the length is 0: that asks for an empty file, while a null
  // pointer asks for a directory.
  const unsigned char none = 0;
  EXPECT_TRUE(WriteFileCreatingDirectories(Path("d5/empty").c_str(), &none, 0));
  EXPECT_TRUE(Exists("d5/empty"));
  EXPECT_EQ(Read("d5/empty"), "");
}

TEST_F(WriteFile, ReplacesWholeKeepsModeAndLeavesNoTemporary) {
  // The old content is longer than the new, so leftover bytes would show if the file were
  // overwritten without being cut.
  Write("tool", "old old old");
  ::chmod(Path("tool").c_str(), 0751);
  const unsigned char bytes[] = {'n', 'e', 'w'};
  EXPECT_TRUE(WriteFileCreatingDirectories(Path("tool").c_str(), bytes, 3));
  EXPECT_EQ(Read("tool"), "new");
  struct stat info;
  ASSERT_EQ(::stat(Path("tool").c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions, which must be those of the
  // replaced file.
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  // The replaced file is the only name left in the folder, so no temporary remains beside it.
  EXPECT_EQ(Listing(""), std::vector<std::string>{"tool"});
}

TEST_F(WriteFile, NullBytesMakeADirectoryAndFailuresAreReported) {
  EXPECT_TRUE(WriteFileCreatingDirectories(Path("made/dir").c_str(), nullptr, 0));
  struct stat info;
  ASSERT_EQ(::stat(Path("made/dir").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));

  const unsigned char bytes[] = {1};
  EXPECT_FALSE(WriteFileCreatingDirectories("", bytes, 1));
  EXPECT_FALSE(WriteFileCreatingDirectories(nullptr, bytes, 1));
  Write("plain", "x");
  EXPECT_FALSE(WriteFileCreatingDirectories(Path("plain/inside").c_str(), bytes, 1));  // parent is a file
  EXPECT_FALSE(WriteFileCreatingDirectories(Path("made/dir").c_str(), bytes, 1));      // target is a directory
  // The refused write to made/dir must not leave a temporary beside it either.
  EXPECT_EQ(Listing("made"), std::vector<std::string>{"dir"});
  // A FIFO or a link as the last component is refused and left as it is.
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("plain", Path("lnk").c_str()), 0);
  EXPECT_FALSE(WriteFileCreatingDirectories(Path("pipe").c_str(), bytes, 1));
  EXPECT_FALSE(WriteFileCreatingDirectories(Path("lnk").c_str(), bytes, 1));
  // The write to lnk must not have gone through to its target.
  EXPECT_EQ(Read("plain"), "x");
  ASSERT_EQ(::lstat(Path("pipe").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(FilePaths, JoinAndNameChecks) {
  // The joined path always uses forward slashes and gets one separator only where the directory
  // needs it. Parent references are kept as they stand, not resolved.
  const struct {
    const char* directory;
    const char* name;
    const char* joined;
  } cases[] = {
      {"game/../", "a.txt", "game/../a.txt"},  {"game", "a.txt", "game/a.txt"},
      {"game\\", "d\\a.txt", "game/d/a.txt"},  {"", "a.txt", "a.txt"},
      {"/abs", "x", "/abs/x"},
  };
  for (const auto& c : cases) {
    char out[FILE_PATH_CAPACITY];
    ASSERT_TRUE(JoinPath(c.directory, c.name, out, sizeof out));
    EXPECT_STREQ(out, c.joined);
  }
  char small[8];
  // Three characters, a slash, four more and the terminator make 9, one more than fits, and the
  // output is then left as an empty string. "abc/def" needs exactly 8 and passes.
  EXPECT_FALSE(JoinPath("abc", "defg", small, sizeof small));  // "abc/defg" needs 9
  EXPECT_STREQ(small, "");
  EXPECT_TRUE(JoinPath("abc", "def", small, sizeof small));

  EXPECT_TRUE(IsPathDelimiter('/'));
  EXPECT_TRUE(IsPathDelimiter('\\'));
  EXPECT_FALSE(IsPathDelimiter(':'));
  EXPECT_TRUE(HasParentReference("a/../b"));
  EXPECT_TRUE(HasParentReference(".."));
  // Two dots in a row count wherever they stand, even inside an ordinary name, so x..y is treated
  // like a real parent reference.
  EXPECT_TRUE(HasParentReference("x..y"));
  EXPECT_FALSE(HasParentReference("."));
  EXPECT_FALSE(HasParentReference("a.b.c"));
  EXPECT_FALSE(HasParentReference(nullptr));
}

}  // namespace
}  // namespace qv
