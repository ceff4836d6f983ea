// The autopatcher's conversation with the server up to the point where a file set is
// requested: list request, server list, removal list, notes, completion and errors. No
// worker thread is started here (see AutopatcherThreadedTest.cpp for the sets).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AutopatcherTestSupport.h"

namespace qv {
namespace {

using aptest::AutopatcherFixture;
using aptest::Bytes;
using aptest::ServerFile;

class AutopatcherClientTest : public AutopatcherFixture {};

TEST_F(AutopatcherClientTest, BeginUpdateSendsTheListRequest) {
  ASSERT_TRUE(Begin());
  ASSERT_EQ(peer->sent.size(), 1u);
  const test::SentMessage& sent = peer->sent[0];
  EXPECT_EQ(sent.Id(), MSG_AUTOPATCHER_LIST_REQUEST);
  EXPECT_EQ(sent.priority, PRIORITY_HIGH);
  EXPECT_EQ(sent.delivery, RELIABLE_ORDERED);
  EXPECT_EQ(sent.channel, 0);
  EXPECT_EQ(sent.address, server);
  EXPECT_FALSE(sent.broadcast);

  BitBuffer in(sent.bytes.data(), static_cast<std::uint32_t>(sent.bytes.size()), false);
  in.SetBitLength(sent.bitLength);
  in.SkipBits(8);
  char name[512];
  char extra[64];
  StringCompressorReference compressor;
  ASSERT_TRUE(compressor->UnpackString(name, 512, in, 0));
  ASSERT_TRUE(compressor->UnpackString(extra, 64, in, 0));
  EXPECT_STREQ(name, "Tovel");
  EXPECT_STREQ(extra, "");
  EXPECT_EQ(in.UnreadBits(), 0u);
  EXPECT_EQ(client->ServerAddress(), server);
}

TEST_F(AutopatcherClientTest, BeginUpdateRefusesWithoutAConnectedServerOrWithBadTexts) {
  const std::string longest(510, 'd');
  const std::string tooLong(511, 'd');
  EXPECT_FALSE(client->BeginUpdate("Tovel", appDir.c_str(), &user, test::TestAddress(9)));  // not connected
  EXPECT_FALSE(client->BeginUpdate(nullptr, appDir.c_str(), &user, server));
  EXPECT_FALSE(client->BeginUpdate("Tovel", nullptr, &user, server));
  EXPECT_FALSE(client->BeginUpdate("Tovel", tooLong.c_str(), &user, server));  // no room for the separator
  EXPECT_FALSE(client->BeginUpdate(std::string(512, 'n').c_str(), appDir.c_str(), &user, server));
  EXPECT_TRUE(peer->sent.empty());

  ASSERT_TRUE(client->BeginUpdate("Tovel", longest.c_str(), &user, server));
  EXPECT_EQ(std::string(client->ApplicationDirectory()), longest + "/");

  AutopatcherClient detached;  // never attached to a peer
  EXPECT_FALSE(detached.BeginUpdate("Tovel", appDir.c_str(), &user, server));
}

TEST_F(AutopatcherClientTest, DirectoryGetsOneSeparator) {
  struct Case {
    const char* given;
    const char* stored;
  } cases[] = {{"game/..", "game/../"}, {"game/../", "game/../"}, {"game\\", "game\\"}, {"", "./"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(client->BeginUpdate("Tovel", c.given, &user, server)) << c.given;
    EXPECT_STREQ(client->ApplicationDirectory(), c.stored) << c.given;
  }
}

TEST_F(AutopatcherClientTest, ServerListOfCurrentFilesReachesTheApplicationAsPatchDone) {
  const Bytes a = patchtest::TextBytes(3000, 1);
  const Bytes b = patchtest::RandomBytes(70000, 2);  // more than one checksum block
  WriteAppFile("a.txt", a);
  WriteAppFile("bin/b.dll", b);
  ASSERT_TRUE(Begin());
  peer->QueueLocalPacket(peer->Packet(aptest::ServerListMessage({{"a.txt", a}, {"bin/b.dll", b}}, "v 1.2"), server),
                         false);
  ASSERT_TRUE(DriveUntil([&] { return !delivered.empty(); }));
  EXPECT_EQ(delivered, std::vector<std::uint8_t>{MSG_PATCH_DONE});
  EXPECT_TRUE(peer->SentWithId(MSG_AUTOPATCHER_FETCH_REQUEST).empty());
  EXPECT_STREQ(client->ServerNote(), "v 1.2");
  EXPECT_EQ(client->CurrentSetId(), INVALID_SET_ID);
}

// Temporaries a killed update left beside listed files go when the next list arrives, in
// every folder the list names; those of a live process stay.
TEST_F(AutopatcherClientTest, ServerListClearsTemporariesThatKilledUpdatesLeft) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string stale = ".qvtmp-" + std::to_string(gone) + "-1";
  const std::string live = ".qvtmp-1-1";  // the first process never goes
  const Bytes a = patchtest::TextBytes(300, 3);
  WriteAppFile("a.txt", a);
  WriteAppFile("bin/b.dll", a);
  for (const char* folder : {"", "bin/", "unlisted/"}) {
    WriteAppFile(std::string(folder) + stale, {1});
    WriteAppFile(std::string(folder) + live, {2});
  }
  ASSERT_TRUE(Begin());
  peer->QueueLocalPacket(peer->Packet(aptest::ServerListMessage({{"a.txt", a}, {"bin/b.dll", a}}, ""), server), false);
  ASSERT_TRUE(DriveUntil([&] { return !delivered.empty(); }));
  EXPECT_EQ(delivered, std::vector<std::uint8_t>{MSG_PATCH_DONE});
  EXPECT_FALSE(std::filesystem::exists(AppPath(stale)));
  EXPECT_FALSE(std::filesystem::exists(AppPath("bin/" + stale)));
  EXPECT_TRUE(std::filesystem::exists(AppPath("unlisted/" + stale))) << "a folder the list does not name";
  for (const char* folder : {"", "bin/", "unlisted/"}) EXPECT_TRUE(std::filesystem::exists(AppPath(std::string(folder) + live)));
}

TEST_F(AutopatcherClientTest, ListsFromOtherSystemsOrBeforeAnUpdateAreDropped) {
  WriteAppFile("gone.txt", {1, 2, 3});
  const auto list = aptest::ServerListMessage({{"missing.txt", {1}}}, "");
  const auto removal = aptest::RemovalListMessage({"gone.txt"});

  // No update begun: a note makes nobody the server, and nothing is compared, requested or
  // deleted, relative to any directory.
  EXPECT_EQ(peer->Deliver(aptest::NoteMessage(MSG_AUTOPATCHER_SERVER_NOTE, "hello"), server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(client->ServerAddress(), UNASSIGNED_SYSTEM_ADDRESS);
  EXPECT_STREQ(client->ServerNote(), "");
  EXPECT_EQ(peer->Deliver(list, server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(peer->Deliver(removal, server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_TRUE(peer->sent.empty());

  ASSERT_TRUE(Begin());
  const SystemAddress stranger = test::TestAddress(4000);
  peer->connected.push_back(stranger);
  EXPECT_EQ(peer->Deliver(list, stranger), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(peer->Deliver(removal, stranger), PLUGIN_STOP_AND_RELEASE);

  EXPECT_TRUE(std::filesystem::exists(AppPath("gone.txt")));
  EXPECT_EQ(peer->sent.size(), 1u);  // the list request only
  EXPECT_EQ(client->ServerAddress(), server);
}

TEST_F(AutopatcherClientTest, UndecodableServerListIsDroppedSilently) {
  ASSERT_TRUE(Begin());
  std::vector<unsigned char> truncated = aptest::ServerListMessage({{"a.txt", {1, 2}}}, "note");
  truncated.resize(4);
  EXPECT_EQ(peer->Deliver(truncated, server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(peer->Deliver(std::vector<unsigned char>{MSG_AUTOPATCHER_SERVER_LIST}, server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(peer->sent.size(), 1u);
  EXPECT_STREQ(client->ServerNote(), "");
}

TEST_F(AutopatcherClientTest, RemovalListDeletesUpToTheFirstNameWithParentReference) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "sub/d.txt"}) WriteAppFile(name, {7});
  ASSERT_TRUE(Begin());
  EXPECT_EQ(peer->Deliver(aptest::RemovalListMessage({"a.txt", "sub/d.txt", "x/../b.txt", "c.txt"}), server),
            PLUGIN_STOP_AND_RELEASE);
  EXPECT_FALSE(std::filesystem::exists(AppPath("a.txt")));
  EXPECT_FALSE(std::filesystem::exists(AppPath("sub/d.txt")));
  EXPECT_TRUE(std::filesystem::exists(AppPath("b.txt")));
  EXPECT_TRUE(std::filesystem::exists(AppPath("c.txt")));
  EXPECT_TRUE(std::filesystem::is_directory(AppPath("sub")));  // directories are never removed
}

// Only the system the update began with speaks for the server. What another connected
// system sends in its name is consumed: it moves nothing, stores no note, and never reaches
// the application (whose update pass a completion or an error would end).
TEST_F(AutopatcherClientTest, OnlyTheServerSpeaksAndPatchDoneKeepsTheNoteWithoutOne) {
  ASSERT_TRUE(Begin());
  const SystemAddress other = test::TestAddress(5000);
  peer->connected.push_back(other);
  const std::vector<std::vector<unsigned char>> fromOther = {
      aptest::NoteMessage(MSG_AUTOPATCHER_SERVER_NOTE, "moved"), aptest::NoteMessage(MSG_PATCH_DONE, "all done"),
      std::vector<unsigned char>{MSG_PATCH_DONE}, aptest::NoteMessage(MSG_AUTOPATCHER_ERROR, "stop")};
  for (const auto& message : fromOther) {
    SCOPED_TRACE(int{message[0]});
    EXPECT_EQ(peer->Deliver(message, other), PLUGIN_STOP_AND_RELEASE);
    EXPECT_EQ(client->ServerAddress(), server);
    EXPECT_STREQ(client->ServerNote(), "");
  }

  EXPECT_EQ(peer->Deliver(aptest::NoteMessage(MSG_AUTOPATCHER_SERVER_NOTE, "release 7"), server),
            PLUGIN_STOP_AND_RELEASE);
  EXPECT_STREQ(client->ServerNote(), "release 7");
  // Only the identifier: the note stays; the application still sees the message.
  EXPECT_EQ(peer->Deliver(std::vector<unsigned char>{MSG_PATCH_DONE}, server), PLUGIN_CONTINUE);
  EXPECT_STREQ(client->ServerNote(), "release 7");
  EXPECT_EQ(peer->Deliver(aptest::NoteMessage(MSG_PATCH_DONE, "all done"), server), PLUGIN_CONTINUE);
  EXPECT_STREQ(client->ServerNote(), "all done");
  EXPECT_EQ(client->ServerAddress(), server);
  EXPECT_EQ(peer->sent.size(), 1u);  // the list request only
}

TEST_F(AutopatcherClientTest, ErrorAndDisconnectionOfTheServerResetTheUpdate) {
  for (const std::uint8_t id : {MSG_AUTOPATCHER_ERROR, MSG_DISCONNECTED, MSG_CONNECTION_LOST}) {
    ASSERT_TRUE(Begin());
    const std::vector<unsigned char> message =
        id == MSG_AUTOPATCHER_ERROR ? aptest::NoteMessage(id, "no such app") : std::vector<unsigned char>{id};
    EXPECT_EQ(peer->Deliver(message, server), PLUGIN_CONTINUE) << int{id};  // the application acts on it
    EXPECT_EQ(client->ServerAddress(), UNASSIGNED_SYSTEM_ADDRESS) << int{id};
  }
  // A disconnection of some other system leaves the update alone.
  ASSERT_TRUE(Begin());
  EXPECT_EQ(peer->Deliver(std::vector<unsigned char>{MSG_DISCONNECTED}, test::TestAddress(7)), PLUGIN_CONTINUE);
  EXPECT_EQ(client->ServerAddress(), server);
}

TEST_F(AutopatcherClientTest, OtherMessagesPassThrough) {
  ASSERT_TRUE(Begin());
  for (const std::uint8_t id : {std::uint8_t{14}, std::uint8_t{40}, std::uint8_t{MSG_AUTOPATCHER_RESTART_NEEDED}}) {
    EXPECT_EQ(peer->Deliver(std::vector<unsigned char>{id, 1, 2}, server), PLUGIN_CONTINUE) << int{id};
  }
  EXPECT_EQ(peer->sent.size(), 1u);
}

}  // namespace
}  // namespace qv
