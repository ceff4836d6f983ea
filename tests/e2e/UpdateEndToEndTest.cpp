// The real updater against the real update-server over loopback, each in a temporary
// folder, with stores made by the real update-publish.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/E2eSupport.h"

namespace qv::e2e {
namespace {

constexpr const char* STARTED_MARK = "game/Release/started.mark";  // what the stand-in game writes

class EndToEnd : public TwoReleases {
 protected:
  void SetUp() override {
    MakeReleases(7, 24, 40000);
    ASSERT_NO_FATAL_FAILURE(PublishBoth());
    fs::create_directories(player());
  }

  // Runs the updater in the player's folder against port; waits for its end.
  std::string RunUpdater(std::uint16_t port, int* exitCode = nullptr,
                         std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    Process::Options options;
    options.workingDirectory = player();
    options.environment.push_back("QUORVANE_UPDATE_SERVER=127.0.0.1:" + std::to_string(port));
    // The counter gives each run in a test a folder of its own, so a later run does not mix with
    // the output of an earlier one.
    Process updater({Programs{}.updater}, root() / ("updater" + std::to_string(++runs)), options);
    EXPECT_TRUE(updater.Wait(limit)) << "the updater did not finish";
    if (exitCode != nullptr) *exitCode = updater.ExitCode();
    return updater.Output();
  }
  // The player's files, without what the game and the update leave beside the release.
  std::map<std::string, std::string> PlayerFiles() {
    // The mark is taken out whether or not it is there yet, because the game writes it at its own
    // pace. Other extra files stay in the map and make a comparison with a release fail.
    std::map<std::string, std::string> files = ReadTree(player());
    files.erase(STARTED_MARK);
    return files;
  }
  // The game is a process of its own and may still be starting when the updater has ended, so this
  // looks up to 200 times, 10 ms apart, about two seconds in all.
  bool GameStarted() {
    for (int i = 0; i < 200 && !fs::exists(player() / STARTED_MARK); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(player() / STARTED_MARK);
  }

  int runs = 0;
};

// A last line without a line break is kept, and a final line break adds no empty line: "a\nb" and
// "a\nb\n" both give two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Searching backwards from position 0 can match only at the very start, so a prefix found in the
// middle of a line does not count.
std::size_t CountLinesStarting(const std::string& text, const std::string& prefix) {
  std::size_t count = 0;
  for (const std::string& line : Lines(text)) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

TEST_F(EndToEnd, FreshInstallIntoAnEmptyGameFolder) {
  fs::create_directories(player() / "game");
  ServerProcess server(store(), root() / "server");
  ASSERT_NE(server.port(), 0) << server.Log();
  // Starts at a value that cannot pass for success, should the run never set it.
  int exitCode = -1;
  const std::string output = RunUpdater(server.port(), &exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(output.find("Patch done |D"), std::string::npos) << output;
  EXPECT_TRUE(GameStarted()) << "a freshly installed game program is made runnable";
  EXPECT_EQ(PlayerFiles(), releaseB);
}

TEST_F(EndToEnd, AlreadyCurrentPrintsOnlyTheDoneLine) {
  WriteTree(player(), releaseB);
  ServerProcess server(store(), root() / "server");
  const std::string output = RunUpdater(server.port());
  // The whole output is compared, so a single download or patch line would fail the test.
  EXPECT_EQ(output,
            "Quorvane Updater starting...started\nConnecting...\n"
            "Connection Request Accepted: Patching process starting.\nPatch done |D\n");
  EXPECT_TRUE(GameStarted());
}

TEST_F(EndToEnd, DeltaUpdateByPatchesWithRemovals) {
  WriteTree(player(), releaseA);
  WriteFile(player() / "game/data/keep-mine.txt", "a file of the player's that no release knows\n");
  ServerProcess server(store(), root() / "server");
  const std::string output = RunUpdater(server.port());
  EXPECT_GE(CountLinesStarting(output, "Patched: "), 7u) << output;
  EXPECT_EQ(CountLinesStarting(output, "Patch checksum failure: "), 0u);
  // The player's own file is in neither release, so the removals must leave it alone; the expected
  // folder is release B plus that file.
  std::map<std::string, std::string> expected = releaseB;
  expected["game/data/keep-mine.txt"] = "a file of the player's that no release knows\n";
  EXPECT_EQ(PlayerFiles(), expected) << "changed files patched, the dropped one removed, the player's own kept";
  EXPECT_NE(server.Log().find("patches"), std::string::npos);
}

// The server paces with the fast pacing unless told otherwise; the written pace serves the
// same update (the updater cannot tell them apart), and any other value is refused.
TEST_F(EndToEnd, TheWrittenPaceServesTheSameUpdateAndAnUnknownPacingIsRefused) {
  WriteTree(player(), releaseA);
  {
    ServerProcess server(store(), root() / "server", {"--pacing", "written"});
    ASSERT_NE(server.port(), 0) << server.Log();
    const std::string output = RunUpdater(server.port());
    EXPECT_NE(output.find("Patch done |D"), std::string::npos) << output;
    EXPECT_EQ(PlayerFiles(), releaseB);
  }
  std::string errors;
  EXPECT_EQ(RunToEnd({Programs{}.server, "--store", store().string(), "--pacing", "slow"}, root() / "bad-pacing",
                     nullptr, &errors),
            2);
  EXPECT_NE(errors.find("update-server: --pacing needs fast or written"), std::string::npos) << errors;
}

TEST_F(EndToEnd, CorruptedLocalFileIsFetchedWhole) {
  WriteTree(player(), releaseA);
  std::string victim;  // a file that changed between the releases
  for (const auto& [name, content] : releaseA) {
    // The file must be in both releases with different content, so that the store has a patch for
    // it. The game program is passed over, and with several matches the last in name order is
    // taken.
    if (releaseB.count(name) != 0 && releaseB[name] != content && name.find("tovel") == std::string::npos) victim = name;
  }
  ASSERT_FALSE(victim.empty());
  std::string corrupted = releaseA[victim];
  // XOR with a mask that is not zero always changes the byte, while the length stays the same. The
  // file now matches no published version, so no patch fits it.
  corrupted[10] ^= 0x55;
  WriteFile(player() / victim, corrupted);
  ServerProcess server(store(), root() / "server");
  const std::string output = RunUpdater(server.port());
  EXPECT_EQ(PlayerFiles(), releaseB);
  for (const std::string& line : Lines(output))
    EXPECT_EQ(line.find("Patched: ") == 0 && line.find(victim) != std::string::npos, false) << line;
}

TEST_F(EndToEnd, PatchThatFailsItsChecksumIsFetchedAgainWhole) {
  WriteTree(player(), releaseA);
  // Tamper with every cached patch: each now makes something else than the release's file.
  const fs::path patches = store() / "tovel.exe" / "r00000002" / "patches";
  // This happens before the server starts, so the server only ever sees the altered patches.
  for (const auto& entry : fs::directory_iterator(patches)) {
    const std::string name = entry.path().filename().string();
    // A valid patch from the old version to other bytes, built by the project's own tool.
    fs::path scratchOld = root() / "old.bin";
    fs::path scratchNew = root() / "other.bin";
    // The cache key starts with the old version's checksum; find that version by trying each.
    bool replaced = false;
    for (const auto& [path, content] : releaseA) {
      (void)path;
      WriteFile(scratchOld, content);
      std::string sum;
      RunToEnd({QV_CONTENTSUM_PATH, scratchOld.string()}, root() / "sum", &sum);
      // The first eight characters of the patch's name are compared with the start of the checksum
      // tool's output for this old content.
      if (sum.rfind(name.substr(0, 8), 0) != 0) continue;
      // As long as the release's file (the client checks the length first), but other bytes.
      std::string other(releaseB.at(path).size(), 'Q');
      WriteFile(scratchNew, other);
      // The tool writes over the cached patch under its own name, so the server hands it out as if
      // it were the one it built.
      ASSERT_EQ(RunToEnd({QV_PATCHTOOL_PATH, "diff", scratchOld.string(), scratchNew.string(), entry.path().string()},
                         root() / "diff"),
                0);
      replaced = true;
      break;
    }
    // An untouched patch would still work and could hide that the fallback was never tried, so
    // each one must have been replaced.
    EXPECT_TRUE(replaced) << name;
  }
  ServerProcess server(store(), root() / "server");
  const std::string output = RunUpdater(server.port());
  // The failed patch must be reported and the release still reached, which leaves a whole download
  // as the way there.
  EXPECT_GE(CountLinesStarting(output, "Patch checksum failure: "), 1u) << output;
  EXPECT_EQ(PlayerFiles(), releaseB);
  EXPECT_NE(output.find("Patch done |D"), std::string::npos);
}

// A file that cannot be replaced (here: immutable, as a file in use elsewhere can be) is
// written beside it as ".patched.tmp" for the restart script; the updater then waits, and
// the server's idle close ends the pass through the prompt.
TEST_F(EndToEnd, FileThatCannotBeReplacedWaitsForARestartAndTheIdleCloseEndsThePass) {
  WriteTree(player(), releaseA);
  std::string stuck;
  for (const auto& [name, content] : releaseA) {
    if (releaseB.count(name) != 0 && releaseB[name] != content && name.find("tovel") == std::string::npos) stuck = name;
  }
  // The object has a name so that it lives until the end of the test, past the updater's run and
  // the checks on the file.
  ImmutableFile immutable(player() / stuck);
  if (!immutable.Engaged()) GTEST_SKIP() << "immutable files need root on a file system that has them";
  // The updater does not end by itself here. The two seconds of idle time let the server close
  // well within the 60 seconds that the run is given.
  ServerProcess server(store(), root() / "server", {"--idle-timeout", "2"});
  int exitCode = -1;
  const std::string output = RunUpdater(server.port(), &exitCode, std::chrono::seconds(60));
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(CountLinesStarting(output, "Copy pending restart: "), 1u) << output;
  EXPECT_NE(output.find("We have been disconnected.\nPlease try running the Updater again."), std::string::npos)
      << output;
  // Both versions must exist side by side: the new bytes in the temporary file and the old ones
  // under the real name.
  EXPECT_EQ(ReadFile(player() / (stuck + ".patched.tmp")), releaseB[stuck]);
  EXPECT_EQ(ReadFile(player() / stuck), releaseA[stuck]) << "the file in use is left as it was";
  EXPECT_NE(server.Log().find("idle for 2 s: closing"), std::string::npos) << server.Log();
  EXPECT_TRUE(GameStarted());
}

// A folder where a file of the release belongs cannot be replaced by it: the update ends
// with an error naming the file, and the prompt.
TEST_F(EndToEnd, FolderInPlaceOfAFileEndsWithAnErrorAndThePrompt) {
  WriteTree(player(), releaseA);
  // The folder takes the very path where the new file has to go, so this one write fails while the
  // rest of the update can go on.
  fs::create_directories(player() / "game/data/added.txt");  // a file the new release adds
  ServerProcess server(store(), root() / "server");
  const std::string output = RunUpdater(server.port());
  EXPECT_EQ(CountLinesStarting(output, "Write Failure: "), 1u) << output;
  EXPECT_NE(output.find("Autopatcher Error:\n1 file could not be written; the first: game/data/added.txt\n"
                        "Please try running the Updater again."),
            std::string::npos)
      << output;
  EXPECT_TRUE(GameStarted());
}

TEST_F(EndToEnd, ServerNotRunningFailsToThePromptAndStillStartsTheGame) {
  WriteTree(player(), releaseA);
  int exitCode = -1;
  const std::string output = RunUpdater(9, &exitCode);  // nothing listens on UDP 9 here
  // The text ends at the prompt without a line break. The updater must get past that prompt
  // without a key press, exit with 0 and start the game.
  EXPECT_EQ(output,
            "Quorvane Updater starting...started\nConnecting...\nConnection Attempt Failed.\n"
            "Please try running the Updater again.\nPress any key to continue running Quorvane");
  EXPECT_EQ(exitCode, 0);
  EXPECT_TRUE(GameStarted());
  EXPECT_EQ(PlayerFiles(), releaseA);
}

// The game program is looked up beneath the folder as every written file is: a link
// planted in its place is neither made executable nor started.
TEST_F(EndToEnd, AGameProgramThatIsALinkIsNeitherChangedNorStarted) {
  WriteTree(player(), releaseA);
  const fs::path outside = root() / "outside" / "elsewhere.sh";
  WriteFile(outside, "#!/bin/sh\ntouch \"" + (root() / "outside" / "ran").string() + "\"\n", fs::perms(0644));
  fs::remove(player() / "game/Release/tovel.exe");
  fs::create_symlink(outside, player() / "game/Release/tovel.exe");
  int exitCode = -1;
  const std::string output = RunUpdater(9, &exitCode);  // no server: straight to the prompt and the start
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(output.find("Press any key to continue running Quorvane"), std::string::npos) << output;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(root() / "outside" / "ran"));
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_NE(ReadFile(root() / ("updater" + std::to_string(runs) + ".err")).find("Could not start game/Release/tovel.exe"),
            std::string::npos);
}

TEST_F(EndToEnd, ConsoleOutputOfASmallUpdateLineByLine) {
  // A store of its own with two tiny releases, so that the names, sizes and order in the output
  // can be worked out by hand.
  ScratchFolder small;
  const std::string big(3000, 'x');
  // This game script does nothing and leaves no mark, so the test does not ask whether the game
  // started.
  std::map<std::string, std::string> before{{"game/Release/tovel.exe", "#!/bin/sh\n"}, {"game/zz.dat", big}};
  std::map<std::string, std::string> after = before;
  after["game/a.txt"] = "new\n";
  after["game/b.txt"] = "also new\n";
  // One character is exchanged at position 1500: 1500 + 1 + 1499 gives 3000 again, the size
  // expected in the "Patched" line.
  after["game/zz.dat"] = big.substr(0, 1500) + "y" + big.substr(1501);
  WriteTree(small.path() / "before", before);
  WriteTree(small.path() / "after", after);
  const fs::path smallStore = small.path() / "store";
  ASSERT_EQ(Publish(smallStore, small.path() / "before", "before", small.path() / "p1"), 0);
  ASSERT_EQ(Publish(smallStore, small.path() / "after", "after", small.path() / "p2"), 0);
  // Only zz.dat changed between the two releases, so one patch is expected. The zero is caught
  // below if the folder turns out empty.
  std::uint64_t patchLength = 0;
  for (const auto& entry : fs::directory_iterator(smallStore / "tovel.exe" / "r00000002" / "patches"))
    patchLength = fs::file_size(entry.path());
  ASSERT_GT(patchLength, 0u);
  WriteTree(player(), before);
  ServerProcess server(smallStore, root() / "server");
  const std::string output = RunUpdater(server.port());
  // The transfer counts four bytes more for the entry than the patch file holds. A patch of 50
  // bytes would show as 54, and the total as 4 + 9 + 54 = 67.
  const std::string sent = std::to_string(patchLength + 4);
  const std::string total = std::to_string(4 + 9 + patchLength + 4);  // a.txt, b.txt, the patch entry
  // The files come in name order, so the two new ones are downloads 1 and 2 and the patch is the
  // third.
  const std::vector<std::string> expected{
      "Quorvane Updater starting...started",
      "Connecting...",
      "Connection Request Accepted: Patching process starting.",
      "Downloading 1/3:done.",
      "Downloading 2/3:done.",
      "Downloaded Patch: 0. (100%) 3/3 game/zz.dat " + sent + "b->" + sent + "b / " + total + "b->" + total + "b",
      "Patched: 0. (100%) 3/3 game/zz.dat " + sent + "b->3000b / " + total + "b->" + total + "b",
      "Patch done |D",
  };
  EXPECT_EQ(Lines(output), expected);
  EXPECT_EQ(PlayerFiles(), after);
}

TEST_F(EndToEnd, ServerKilledMidTransferAndRestartedThePassRetries) {
  // A release large enough to be caught in flight.
  std::map<std::string, std::string> large = releaseB;
  std::mt19937 random(99);
  std::string blob(48u << 20, '\0');
  for (char& c : blob) c = static_cast<char>(random());
  large["game/data/huge.pak"] = blob;
  WriteTree(root() / "releaseC", large);
  ASSERT_EQ(Publish(store(), root() / "releaseC", "C", root() / "publishC"), 0);
  WriteTree(player(), releaseA);

  auto server = std::make_unique<ServerProcess>(store(), root() / "server1");
  const std::uint16_t port = server->port();
  ASSERT_NE(port, 0);
  Process::Options options;
  options.workingDirectory = player();
  options.environment.push_back("QUORVANE_UPDATE_SERVER=127.0.0.1:" + std::to_string(port));
  Process updater({Programs{}.updater}, root() / "updater", options);
  // Kill the server once the large file has begun to arrive.
  for (int i = 0; i < 3000 && updater.Output().find(":..") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(updater.Output().find(":.."), std::string::npos) << "the large file never began to arrive";
  server->process().Signal(SIGKILL);
  server->process().Wait(std::chrono::seconds(5));
  server = std::make_unique<ServerProcess>(store(), root() / "server2", std::vector<std::string>{}, port);
  ASSERT_EQ(server->port(), port);
  ASSERT_TRUE(updater.Wait(std::chrono::seconds(90))) << updater.Output();
  const std::string output = updater.Output();
  EXPECT_NE(output.find("Connection lost."), std::string::npos) << output;
  EXPECT_EQ(CountLinesStarting(output, "Connecting..."), 2u) << "one more pass after the loss\n" << output;
  EXPECT_NE(output.find("Patch done |D"), std::string::npos) << output;
  EXPECT_EQ(PlayerFiles(), large);
}

}  // namespace
}  // namespace qv::e2e
