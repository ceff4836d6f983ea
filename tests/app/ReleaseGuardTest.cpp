// ReleaseGuard: what the updater accepts from a server when a publisher key is pinned.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/InstalledRelease.h"
#include "app/ReleaseGuard.h"
#include "filetransfer/FileList.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Checks the gates an update has to pass once a publisher key is pinned, and the two small files
// behind them. The fixture describes one release as three files, from which it builds both a
// signed manifest and a matching server list. A ReleaseGuard must take the manifest first; its
// verdict then governs the server list, the removals and the received bytes. The tests change one
// side at a time and look for the refusal. The last two tests cover the stored release number and
// the choice of the pinned key.
constexpr const char* STATE = "game/.quorvane-release";

// One entry feeds both the manifest and the server list. The checksum is an arbitrary number, not
// computed from bytes, so these tests check that the two sides agree on it, not that it fits the
// content.
struct Content {
  const char* name;
  std::string bytes;
  std::uint32_t checksum;
};

class Guard : public ::testing::Test {
 protected:
  // Two key pairs, so that a manifest can be properly signed and still come from a key that is not
  // pinned. The order of contents matters: tests alter entry 1, repeat entry 0 and drop the last.
  // The empty b.bin covers a file of length zero.
  void SetUp() override {
    GeneratePublisherKey(key);
    GeneratePublisherKey(otherKey);
    contents = {{"game/Release/tovel.exe", "#!/bin/sh\n", 0x11111111},
                {"game/data/a.bin", std::string(1000, 'a'), 0x22222222},
                {"game/data/b.bin", "", 0}};
  }
  ReleaseManifest Manifest(std::uint32_t number, const std::string& application = "tovel.exe") const {
    ReleaseManifest manifest;
    manifest.application = application;
    manifest.releaseName = "r" + std::to_string(number);
    manifest.releaseNumber = number;
    for (const Content& c : contents)
      manifest.files.push_back(ManifestFile{c.name, c.bytes.size(), c.checksum, Sha256Of(c.bytes.data(), c.bytes.size())});
    return manifest;
  }
  // A null key yields an unsigned manifest. A failed encoding is recorded as a test failure, but
  // the bytes are still returned.
  std::vector<std::uint8_t> Signed(const ReleaseManifest& manifest, const PublisherSecretKey* with) const {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(EncodeManifest(manifest, with, bytes));
    return bytes;
  }
  // A server list as update-server sends it: every file with its 4-byte checksum.
  static void List(FileList& list, const std::vector<Content>& files) {
    for (const Content& c : files) {
      // The checksum goes low byte first: 0x22222223 becomes 23 22 22 22.
      const unsigned char checksum[4] = {static_cast<unsigned char>(c.checksum), static_cast<unsigned char>(c.checksum >> 8),
                                         static_cast<unsigned char>(c.checksum >> 16),
                                         static_cast<unsigned char>(c.checksum >> 24)};
      list.AddEntry(c.name, checksum, 4, static_cast<std::uint32_t>(c.bytes.size()), 0);
    }
  }
  // Returns a guard that already holds release 3, ready for the later checks. Tests take a new one
  // for each case because a guard keeps its state from one call to the next.
  ReleaseGuard Accepting(std::uint32_t installed = 0) {
    ReleaseGuard guard(key.PublicKey(), "tovel.exe", installed, STATE);
    const std::vector<std::uint8_t> bytes = Signed(Manifest(3), &key);
    std::string refusal;
    EXPECT_TRUE(guard.AcceptManifest(bytes.data(), bytes.size(), &refusal)) << refusal;
    return guard;
  }

  PublisherSecretKey key;
  PublisherSecretKey otherKey;
  std::vector<Content> contents;
};

