// Interoperation with the reference tools: patches made by Debian's bsdiff apply with
// ApplyBinaryPatch, and patches made by our builder apply with Debian's bspatch, byte for byte,
// on every kind of file pair the update server meets.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "patch/PatchBuilder.h"
#include "PatchTestSupport.h"
#include "patch/ApplyBinaryPatch.h"
#include "platform/MemoryHooks.h"

namespace qv {
namespace {

using namespace patchtest;

struct FilePair {
  Bytes oldData;
  Bytes newData;
};

// A real program: the shell every Debian system has.
Bytes RealBinary() {
  Bytes b = ReadFile("/usr/bin/bash");
  if (b.size() < 100'000) ADD_FAILURE() << "/usr/bin/bash is missing or small";
  return b;
}

struct PairCase {
  const char* name;
  std::function<FilePair()> make;
  bool referenceDiffs = true;  // false where Debian's bsdiff refuses the pair (it cannot map an empty file)
};

const PairCase kPairs[] = {
    {"Random", [] { return FilePair{RandomBytes(150'000, 1), RandomBytes(160'000, 2)}; }},
    {"RandomEdited", [] { return FilePair{RandomBytes(200'000, 3), ScatterEdits(RandomBytes(200'000, 3), 40, 4)}; }},
    {"TextLike", [] { return FilePair{TextBytes(300'000, 5), ScatterEdits(TextBytes(300'000, 5), 100, 6)}; }},
    {"ExecutableLike", [] { return FilePair{RealBinary(), ScatterEdits(RealBinary(), 300, 7)}; }},
    {"FileAgainstEmpty", [] { return FilePair{TextBytes(50'000, 8), {}}; }, false},
    {"EmptyAgainstFile", [] { return FilePair{{}, TextBytes(50'000, 9)}; }, false},
    {"BothEmpty", [] { return FilePair{{}, {}}; }, false},
    {"Identical", [] { return FilePair{TextBytes(120'000, 10), TextBytes(120'000, 10)}; }},
    {"OneByteFiles", [] { return FilePair{Bytes{'a'}, Bytes{'b'}}; }},
};

class PatchInteropTest : public testing::TestWithParam<PairCase> {
 protected:
  void SetUp() override {
    // The reference tools are part of the test setup (scripts/setup installs them): their
    // absence is a failure, never a skip.
    ASSERT_TRUE(OnPath("bsdiff")) << "bsdiff is not on PATH: run scripts/setup (Debian package bsdiff)";
    ASSERT_TRUE(OnPath("bspatch")) << "bspatch is not on PATH: run scripts/setup (Debian package bsdiff)";
    pair_ = GetParam().make();
    WriteFile(dir_ / "old", pair_.oldData);
    WriteFile(dir_ / "new", pair_.newData);
  }

  Bytes ApplyOurs(const Bytes& patch) {
    std::uint8_t* out = nullptr;
    std::size_t length = 0;
    PatchFailure failure = PatchFailure::NONE;
    const bool ok = ApplyBinaryPatch(pair_.oldData.data(), pair_.oldData.size(), patch.data(), patch.size(), &out,
                                     &length, &failure);
    EXPECT_TRUE(ok) << DescribePatchFailure(failure);
    if (!ok) return {};
    Bytes result(out, out + length);
    ReleaseBlock(out);
    return result;
  }

  // Runs bsdiff into ref.patch and returns that patch. Where bsdiff cannot diff the pair, checks
  // that it says so, and returns nothing: such pairs are covered by the other direction only.
  bool ReferenceDiff(Bytes* patch) {
    const RunResult run = RunProgram({"bsdiff", Path("old"), Path("new"), Path("ref.patch")}, dir_.Path());
    if (!GetParam().referenceDiffs) {
      EXPECT_NE(run.exitCode, 0) << "bsdiff now handles empty files: drop referenceDiffs = false";
      return false;
    }
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    *patch = ReadFile(dir_ / "ref.patch");
    return run.exitCode == 0;
  }

  Bytes BuildOurs() {
    MemoryPatchSink sink;
    std::string error;
    EXPECT_TRUE(BuildBinaryPatch(pair_.oldData.data(), pair_.oldData.size(), pair_.newData.data(),
                                 pair_.newData.size(), sink, &error))
        << error;
    return sink.Bytes();
  }

  std::string Path(const char* name) const { return (dir_ / name).string(); }

  TempDir dir_;
  FilePair pair_;
};

TEST_P(PatchInteropTest, ReferencePatchAppliesWithApplyBinaryPatch) {
  Bytes reference;
  if (!ReferenceDiff(&reference)) return;
  const Bytes result = ApplyOurs(reference);
  EXPECT_TRUE(result == pair_.newData) << "result differs from the new file";
}

TEST_P(PatchInteropTest, OurPatchAppliesWithReferenceBspatch) {
  const Bytes patch = BuildOurs();
  WriteFile(dir_ / "ours.patch", patch);
  const RunResult run = RunProgram({"bspatch", Path("old"), Path("out"), Path("ours.patch")}, dir_.Path());
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(ReadFile(dir_ / "out") == pair_.newData) << "bspatch result differs from the new file";
  EXPECT_TRUE(ApplyOurs(patch) == pair_.newData) << "our own result differs from the new file";
}

// Same matching algorithm, same compression: the patches should be as small as the reference's.
TEST_P(PatchInteropTest, OurPatchIsNoLargerThanReferenceWithinTwoPercent) {
  const Bytes patch = BuildOurs();
  Bytes reference;
  if (!ReferenceDiff(&reference)) return;
  EXPECT_LE(static_cast<double>(patch.size()), static_cast<double>(reference.size()) * 1.02 + 8)
      << "reference size " << reference.size();
}

INSTANTIATE_TEST_SUITE_P(Pairs, PatchInteropTest, testing::ValuesIn(kPairs),
                         [](const testing::TestParamInfo<PairCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qv
