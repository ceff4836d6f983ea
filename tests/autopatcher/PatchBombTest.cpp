// The 3 KB patch bomb (PatchBomb.h) against every reader of patches: the applier with a
// limit, the client (which holds a patch to the length the server listed for its file) and
// patchtool (--max-size). Each refuses it from the header, before anything is decompressed;
// the peak resident size may not rise by 64 MiB, where trusting the header costs gigabytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "AutopatcherTestSupport.h"
#include "PatchBomb.h"
#include "patch/PatchFiles.h"
#include "patch/ApplyBinaryPatch.h"
#include "patch/PatchFormat.h"
#include "support/PeakMemory.h"

namespace qv {
namespace {

using patchtest::BOMB_NEW_LENGTH;
using patchtest::Bytes;
using patchtest::PatchBomb;

constexpr long MEMORY_BOUND_KIB = 64 * test::KIB_PER_MIB;  // what refusing a bomb may cost at most
constexpr auto PROMPTLY = std::chrono::seconds(1);         // ... and how long

// A growth of -1 means the peak could not be measured here.
void ExpectWithinMemoryBound(long growthKiB) {
  if (growthKiB < 0) return;
  EXPECT_LT(growthKiB, MEMORY_BOUND_KIB);
}

// The bound means something only if the measurement sees memory being used.
TEST(PatchBombTest, PeakMeasurementSeesMemoryInUse) {
  constexpr std::size_t TOUCHED = 96u << 20;
  const long growth = test::PeakGrowthKiB([] {
    std::vector<char> block(TOUCHED, 1);
    volatile char sink = block[TOUCHED / 2];
    (void)sink;
  });
  if (growth < 0) GTEST_SKIP() << "the peak resident size cannot be reset here";
  EXPECT_GE(growth, static_cast<long>(TOUCHED >> 10) - test::KIB_PER_MIB);
}

TEST(PatchBombTest, FixtureIsSmallAndReallyExpands) {
  const Bytes& bomb = PatchBomb();
  EXPECT_LT(bomb.size(), patchtest::BOMB_MAX_BYTES);
  std::size_t announced = 0;
  ASSERT_TRUE(ReadPatchNewLength(bomb.data(), bomb.size(), &announced));
  EXPECT_EQ(announced, static_cast<std::size_t>(BOMB_NEW_LENGTH));
  // The extra block is BOMB_STREAMS equal streams, each expanding to BOMB_STREAM_ZEROS bytes.
  const std::size_t extraStart = PATCH_HEADER_SIZE + static_cast<std::size_t>(ReadPatchNumber(bomb.data() + 8)) +
                                 static_cast<std::size_t>(ReadPatchNumber(bomb.data() + 16));
  const std::size_t streamLength = (bomb.size() - extraStart) / patchtest::BOMB_STREAMS;
  ASSERT_EQ((bomb.size() - extraStart) % patchtest::BOMB_STREAMS, 0u);
  const Bytes firstStream(bomb.begin() + static_cast<std::ptrdiff_t>(extraStart),
                          bomb.begin() + static_cast<std::ptrdiff_t>(extraStart + streamLength));
  EXPECT_EQ(patchtest::Bzip2StreamOutputLength(firstStream), patchtest::BOMB_STREAM_ZEROS);
  EXPECT_GE(patchtest::BOMB_STREAMS * patchtest::BOMB_STREAM_ZEROS, static_cast<std::uint64_t>(BOMB_NEW_LENGTH));
}

TEST(PatchBombTest, ApplierRefusesItFromTheHeaderBeforeAnything) {
  const Bytes& bomb = PatchBomb();
  const Bytes old = patchtest::TextBytes(1000, 81);
  std::uint8_t* result = nullptr;
  std::size_t resultLength = 0;
  PatchFailure failure = PatchFailure::NONE;
  bool applied = true;
  const auto start = std::chrono::steady_clock::now();
  const long growth = test::PeakGrowthKiB([&] {
    applied = ApplyBinaryPatch(old.data(), old.size(), bomb.data(), bomb.size(), &result, &resultLength, &failure,
                               static_cast<std::size_t>(BOMB_NEW_LENGTH) - 1);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, PROMPTLY);
  EXPECT_FALSE(applied);
  EXPECT_EQ(failure, PatchFailure::NEW_LENGTH_OVER_LIMIT);
  EXPECT_EQ(result, nullptr);
  ExpectWithinMemoryBound(growth);
  std::printf("applier refusing the bomb: peak resident growth %ld KiB\n", growth);
}

// The server lists game.pak with its real length; the bomb arrives as its patch. The client
// refuses it before reading the old file or decompressing a byte, and asks for the file whole.
class PatchBombThreadedTest : public aptest::AutopatcherFixture {};

TEST_F(PatchBombThreadedTest, ClientRefusesTheBombAndFetchesTheFileWhole) {
  const Bytes& bomb = PatchBomb();
  const Bytes oldContent = patchtest::TextBytes(5000, 82);
  const Bytes newContent = patchtest::ScatterEdits(oldContent, 5, 83);
  WriteAppFile("game.pak", oldContent);
  ASSERT_TRUE(Begin());
  peer->Deliver(aptest::ServerListMessage({{"game.pak", newContent}}, "r2"), server);
  ASSERT_EQ(FetchRequests().size(), 1u);

  Bytes entry = aptest::ChecksumBytes(aptest::ChecksumOf(newContent));
  entry.insert(entry.end(), bomb.begin(), bomb.end());
  bool refetched = false;
  const auto start = std::chrono::steady_clock::now();
  const long growth = test::PeakGrowthKiB([&] {
    SendSet(FetchRequests()[0].setId, {{PC_HASH_WITH_PATCH, "game.pak", entry}});
    refetched = DriveUntil([&] { return FetchRequests().size() == 2; });
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, PROMPTLY);
  ASSERT_TRUE(refetched);
  const auto calls = user.CallsFor("game.pak");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]->context, PC_PATCH_FAILED);
  EXPECT_EQ(aptest::ReadFile(AppPath("game.pak")), oldContent);
  ExpectWithinMemoryBound(growth);
  std::printf("client refusing the bomb: peak resident growth %ld KiB\n", growth);

  // The whole file then completes the update.
  SendSet(FetchRequests()[1].setId, {{PC_WHOLE_FILE, "game.pak", newContent}});
  ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_PATCH_DONE); }));
  EXPECT_EQ(aptest::ReadFile(AppPath("game.pak")), newContent);
}

