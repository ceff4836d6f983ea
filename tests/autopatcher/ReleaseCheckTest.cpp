// The autopatcher with a release check: nothing the check refuses is acted on, the refusal
// reaches the application as MSG_AUTOPATCHER_ERROR, and later lists are dropped. Without a
// check the release manifest message passes to the application like any unknown message.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "AutopatcherTestSupport.h"
#include "autopatcher/ReleaseCheck.h"

namespace qv {
namespace {

using aptest::AutopatcherFixture;
using aptest::ReadFile;

// A check that accepts or refuses each kind of message as told, and counts what it saw.
class StubCheck : public ReleaseCheck {
 public:
  bool AcceptManifest(const std::uint8_t* bytes, std::size_t length, std::string* refusal) override {
    manifest.assign(bytes, bytes + length);
    return Answer(acceptManifest, "manifest", refusal);
  }
  bool AcceptRemovals(const FileList& removals, std::string* refusal) override {
    removalsSeen = removals.Size();
    return Answer(acceptRemovals, "removals", refusal);
  }
  bool AcceptServerList(const FileList& files, std::string* refusal) override {
    listSeen = files.Size();
    return Answer(acceptList, "list", refusal);
  }
  // Content is the release's when no bytes are expected for the name, or they are these.
  bool ContentMatches(const char* name, const std::uint8_t* bytes, std::size_t length) const override {
    const auto found = expected.find(name);
    return found == expected.end() || found->second == std::vector<std::uint8_t>(bytes, bytes + length);
  }

  bool acceptManifest = true;
  bool acceptRemovals = true;
  bool acceptList = true;
  std::vector<std::uint8_t> manifest;
  std::uint32_t removalsSeen = 0;
  std::uint32_t listSeen = 0;
  std::map<std::string, std::vector<std::uint8_t>> expected;  // set before the update; read by the worker

