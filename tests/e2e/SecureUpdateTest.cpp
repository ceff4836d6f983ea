// Secured updates end to end: the real update-server with a key pair from a file, the
// updater built with that server's key pinned (and the plain one), a relay in between that
// keeps every datagram; and the server's key files from the command line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "e2e/E2eSupport.h"
#include "peer/SecureTestSupport.h"
#include "secure/DataBlockEncryptor.h"

namespace qv::e2e {
namespace {

constexpr const char* STARTED_MARK = "game/Release/started.mark";
constexpr const char* PROMPT = "Please try running the Updater again.\nPress any key to continue running Quorvane";
constexpr const char* MISMATCH_OUTPUT =
    "Quorvane Updater starting...started\nConnecting...\n"
    "The update server's key is not the one this updater trusts.\n"
    "Please try running the Updater again.\nPress any key to continue running Quorvane";

// True when datagram holds needle at any bit offset (messages on the wire need not start on
// a byte): the needle's bytes shifted by each of 0..7 bits, without its first and last byte.
bool HoldsAtAnyBit(const std::vector<unsigned char>& datagram, const std::string& needle) {
  for (int shift = 0; shift < 8; ++shift) {
    std::vector<unsigned char> inner;
    for (std::size_t i = 1; i + 1 < needle.size(); ++i) {
      const unsigned current = static_cast<unsigned char>(needle[i]);
      const unsigned previous = static_cast<unsigned char>(needle[i - 1]);
      inner.push_back(static_cast<unsigned char>(shift == 0 ? current : (previous << (8 - shift) | current >> shift)));
    }
    if (std::search(datagram.begin(), datagram.end(), inner.begin(), inner.end()) != datagram.end()) return true;
  }
  return false;
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class SecureEndToEnd : public TwoReleases {
 protected:
  void SetUp() override {
    MakeReleases(11, 12, 30000);
    ASSERT_NO_FATAL_FAILURE(PublishBoth());
    fs::create_directories(player());
  }

  // Runs an updater program in the player's folder against port; its output.
  std::string RunUpdater(const std::string& program, std::uint16_t port) {
    Process::Options options;
    options.workingDirectory = player();
    options.environment.push_back("QUORVANE_UPDATE_SERVER=127.0.0.1:" + std::to_string(port));
    Process updater({program}, root() / ("updater" + std::to_string(++runs)), options);
    EXPECT_TRUE(updater.Wait(std::chrono::seconds(120))) << "the updater did not finish";
    EXPECT_EQ(updater.ExitCode(), 0);
    return updater.Output();
  }
  std::map<std::string, std::string> PlayerFiles() {
    std::map<std::string, std::string> files = ReadTree(player());
    files.erase(STARTED_MARK);
    return files;
  }
  bool GameStarted() {
    for (int i = 0; i < 200 && !fs::exists(player() / STARTED_MARK); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(player() / STARTED_MARK);
  }
  // A fresh key pair made by the server program itself; its private key file.
  fs::path OtherKey() {
    const fs::path key = root() / "other.key";
    std::string errors;
    EXPECT_EQ(RunToEnd({Programs{}.server, "--generate-key", key.string()}, root() / "generate", nullptr, &errors), 0)
        << errors;
    return key;
  }

  int runs = 0;
};

// A fresh install, so every file's bytes cross the relay whole: through the pinned updater
// and a secured server none of them is readable on the wire; the same run unsecured shows
// them, which proves the search would find them.
TEST_F(SecureEndToEnd, PinnedUpdaterInstallsOverASealedLink) {
  struct Case {
    const char* name;
    std::string updater;
    std::vector<std::string> serverOptions;
    bool sealed;
  };
  const Case cases[] = {
      {"pinned and secured", Programs{}.pinnedUpdater, {"--key", QV_PINNED_KEY_PATH}, true},
      {"plain and unsecured", Programs{}.updater, {}, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(player());
    fs::create_directories(player());
    ServerProcess server(store(), root() / ("server-" + std::to_string(runs)), c.serverOptions);
    ASSERT_NE(server.port(), 0) << server.Log();
    EXPECT_EQ(server.Log().find("links secured") != std::string::npos, c.sealed) << server.Log();
    test::RecordingRelay relay(server.port());
    const std::string output = RunUpdater(c.updater, relay.port());
    EXPECT_NE(output.find("Connection Request Accepted: Patching process starting.\n"), std::string::npos)
        << c.name << "\n" << output;
    EXPECT_NE(output.find("Patch done |D"), std::string::npos) << c.name << "\n" << output;
    EXPECT_EQ(PlayerFiles(), releaseB) << c.name;
    EXPECT_TRUE(GameStarted()) << c.name;

    // On the wire: only the handshake went unsealed, and no file's bytes were readable.
    const std::vector<test::RecordingRelay::Datagram> wire = relay.Datagrams();
    std::size_t lastUnsealed = 0, unsealed = 0;
    for (std::size_t i = 0; i < wire.size(); ++i) {
      if (wire[i].bytes.size() % DATA_BLOCK_SIZE != 0) {
        lastUnsealed = i;
        ++unsealed;
      }
    }
    std::size_t filesInTheClear = 0, filesSearched = 0;
    for (const auto& [name, content] : releaseB) {
      if (content.size() < 48) continue;
      ++filesSearched;
      const std::string needle = content.substr(content.size() / 2, 24);
      for (const auto& datagram : wire) {
        if (HoldsAtAnyBit(datagram.bytes, needle)) {
          ++filesInTheClear;
          break;
        }
      }
    }
    ASSERT_GT(filesSearched, 5u);
    if (c.sealed) {
      ASSERT_GT(wire.size(), 100u) << "a whole release went through";
      EXPECT_LT(unsealed, 16u);
      EXPECT_LT(lastUnsealed, 24u) << "unsealed datagrams after the handshake";
      EXPECT_EQ(filesInTheClear, 0u);
    } else {
      // A needle may straddle two datagrams; most files still show.
      EXPECT_GT(filesInTheClear, filesSearched / 2) << "the search finds plain bytes";
    }
  }
}

// From release A to B: the pinned updater patches over the sealed link.
TEST_F(SecureEndToEnd, PinnedUpdaterPatchesOverASealedLink) {
  WriteTree(player(), releaseA);
  ServerProcess server(store(), root() / "server", {"--key", QV_PINNED_KEY_PATH});
  ASSERT_NE(server.port(), 0) << server.Log();
  const std::string output = RunUpdater(Programs{}.pinnedUpdater, server.port());
  EXPECT_NE(output.find("Patch done |D"), std::string::npos) << output;
  EXPECT_EQ(PlayerFiles(), releaseB);
  EXPECT_TRUE(GameStarted());
}

TEST_F(SecureEndToEnd, PinnedUpdaterRefusesAServerWithAnotherKeyOrNone) {
  WriteTree(player(), releaseA);
  struct Case {
    const char* name;
    std::vector<std::string> serverOptions;
  };
  const Case cases[] = {
      {"another key", {"--key", OtherKey().string()}},
      {"no key at all", {}},
  };
  for (const Case& c : cases) {
    fs::remove(player() / STARTED_MARK);
    ServerProcess server(store(), root() / ("server-" + std::to_string(runs)), c.serverOptions);
    ASSERT_NE(server.port(), 0) << server.Log();
    const std::string output = RunUpdater(Programs{}.pinnedUpdater, server.port());
    EXPECT_EQ(output, MISMATCH_OUTPUT) << c.name;
    EXPECT_TRUE(GameStarted()) << c.name;
    EXPECT_EQ(PlayerFiles(), releaseA) << c.name << ": nothing changed";
    EXPECT_EQ(server.Log().find(" connected"), std::string::npos) << c.name << ": no connection\n" << server.Log();
  }
}

// Without a pin the updater takes a secured server too; the link is sealed all the same.
TEST_F(SecureEndToEnd, PlainUpdaterUpdatesFromASecuredServer) {
  WriteTree(player(), releaseA);
  ServerProcess server(store(), root() / "server", {"--key", OtherKey().string()});
  ASSERT_NE(server.port(), 0) << server.Log();
  const std::string output = RunUpdater(Programs{}.updater, server.port());
  EXPECT_NE(output.find("Patch done |D"), std::string::npos) << output;
  EXPECT_EQ(output.find(PROMPT), std::string::npos) << output;
  EXPECT_EQ(PlayerFiles(), releaseB);
}

// ---- key files ----

TEST_F(SecureEndToEnd, GenerateKeyWritesAPrivateFileAndAPublicOneAndNeverOverwrites) {
  const fs::path key = root() / "keys" / "server.key";
  fs::create_directories(key.parent_path());
  std::string output, errors;
  ASSERT_EQ(RunToEnd({Programs{}.server, "--generate-key", key.string()}, root() / "gen1", &output, &errors), 0)
      << errors;
  EXPECT_NE(output.find(key.string() + ".pub"), std::string::npos) << output;
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(key.string() + ".pub") & 0600u, 0600u);
  EXPECT_EQ(ReadFile(key).rfind("# ", 0), 0u);
  const std::string privateText = ReadFile(key);
  const std::string publicText = ReadFile(key.string() + ".pub");

  // Again over the same name: refused, with both files as they were.
  EXPECT_EQ(RunToEnd({Programs{}.server, "--generate-key", key.string()}, root() / "gen2", &output, &errors), 2);
  EXPECT_NE(errors.find("already exists"), std::string::npos) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_EQ(ReadFile(key), privateText);
  EXPECT_EQ(ReadFile(key.string() + ".pub"), publicText);

  // A public file already there: the private one is not left behind either.
  const fs::path second = root() / "keys" / "second.key";
  WriteFile(second.string() + ".pub", "someone's\n");
  EXPECT_EQ(RunToEnd({Programs{}.server, "--generate-key", second.string()}, root() / "gen3", &output, &errors), 2);
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(ReadFile(second.string() + ".pub"), "someone's\n");

  // The pair serves.
  ServerProcess server(store(), root() / "server", {"--key", key.string()});
  EXPECT_NE(server.port(), 0) << server.Log();
}

TEST_F(SecureEndToEnd, KeyFilesTheServerRefusesWithOneLine) {
  const fs::path good = OtherKey();
  const std::string goodText = ReadFile(good);
  const fs::path keys = root() / "refused";
  fs::create_directories(keys / "a-directory");
  WriteFile(keys / "group-readable", goodText, fs::perms(0640));
  WriteFile(keys / "world-readable", goodText, fs::perms(0604));
  WriteFile(keys / "group-writable", goodText, fs::perms(0620));
  WriteFile(keys / "malformed", "quorvane-key-pair\np 00\nq 00\n", fs::perms(0600));
  WriteFile(keys / "public-key", ReadFile(good.string() + ".pub"), fs::perms(0600));
  fs::create_symlink(good, keys / "a-link");
  struct Case {
    const char* name;
    const char* says;
  };
  std::vector<Case> cases = {
      {"missing", "no such file"},
      {"a-directory", "is a directory"},
      {"a-link", "symbolic link"},
      {"group-readable", "open to other users (mode 0640)"},
      {"world-readable", "open to other users (mode 0604)"},
      {"group-writable", "open to other users (mode 0620)"},
      {"malformed", "is not a key pair"},
      {"public-key", "is not a key pair"},
  };
  // A file its owner may not read. Root reads every file whatever its mode, so as root the
  // server runs for this case as an unprivileged user who owns the file.
  std::vector<std::string> asOwner;
  WriteFile(keys / "unreadable", goodText, fs::perms(0000));
  if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv")) {
    constexpr uid_t NOBODY = 65534;
    ASSERT_EQ(::chown((keys / "unreadable").c_str(), NOBODY, NOBODY), 0);
    for (const fs::path& folder : {root(), keys})  // the way to the file and the store stays open to it
      fs::permissions(folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    asOwner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  if (::geteuid() != 0 || !asOwner.empty()) cases.push_back({"unreadable", "permission denied"});
  for (const Case& c : cases) {
    std::vector<std::string> command = std::string(c.name) == "unreadable" ? asOwner : std::vector<std::string>{};
    for (const std::string& word : {Programs{}.server, std::string("--store"), store().string(), std::string("--bind"),
                                    std::string("127.0.0.1"), std::string("--port"), std::string("0"),
                                    std::string("--key"), (keys / c.name).string()})
      command.push_back(word);
    std::string output, errors;
    const int exitCode = RunToEnd(command, root() / "refused-run", &output, &errors, std::chrono::seconds(20));
    EXPECT_EQ(exitCode, 2) << c.name << ": " << errors;
    EXPECT_EQ(errors.rfind("update-server: key file ", 0), 0u) << c.name << ": " << errors;
    EXPECT_NE(errors.find(c.says), std::string::npos) << c.name << ": " << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << c.name << ": " << errors;
    EXPECT_EQ(errors.find("listening"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace qv::e2e
