// Signed releases end to end: the real update-publish signs, the real update-server serves
// the manifest, and the real updater, with the publisher's key pinned beside it, installs
// only what that manifest describes. The same stores with no pinned key behave as the
// protocol alone says.
#include <gtest/gtest.h>

#include "e2e/E2eSupport.h"

namespace qv::e2e {
namespace {

constexpr const char* STATE_FILE = "game/.quorvane-release";
constexpr const char* STARTED_MARK = "game/Release/started.mark";
constexpr const char* GAME = "game/Release/tovel.exe";
constexpr const char* REFUSED = "Update refused: ";

class SignedRelease : public TwoReleases {
 protected:
  void SetUp() override {
    MakeReleases(11, 24, 40000);
    ASSERT_EQ(RunToEnd({Programs{}.publish, "--generate-key", (root() / "keys").string()}, root() / "keygen"), 0);
    ASSERT_EQ(RunToEnd({Programs{}.publish, "--generate-key", (root() / "other").string()}, root() / "keygen2"), 0);
    // The updater as a game ships it: the program with the publisher's key beside it.
    fs::create_directories(root() / "pinned");
    fs::copy_file(Programs{}.updater, pinnedUpdater());
    fs::copy_file(root() / "keys" / "publisher.pub", root() / "pinned" / "publisher.pub");
    fs::create_directories(player());
  }
  fs::path pinnedUpdater() const { return root() / "pinned" / "updater"; }
  fs::path key() const { return root() / "keys" / "publisher.key"; }
  fs::path otherKey() const { return root() / "other" / "publisher.key"; }
  static fs::path Release(const fs::path& store, int number) {
    return store / "tovel.exe" / ("r0000000" + std::to_string(number));
  }

  // Publishes tree as the next release of tovel.exe in store, signed with keyFile (empty: unsigned).
  void Publish(const fs::path& store, const fs::path& tree, const std::string& name, const fs::path& keyFile) {
    std::vector<std::string> command{Programs{}.publish, "--quiet", "--name", name};
    if (!keyFile.empty()) {
      command.push_back("--sign-key");
      command.push_back(keyFile.string());
    }
    command.insert(command.end(), {store.string(), "tovel.exe", tree.string()});
    std::string errors;
    ASSERT_EQ(RunToEnd(command, root() / ("publish" + std::to_string(++runs)), nullptr, &errors), 0) << errors;
  }
  // A store holding release A then release B, both signed with key unless told otherwise.
  fs::path StoreAB(const std::string& label, const fs::path& keyA, const fs::path& keyB) {
    const fs::path store = root() / ("store-" + label);
    Publish(store, root() / "releaseA", "A", keyA);
    Publish(store, root() / "releaseB", "B", keyB);
    return store;
  }

  // Runs an updater (pinned: the copy with the key beside it) in the player's folder.
  std::string RunUpdater(std::uint16_t port, bool pinned) {
    Process::Options options;
    options.workingDirectory = player();
    options.environment.push_back("QUORVANE_UPDATE_SERVER=127.0.0.1:" + std::to_string(port));
    const std::string program = pinned ? pinnedUpdater().string() : Programs{}.updater;
    Process updater({program}, root() / ("updater" + std::to_string(++runs)), options);
    EXPECT_TRUE(updater.Wait(std::chrono::seconds(120))) << "the updater did not finish";
    EXPECT_EQ(updater.ExitCode(), 0);
    return updater.Output();
  }
  std::string UpdateFrom(const fs::path& store, bool pinned) {
    ServerProcess server(store, root() / ("server" + std::to_string(++runs)));
    EXPECT_NE(server.port(), 0) << server.Log();
    return RunUpdater(server.port(), pinned);
  }
  // The player's game files, without the state file and the started game's mark.
  std::map<std::string, std::string> GameFiles() {
    std::map<std::string, std::string> files = ReadTree(player());
    files.erase(STATE_FILE);
    files.erase(STARTED_MARK);
    return files;
  }
  std::string StateFile() { return fs::exists(player() / STATE_FILE) ? ReadFile(player() / STATE_FILE) : "<none>"; }