// patchtool: --max-size below the announced length refuses the bomb from its header, in the
// program and in the function it runs.
TEST(PatchBombTest, PatchtoolRefusesItWithMaxSize) {
  patchtest::TempDir dir;
  patchtest::WriteFile(dir / "old", patchtest::TextBytes(1000, 84));
  patchtest::WriteFile(dir / "bomb", PatchBomb());
  const std::string old = (dir / "old").string();
  const std::string out = (dir / "out").string();
  const std::string bomb = (dir / "bomb").string();

  std::string error;
  bool applied = true;
  const long growth =
      test::PeakGrowthKiB([&] { applied = ApplyPatchFile(old, out, bomb, &error, std::uint64_t{1} << 20); });
  EXPECT_FALSE(applied);
  EXPECT_EQ(error, "'" + bomb + "': cannot apply: new length of 2147483647 bytes exceeds the limit of 1048576");
  ExpectWithinMemoryBound(growth);
  std::printf("ApplyPatchFile refusing the bomb: peak resident growth %ld KiB\n", growth);

  // The program's own peak is at most its ru_maxrss, which also counts what this process
  // had resident when it spawned the program.
  test::ResetPeakResident();
  const long spawnerKiB = test::ResidentKiB();
  const test::RunResult run = test::RunProgram({QV_PATCHTOOL_PATH, "apply", old, out, bomb, "--max-size", "1M"},
                                               dir.Path());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errors.find("exceeds the limit of 1048576"), std::string::npos) << run.errors;
  EXPECT_LT(run.seconds, 1.0);
  EXPECT_LT(run.maxResidentKiB, std::max(spawnerKiB, 0L) + MEMORY_BOUND_KIB);
  EXPECT_FALSE(std::filesystem::exists(out));
  std::printf("patchtool refusing the bomb: ru_maxrss %ld KiB (spawner resident %ld KiB), %.3f s\n",
              run.maxResidentKiB, spawnerKiB, run.seconds);
}

}  // namespace
}  // namespace qv