 private:
  static bool Answer(bool accept, const char* what, std::string* refusal) {
    if (!accept) *refusal = std::string("Update refused: ") + what;
    return accept;
  }
};

class ReleaseCheckTest : public AutopatcherFixture {
 protected:
  StubCheck check;
};

const std::vector<unsigned char> MANIFEST = {MSG_AUTOPATCHER_RELEASE_MANIFEST, 'Q', 'V', 0, 7};

TEST_F(ReleaseCheckTest, WithoutACheckTheManifestPassesUnread) {
  ASSERT_TRUE(Begin());
  EXPECT_EQ(peer->Deliver(MANIFEST, server), PLUGIN_CONTINUE);
  WriteAppFile("gone.txt", {1});
  EXPECT_EQ(peer->Deliver(aptest::RemovalListMessage({"gone.txt"}), server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_FALSE(std::filesystem::exists(AppPath("gone.txt"))) << "removals act as before";
}

TEST_F(ReleaseCheckTest, AcceptedManifestAndListsAreActedOn) {
  client->SetReleaseCheck(&check);
  WriteAppFile("gone.txt", {1});
  ASSERT_TRUE(Begin());
  EXPECT_EQ(peer->Deliver(MANIFEST, server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(check.manifest, std::vector<std::uint8_t>(MANIFEST.begin() + 1, MANIFEST.end()));
  EXPECT_EQ(peer->Deliver(aptest::RemovalListMessage({"gone.txt"}), server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(check.removalsSeen, 1u);
  EXPECT_FALSE(std::filesystem::exists(AppPath("gone.txt")));
  peer->Deliver(aptest::ServerListMessage({{"new.txt", {1, 2, 3}}}, ""), server);
  EXPECT_EQ(check.listSeen, 1u);
  EXPECT_EQ(peer->SentWithId(MSG_AUTOPATCHER_FETCH_REQUEST).size(), 1u);
  // A manifest from another connected system is dropped unseen.
  const SystemAddress stranger = test::TestAddress(4000);
  peer->connected.push_back(stranger);
  check.manifest.clear();
  EXPECT_EQ(peer->Deliver(MANIFEST, stranger), PLUGIN_STOP_AND_RELEASE);
  EXPECT_TRUE(check.manifest.empty());
}

TEST_F(ReleaseCheckTest, ARefusalEndsTheUpdateBeforeAnythingIsDeletedOrFetched) {
  struct Case {
    const char* what;
    bool manifest, removals, list;
  };
  const Case cases[] = {{"manifest", false, true, true}, {"removals", true, false, true}, {"list", true, true, false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TearDown();
    SetUp();
    check = StubCheck{};
    check.acceptManifest = test.manifest;
    check.acceptRemovals = test.removals;
    check.acceptList = test.list;
    client->SetReleaseCheck(&check);
    WriteAppFile("gone.txt", {1});
    ASSERT_TRUE(Begin());
    peer->Deliver(MANIFEST, server);
    peer->Deliver(aptest::RemovalListMessage({"gone.txt"}), server);
    peer->Deliver(aptest::ServerListMessage({{"new.txt", {1, 2, 3}}}, ""), server);
    EXPECT_EQ(std::filesystem::exists(AppPath("gone.txt")), !(test.manifest && test.removals))
        << "deleted only once the manifest and the removals passed";
    EXPECT_TRUE(peer->SentWithId(MSG_AUTOPATCHER_FETCH_REQUEST).empty()) << "nothing fetched";
    ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_AUTOPATCHER_ERROR); }));
    EXPECT_EQ(client->ServerAddress(), UNASSIGNED_SYSTEM_ADDRESS) << "the update is over";
    // What the check saw stops at the refusal.
    EXPECT_EQ(check.removalsSeen, test.manifest ? 1u : 0u);
    EXPECT_EQ(check.listSeen, test.manifest && test.removals ? 1u : 0u);
  }
}

TEST_F(ReleaseCheckTest, UnreadableListsAreRefusedWithACheck) {
  client->SetReleaseCheck(&check);
  WriteAppFile("gone.txt", {1});
  ASSERT_TRUE(Begin());
  peer->Deliver(MANIFEST, server);
  peer->Deliver(std::vector<unsigned char>{MSG_AUTOPATCHER_REMOVAL_LIST, 0xFF}, server);
  ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_AUTOPATCHER_ERROR); }));
  EXPECT_TRUE(std::filesystem::exists(AppPath("gone.txt")));
}

// Content the check refuses is never written: it is fetched whole once more, and a second
// refusal ends the update (the worker thread runs the check).
TEST_F(ReleaseCheckTest, ThreadedContentThatFailsTheCheckIsFetchedOnceMoreThenRefused) {
  const aptest::Bytes oldContent = patchtest::TextBytes(3000, 31);
  const aptest::Bytes newContent = patchtest::TextBytes(3000, 32);
  aptest::Bytes altered = newContent;
  altered[100] ^= 0x01;
  for (const bool secondGood : {false, true}) {
    SCOPED_TRACE(secondGood ? "good the second time" : "bad twice");
    TearDown();
    SetUp();
    check = StubCheck{};
    check.expected["lib.dll"] = newContent;
    client->SetReleaseCheck(&check);
    WriteAppFile("lib.dll", oldContent);
    ASSERT_TRUE(Begin());
    peer->Deliver(MANIFEST, server);
    peer->Deliver(aptest::ServerListMessage({{"lib.dll", newContent}}, ""), server);
    ASSERT_EQ(FetchRequests().size(), 1u);
    SendSet(FetchRequests().back().setId, {{PC_WHOLE_FILE, "lib.dll", altered}});
    ASSERT_TRUE(DriveUntil([&] { return FetchRequests().size() == 2; }));
    EXPECT_EQ(ReadFile(AppPath("lib.dll")), oldContent) << "the refused content is not written";
    SendSet(FetchRequests().back().setId, {{PC_WHOLE_FILE, "lib.dll", secondGood ? newContent : altered}});
    ASSERT_TRUE(DriveUntil([&] { return Delivered(secondGood ? MSG_PATCH_DONE : MSG_AUTOPATCHER_ERROR); }));
    EXPECT_EQ(ReadFile(AppPath("lib.dll")), secondGood ? newContent : oldContent);
    EXPECT_EQ(FetchRequests().size(), 2u) << "never a third fetch";
    EXPECT_FALSE(Delivered(secondGood ? MSG_AUTOPATCHER_ERROR : MSG_PATCH_DONE));
  }
}

}  // namespace
}  // namespace qv