  int runs = 0;
};

std::size_t CountRefusals(const std::string& output) {
  std::size_t count = 0;
  for (std::size_t at = output.find(REFUSED); at != std::string::npos; at = output.find(REFUSED, at + 1)) ++count;
  return count;
}

TEST_F(SignedRelease, SignedUpdateInstallsAndRecordsItsReleaseNumber) {
  const fs::path store = StoreAB("signed", key(), key());
  WriteTree(player(), releaseA);
  const std::string output = UpdateFrom(store, true);
  EXPECT_NE(output.find("Patch done |D"), std::string::npos) << output;
  EXPECT_NE(output.find("Patched: "), std::string::npos) << "patched files are checked too: " << output;
  EXPECT_EQ(CountRefusals(output), 0u) << output;
  EXPECT_EQ(GameFiles(), releaseB);
  EXPECT_EQ(StateFile(), "quorvane-release 1\n2\n");
  // Run again on a current folder: the same release is no rollback.
  const std::string again = UpdateFrom(store, true);
  EXPECT_NE(again.find("Patch done |D"), std::string::npos) << again;
  EXPECT_EQ(StateFile(), "quorvane-release 1\n2\n");
}

TEST_F(SignedRelease, StoreFileAlteredAfterSigningIsRefusedAndTheOldFileKept) {
  const fs::path store = StoreAB("altered", key(), key());
  // The game program changed between the releases and is small, so it travels whole; the
  // altered copy keeps its length, so the server's list still matches the manifest.
  const fs::path served = Release(store, 2) / "files" / GAME;
  std::string content = ReadFile(served);
  content[content.size() / 2] ^= 0x20;
  fs::permissions(served, fs::perms::owner_write, fs::perm_options::add);
  WriteFile(served, content, fs::perms(0755));
  WriteTree(player(), releaseA);
  const std::string output = UpdateFrom(store, true);
  EXPECT_NE(output.find(std::string(REFUSED) + GAME + " does not match the signed release manifest (fetched twice)"),
            std::string::npos)
      << output;
  EXPECT_EQ(CountRefusals(output), 1u) << output;
  EXPECT_EQ(output.find("Patch done"), std::string::npos) << output;
  EXPECT_NE(output.find("Please try running the Updater again."), std::string::npos) << "the usual prompt";
  EXPECT_EQ(ReadFile(player() / GAME), releaseA[GAME]) << "the old game program is untouched";
  EXPECT_EQ(StateFile(), "<none>");
}

TEST_F(SignedRelease, OlderSignedReleaseServedAgainIsRefused) {
  const fs::path store = StoreAB("current", key(), key());
  WriteTree(player(), releaseA);
  UpdateFrom(store, true);
  ASSERT_EQ(StateFile(), "quorvane-release 1\n2\n");
  // Another server still offers only the old release (number 1), properly signed.
  const fs::path old = root() / "store-old";
  Publish(old, root() / "releaseA", "A", key());
  const std::string output = UpdateFrom(old, true);
  EXPECT_NE(output.find(std::string(REFUSED) + "the server offers release 1, older than release 2 installed here"),
            std::string::npos)
      << output;
  EXPECT_EQ(GameFiles(), releaseB) << "nothing was rolled back";
  EXPECT_EQ(StateFile(), "quorvane-release 1\n2\n");
}

// Stores whose manifest does not vouch for what the server serves.
struct BadStore {
  const char* what;
  void (*spoil)(const fs::path& release2, const fs::path& release1);  // changes the store
  const char* refusal;                                                // what the refusal says
};

const BadStore BAD_STORES[] = {
    {"unsigned release", nullptr, "the release is not signed"},
    {"signed by another key", nullptr, "the release manifest is not signed by the pinned publisher key"},
    {"truncated manifest",
     [](const fs::path& release2, const fs::path&) {
       const std::string bytes = ReadFile(release2 / "release.manifest");
       WriteFile(release2 / "release.manifest", bytes.substr(0, bytes.size() / 2));
     },
     "the release manifest is damaged (it is cut short)"},
    {"garbled manifest",
     [](const fs::path& release2, const fs::path&) {
       std::string bytes = ReadFile(release2 / "release.manifest");
       bytes[bytes.size() / 2] ^= 0x01;  // inside a file record: the signature no longer fits
       WriteFile(release2 / "release.manifest", bytes);
     },
     "the release manifest is not signed by the pinned publisher key"},
    {"garbled manifest head",
     [](const fs::path& release2, const fs::path&) {
       std::string bytes = ReadFile(release2 / "release.manifest");
       bytes[0] = 'X';
       WriteFile(release2 / "release.manifest", bytes);
     },
     "the release manifest is damaged (it is not a release manifest)"},
    {"no manifest at all", [](const fs::path& release2, const fs::path&) { fs::remove(release2 / "release.manifest"); },
     "the server sent no signed release manifest"},
    {"release 2's manifest over release 1's file list",
     [](const fs::path& release2, const fs::path& release1) {
       fs::copy_file(release1 / "files.list", release2 / "files.list", fs::copy_options::overwrite_existing);
     },
     "the server's file list does not match the signed release manifest"},
    {"release 1's manifest over release 2's files",
     [](const fs::path& release2, const fs::path& release1) {
       fs::copy_file(release1 / "release.manifest", release2 / "release.manifest", fs::copy_options::overwrite_existing);
     },
     "a file of the signed release"},  // release 2 drops a file of release 1: its removal is refused
};


TEST_F(SignedRelease, ManifestsThatDoNotVouchForTheServedReleaseAreRefused) {
  for (std::size_t i = 0; i < std::size(BAD_STORES); ++i) {
    const BadStore& bad = BAD_STORES[i];
    SCOPED_TRACE(bad.what);
    const std::string label = "bad" + std::to_string(i);
    const bool unsignedB = i == 0;
    const bool otherB = i == 1;
    const fs::path store = StoreAB(label, key(), unsignedB ? fs::path() : otherB ? otherKey() : key());
    if (bad.spoil != nullptr) bad.spoil(Release(store, 2), Release(store, 1));
    fs::remove_all(player());
    WriteTree(player(), releaseA);
    const std::string output = UpdateFrom(store, true);
    EXPECT_NE(output.find(REFUSED), std::string::npos) << output;
    EXPECT_NE(output.find(bad.refusal), std::string::npos) << output;
    EXPECT_EQ(CountRefusals(output), 1u) << output;
    EXPECT_EQ(output.find("Downloading"), std::string::npos) << "nothing fetched: " << output;
    EXPECT_NE(output.find("Please try running the Updater again."), std::string::npos) << output;
    EXPECT_EQ(GameFiles(), releaseA) << "nothing deleted or written";
    EXPECT_EQ(StateFile(), "<none>");
  }
}

TEST_F(SignedRelease, WithoutAPinnedKeyTheSameStoresFollowTheServer) {
  // Signed, unsigned, foreign-signed and manifest-less stores all update as before.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const fs::path store = StoreAB("plain" + std::to_string(i), key(), i == 1 ? fs::path() : i == 2 ? otherKey() : key());
    if (i == 3) fs::remove(Release(store, 2) / "release.manifest");
    fs::remove_all(player());
    WriteTree(player(), releaseA);
    const std::string output = UpdateFrom(store, false);
    EXPECT_NE(output.find("Patch done |D"), std::string::npos) << output;
    EXPECT_EQ(CountRefusals(output), 0u) << output;
    EXPECT_EQ(GameFiles(), releaseB);
    EXPECT_EQ(StateFile(), "<none>") << "no state is kept without a key";
  }
  // An altered store file is installed as served, and an older release installs over a
  // newer one: the protocol alone checks neither.
  const fs::path altered = StoreAB("plain-altered", key(), key());
  const fs::path served = Release(altered, 2) / "files" / GAME;
  std::string content = ReadFile(served);
  content[content.size() / 2] ^= 0x20;
  WriteFile(served, content, fs::perms(0755));
  fs::remove_all(player());
  WriteTree(player(), releaseA);
  UpdateFrom(altered, false);
  EXPECT_EQ(ReadFile(player() / GAME), content);
  const fs::path old = root() / "store-plain-old";
  Publish(old, root() / "releaseA", "A", key());
  UpdateFrom(old, false);
  EXPECT_EQ(ReadFile(player() / GAME), releaseA[GAME]);
}

TEST_F(SignedRelease, ABrokenPinnedKeyRefusesEveryUpdate) {
  const fs::path store = StoreAB("broken-key", key(), key());
  WriteFile(root() / "pinned" / "publisher.pub", "not a key\n");
  WriteTree(player(), releaseA);
  const std::string output = UpdateFrom(store, true);
  EXPECT_NE(output.find(std::string(REFUSED) + "the pinned publisher key cannot be used"), std::string::npos) << output;
  EXPECT_EQ(output.find("Connecting"), std::string::npos) << "nothing is asked of the server: " << output;
  EXPECT_EQ(GameFiles(), releaseA);
}

}  // namespace
}  // namespace qv::e2e