TEST_F(Guard, ManifestRefusals) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint32_t installed;
    const char* refusal;
  };
  std::vector<std::uint8_t> garbled = Signed(Manifest(3), &key);
  // Flipping one bit keeps the length, so the bytes fail on the signature, whereas the copy
  // shortened below is reported as cut short.
  garbled[garbled.size() / 2] ^= 1;
  std::vector<std::uint8_t> cut = Signed(Manifest(3), &key);
  cut.resize(cut.size() - 1);
  const Case cases[] = {
      {"accepted", Signed(Manifest(3), &key), 0, ""},
      {"same release again", Signed(Manifest(3), &key), 3, ""},
      {"unsigned", Signed(Manifest(3), nullptr), 0, "Update refused: the release is not signed"},
      {"another key", Signed(Manifest(3), &otherKey), 0,
       "Update refused: the release manifest is not signed by the pinned publisher key"},
      {"garbled", garbled, 0, "Update refused: the release manifest is not signed by the pinned publisher key"},
      {"cut", cut, 0, "Update refused: the release manifest is damaged (it is cut short)"},
      {"another application", Signed(Manifest(3, "other.exe"), &key), 0,
       "Update refused: the release manifest is for other.exe, not tovel.exe"},
      {"rollback", Signed(Manifest(3), &key), 4,
       "Update refused: the server offers release 3, older than release 4 installed here"},
  };
  for (const Case& test : cases) {
    // The third argument is the release already installed. Release 3 passes over 0 and over 3
    // itself, and is refused over 4.
    ReleaseGuard guard(key.PublicKey(), "tovel.exe", test.installed, STATE);
    std::string refusal;
    const bool accepted = guard.AcceptManifest(test.bytes.data(), test.bytes.size(), &refusal);
    // An empty refusal text in the table stands for acceptance.
    EXPECT_EQ(accepted, test.refusal[0] == '\0') << test.what;
    EXPECT_EQ(refusal, test.refusal) << test.what;
    // Nothing passes without an accepted manifest.
    FileList list;
    List(list, contents);
    // The list and the content are correct in every case, so only the manifest's verdict can make
    // these two calls fail.
    EXPECT_EQ(guard.AcceptServerList(list, nullptr), accepted) << test.what;
    EXPECT_EQ(guard.ContentMatches(contents[0].name, reinterpret_cast<const std::uint8_t*>(contents[0].bytes.data()),
                                   contents[0].bytes.size()),
              accepted)
        << test.what;
  }
  // A guard takes one manifest only: even the identical, correctly signed bytes are refused the
  // second time.
  ReleaseGuard guard = Accepting();
  const std::vector<std::uint8_t> again = Signed(Manifest(3), &key);
  std::string refusal;
  EXPECT_FALSE(guard.AcceptManifest(again.data(), again.size(), &refusal));
  EXPECT_EQ(refusal, "Update refused: the server sent a second release manifest");
}

TEST_F(Guard, ServerListMustAgreeEntryByEntry) {
  struct Case {
    const char* what;
    std::vector<Content> list;
    bool accepted;
  };
  std::vector<Content> reordered(contents.rbegin(), contents.rend());
  std::vector<Content> missing(contents.begin(), contents.end() - 1);
  std::vector<Content> extra = contents;
  extra.push_back({"game/data/new.bin", "x", 1});
  // Three entries, as many as the manifest has, but with the first file repeated in place of the
  // last. Comparing counts alone would let this list through.
  std::vector<Content> twice = missing;
  twice.push_back(contents[0]);
  std::vector<Content> longer = contents;
  // 1001 bytes against the manifest's 1000, with name and checksum unchanged.
  longer[1].bytes += "!";
  std::vector<Content> otherChecksum = contents;
  otherChecksum[1].checksum ^= 1;
  std::vector<Content> renamed = contents;
  renamed[1].name = "game/data/c.bin";
  std::vector<Content> backslashes = contents;
  backslashes[1].name = "game\\data\\a.bin";
  const Case cases[] = {
      {"same", contents, true},           {"other order", reordered, true}, {"either separator", backslashes, true},
      {"one missing", missing, false},    {"one more", extra, false},       {"one twice", twice, false},
      {"other length", longer, false},    {"other checksum", otherChecksum, false},
      {"other name", renamed, false},
  };
  for (const Case& test : cases) {
    ReleaseGuard guard = Accepting();
    FileList list;
    List(list, test.list);
    std::string refusal;
    EXPECT_EQ(guard.AcceptServerList(list, &refusal), test.accepted) << test.what;
    EXPECT_EQ(guard.ListAccepted(), test.accepted) << test.what;
    if (!test.accepted) {
      // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
      // detail after it free.
      EXPECT_EQ(refusal.rfind("Update refused: the server's file list does not match the signed release manifest", 0), 0u)
          << refusal;
    }
  }
}

TEST_F(Guard, RemovalsMayNotTouchTheReleaseOrTheStateFile) {
  const std::pair<const char*, bool> cases[] = {
      {"game/data/old.bin", true},
      {"game/data/a.bin", false},
      {"game\\data\\a.bin", false},  // the same file, spelt with the other separator
      {STATE, false},
      {"game\\.quorvane-release", false},
  };
  for (const auto& [name, accepted] : cases) {
    ReleaseGuard guard = Accepting();
    FileList removals;
    // A harmless entry comes first, so the guard has to look beyond the start of the list to find
    // the one that matters.
    removals.AddEntry("game/data/unrelated.txt", nullptr, 0, 0, 0);
    removals.AddEntry(name, nullptr, 0, 0, 0);
    std::string refusal;
    EXPECT_EQ(guard.AcceptRemovals(removals, &refusal), accepted) << name << ": " << refusal;
  }
  // Without an accepted manifest even an empty removal list is refused.
  ReleaseGuard none(key.PublicKey(), "tovel.exe", 0, STATE);
  FileList empty;
  std::string refusal;
  EXPECT_FALSE(none.AcceptRemovals(empty, &refusal));
  EXPECT_EQ(refusal, "Update refused: the server sent no signed release manifest");
}

