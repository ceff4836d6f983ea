// The patch builder's own promises: what it writes is a well-formed patch whose blocks agree
// with its header, it refuses what it cannot encode, and it reports a failing sink.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "patch/PatchBuilder.h"
#include "patch/PatchFiles.h"
#include "PatchTestSupport.h"
#include "patch/PatchStreamState.h"

namespace qv {
namespace {

using namespace patchtest;

// Builds patches in memory and through files, then takes them apart or applies them to see that
// they hold together. Build runs the builder into a fresh memory sink, and Decompress unpacks one
// bzip2 block of the result. The header test uses both: it reads the block lengths from the
// header, unpacks the three blocks, and walks the control triples against the sizes of the old and
// new data. The remaining tests cover repeatability, patch size, the input limit, and failures of
// the loader, the sink and the files.
Bytes Build(const Bytes& oldData, const Bytes& newData) {
  MemoryPatchSink sink;
  std::string error;
  EXPECT_TRUE(BuildBinaryPatch(oldData.data(), oldData.size(), newData.data(), newData.size(), sink, &error)) << error;
  return sink.Bytes();
}

Bytes Decompress(const std::uint8_t* data, std::size_t length) {
  PatchStreamState state;
  EXPECT_TRUE(AppendBzip2Stream(state, data, length, false));
  EXPECT_EQ(state.consumedTotal, length) << "the block is exactly one stream";
  // The output is copied out before the state that holds its buffer is released.
  Bytes out(state.buffer, state.buffer + state.writtenTotal);
  ReleasePatchStreamState(state);
  return out;
}

TEST(PatchBuilderTest, HeaderAndBlocksAgree) {
  const Bytes oldData = TextBytes(80'000, 1);
  const Bytes newData = ScatterEdits(oldData, 60, 2);
  const Bytes patch = Build(oldData, newData);
  ASSERT_GE(patch.size(), PATCH_HEADER_SIZE);
  EXPECT_EQ(std::string(patch.begin(), patch.begin() + 8), "BSDIFF40");
  // The header is 32 bytes: 8 of magic, then three 8-byte numbers at 8, 16 and 24, giving the
  // control length, the diff length and the new file's size.
  for (std::size_t at = 8; at < 32; at += 8) EXPECT_TRUE(IsPatchNumberExact(&patch[at]));
  const std::int64_t c = ReadPatchNumber(&patch[8]);
  const std::int64_t d = ReadPatchNumber(&patch[16]);
  EXPECT_EQ(ReadPatchNumber(&patch[24]), static_cast<std::int64_t>(newData.size()));
  // Fatal on failure, because the block offsets below are computed from c and d.
  ASSERT_LE(static_cast<std::size_t>(32 + c + d), patch.size());

  const Bytes control = Decompress(&patch[32], static_cast<std::size_t>(c));
  const Bytes diff = Decompress(&patch[32 + c], static_cast<std::size_t>(d));
  // The header has no length for the extra block, so it runs to the end of the patch. Decompress's
  // check on consumed bytes therefore also shows that nothing trails it.
  const Bytes extra = Decompress(&patch[32 + c + d], patch.size() - 32 - static_cast<std::size_t>(c + d));
  ASSERT_EQ(control.size() % PATCH_TRIPLE_SIZE, 0u);
  std::int64_t sumX = 0;
  std::int64_t sumY = 0;
  std::int64_t oldPos = 0;
  for (std::size_t at = 0; at < control.size(); at += PATCH_TRIPLE_SIZE) {
    for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(IsPatchNumberExact(&control[at + 8 * k]));
    const std::int64_t x = ReadPatchNumber(&control[at]);
    const std::int64_t y = ReadPatchNumber(&control[at + 8]);
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    // Diff ranges always lie inside the old file.
    EXPECT_GE(oldPos, 0);
    EXPECT_LE(oldPos + x, static_cast<std::int64_t>(oldData.size()));
    // The third number moves the old position relative to the end of the diff range and may be
    // negative: from 100, with x = 50 and a move of -20, the next range starts at 130.
    oldPos += x + ReadPatchNumber(&control[at + 16]);
    sumX += x;
    sumY += y;
  }
  EXPECT_EQ(sumX, static_cast<std::int64_t>(diff.size()));
  EXPECT_EQ(sumY, static_cast<std::int64_t>(extra.size()));
  // Each byte of the new file comes from exactly one of the two blocks, so their lengths add up to
  // its size.
  EXPECT_EQ(sumX + sumY, static_cast<std::int64_t>(newData.size()));
  EXPECT_LE(control.size() / PATCH_TRIPLE_SIZE, newData.size() + 1);
}

TEST(PatchBuilderTest, SameInputsGiveSamePatch) {
  const Bytes oldData = RandomBytes(30'000, 3);
  const Bytes newData = ScatterEdits(oldData, 20, 4);
  EXPECT_TRUE(Build(oldData, newData) == Build(oldData, newData));
}

TEST(PatchBuilderTest, ChangesFoundAsMatchesNotCopiedWhole) {
  const Bytes oldData = RandomBytes(500'000, 5);
  const Bytes newData = ScatterEdits(oldData, 30, 6);
  // Random bytes do not compress, so a patch carrying the new file whole would be near 500,000
  // bytes. Each of the 30 edits adds or rewrites at most 200 bytes, about 6,000 in all, which
  // leaves the rest of the bound for control data and overhead.
  EXPECT_LT(Build(oldData, newData).size(), 20'000u);
}

// Lengths of 2^31 and more cannot be written: refused from the lengths alone, before any byte
// is read (the pointers here hold a single byte).
TEST(PatchBuilderTest, RefusesInputsOf2GiBBeforeReadingThem) {
  const std::uint8_t one = 0;
  MemoryPatchSink sink;
  std::string error;
  // The limit itself is already refused: the largest accepted length is one less.
  EXPECT_FALSE(BuildBinaryPatch(&one, PATCH_INPUT_LIMIT, &one, 1, sink, &error));
  EXPECT_NE(error.find("old file is 2 GiB or larger"), std::string::npos) << error;
  EXPECT_FALSE(BuildBinaryPatch(&one, 1, &one, PATCH_INPUT_LIMIT, sink, &error));
  EXPECT_NE(error.find("new file is 2 GiB or larger"), std::string::npos) << error;
  // Must come before the next build, which writes to the same sink.
  EXPECT_TRUE(sink.Bytes().empty());
  // The old length works out to 1, matching the single byte behind the pointer, so this build can
  // really read its input.
  EXPECT_TRUE(BuildBinaryPatch(&one, PATCH_INPUT_LIMIT - (PATCH_INPUT_LIMIT - 1), &one, 1, sink, &error)) << error;
}

TEST(PatchBuilderTest, RefusesA2GiBFileByNameWithoutWritingAPatch) {
  TempDir dir;
  const std::string big = (dir / "big").string();
  WriteFile(dir / "small", ToBytes("small"));
  WriteFile(dir / "big", {});
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(PATCH_INPUT_LIMIT)), 0);  // sparse: costs no disk
  std::string error;
  EXPECT_FALSE(BuildPatchFile(big, (dir / "small").string(), (dir / "p").string(), &error));
  EXPECT_EQ(error, "'" + big + "': file is 2 GiB or larger, too large for a patch");
  EXPECT_FALSE(BuildPatchFile((dir / "small").string(), big, (dir / "p").string(), &error));
  EXPECT_NE(error.find(big), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "p"));
}

TEST(PatchBuilderTest, NewFileLoaderFailureAbandonsTheBuild) {
  const Bytes oldData = TextBytes(5'000, 11);
  MemoryPatchSink sink;
  std::string error;
  // This overload gets the new data from a callback, and the reason it sets must reach the caller
  // unchanged.
  const auto failing = [](const std::uint8_t**, std::size_t*, std::string* reason) {
    *reason = "'new.bin': cannot open: No such file or directory";
    return false;
  };
  EXPECT_FALSE(BuildBinaryPatch(oldData.data(), oldData.size(), failing, sink, &error));
  EXPECT_EQ(error, "'new.bin': cannot open: No such file or directory");
  EXPECT_TRUE(sink.Bytes().empty());
}

// A sink that stops accepting bytes after a budget.
class FailingSink final : public PatchSink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  bool Append(const std::uint8_t*, std::size_t length) override {
    // A refused append leaves the budget as it was. With 40, a 32-byte append leaves 8, and a
    // 9-byte one then fails.
    if (length > budget_) return false;
    budget_ -= length;
    return true;
  }
  // Header rewrites succeed at any budget, so only Append can fail the build.
  bool RewriteHeader(const std::uint8_t*) override { return true; }

 private:
  std::size_t budget_;
};

TEST(PatchBuilderTest, FailingSinkFailsTheBuild) {
  const Bytes oldData = RandomBytes(100'000, 7);
  const Bytes newData = RandomBytes(100'000, 8);
  // The new data is random and unrelated to the old, so the patch needs roughly 100,000 bytes and
  // even the largest budget runs out partway.
  for (const std::size_t budget : {std::size_t{0}, std::size_t{40}, std::size_t{60'000}}) {
    FailingSink sink(budget);
    std::string error;
    EXPECT_FALSE(BuildBinaryPatch(oldData.data(), oldData.size(), newData.data(), newData.size(), sink, &error))
        << "budget " << budget;
    EXPECT_FALSE(error.empty());
  }
}

TEST(PatchBuilderTest, PatchFileIsWrittenWholeOrNotAtAll) {
  TempDir dir;
  WriteFile(dir / "old", TextBytes(10'000, 9));
  // The same size and seed regenerate the old file's exact content, so the two files differ only
  // by the five edits.
  WriteFile(dir / "new", ScatterEdits(TextBytes(10'000, 9), 5, 10));
  // An earlier file at the output path has to be replaced: applying these bytes as a patch would
  // fail.
  WriteFile(dir / "patch", ToBytes("previous"));
  std::string error;
  ASSERT_TRUE(BuildPatchFile((dir / "old").string(), (dir / "new").string(), (dir / "patch").string(), &error))
      << error;
  ASSERT_TRUE(ApplyPatchFile((dir / "old").string(), (dir / "out").string(), (dir / "patch").string(), &error))
      << error;
  EXPECT_TRUE(ReadFile(dir / "out") == ReadFile(dir / "new"));
  // Nothing but the four files: no temporary left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 4);

  EXPECT_FALSE(BuildPatchFile((dir / "missing").string(), (dir / "new").string(), (dir / "patch").string(), &error));
  // rfind with position 0 tests for a prefix, leaving the system's own reason after the colon
  // unchecked.
  EXPECT_EQ(error.rfind("'" + (dir / "missing").string() + "': cannot open:", 0), 0u) << error;
  // The new file is plain text, so it stands in as a patch without the BSDIFF40 magic.
  EXPECT_FALSE(ApplyPatchFile((dir / "old").string(), (dir / "out2").string(), (dir / "new").string(), &error));
  EXPECT_EQ(error, "'" + (dir / "new").string() + "': cannot apply: not a BSDIFF40 patch");
  EXPECT_FALSE(std::filesystem::exists(dir / "out2"));
}

}  // namespace
}  // namespace qv