TEST_F(Guard, ContentMustBeTheReleasesBytes) {
  const ReleaseGuard guard = Accepting();
  const std::string& a = contents[1].bytes;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(a.data());
  EXPECT_TRUE(guard.ContentMatches("game/data/a.bin", bytes, a.size()));
  EXPECT_TRUE(guard.ContentMatches("game\\data\\a.bin", bytes, a.size()));
  // An empty file may be passed as a null pointer with length 0.
  EXPECT_TRUE(guard.ContentMatches("game/data/b.bin", nullptr, 0));
  EXPECT_FALSE(guard.ContentMatches("game/data/a.bin", bytes, a.size() - 1));
  std::string altered = a;
  // The length stays 1000, so only the digest can reveal the changed byte.
  altered[500] = 'b';
  EXPECT_FALSE(guard.ContentMatches("game/data/a.bin", reinterpret_cast<const std::uint8_t*>(altered.data()), altered.size()));
  // Bytes that belong to a listed file do not pass under a name the manifest lacks.
  EXPECT_FALSE(guard.ContentMatches("game/data/unlisted.bin", bytes, a.size()));
}

TEST(InstalledRelease, StateFileRoundTripAndRefusals) {
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string pattern = (fs::temp_directory_path() / "qv-state-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  // Only root exists at this point. The write below succeeds only if the game folder gets created
  // on the way.
  const std::string path = (root / "game" / ".quorvane-release").string();
  // Starts at a value no case expects, so the 0 below must come from the read.
  std::uint32_t number = 99;
  std::string problem;
  ASSERT_TRUE(ReadInstalledRelease(path.c_str(), number, &problem)) << problem;
  EXPECT_EQ(number, 0u) << "no file: nothing installed yet";
  // Above 2147483647, so the number has to survive as unsigned 32-bit.
  ASSERT_TRUE(WriteInstalledRelease(path.c_str(), 4000000000u, &problem)) << problem;
  ASSERT_TRUE(ReadInstalledRelease(path.c_str(), number, &problem)) << problem;
  EXPECT_EQ(number, 4000000000u);
  // In turn: an empty file, a header with no number, a number that is not one, 4294967296 (one
  // more than 32 bits hold), and a different number in the header.
  for (const char* broken : {"", "quorvane-release 1\n", "quorvane-release 1\nx\n", "quorvane-release 1\n4294967296\n",
                             "quorvane-release 2\n3\n"}) {
    fs::remove(path);
    { std::ofstream(path) << broken; }
    EXPECT_FALSE(ReadInstalledRelease(path.c_str(), number, &problem)) << broken;
  }
  fs::remove_all(root);
}

// An empty setting falls back to the file in the given folder; with neither, checking is off and
// problem stays empty. An unusable key also leaves pinned false but fills problem, so a caller
// must look at both fields to tell the two apart.
TEST(PinnedKey, BuildSettingThenFileBesideTheProgramThenNone) {
  std::string pattern = (fs::temp_directory_path() / "qv-pin-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  PublisherSecretKey secret;
  GeneratePublisherKey(secret);
  const std::string hex = HexText(secret.PublicKey().data(), PUBLISHER_PUBLIC_KEY_BYTES);
  ReleaseTrust trust = FindPinnedKey("", root.string());
  EXPECT_FALSE(trust.pinned);
  EXPECT_TRUE(trust.problem.empty()) << "off by default";
  trust = FindPinnedKey(hex.c_str(), root.string());
  EXPECT_TRUE(trust.pinned);
  EXPECT_EQ(trust.key, secret.PublicKey());
  trust = FindPinnedKey("abc", root.string());
  EXPECT_FALSE(trust.pinned);
  EXPECT_FALSE(trust.problem.empty());
  { std::ofstream(root / PUBLIC_KEY_FILE_NAME) << FormatPublicKey(secret.PublicKey()); }
  trust = FindPinnedKey("", root.string());
  EXPECT_TRUE(trust.pinned);
  EXPECT_EQ(trust.key, secret.PublicKey());
  { std::ofstream(root / PUBLIC_KEY_FILE_NAME) << "garbage"; }
  // The garbage has replaced the good key written earlier, and the setting is still empty, so the
  // file alone decides.
  trust = FindPinnedKey("", root.string());
  EXPECT_FALSE(trust.pinned);
  EXPECT_NE(trust.problem.find("cannot be used"), std::string::npos) << "a broken key never turns checking off";
  fs::remove_all(root);
}

}  // namespace
}  // namespace qv
