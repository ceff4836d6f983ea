// Whole update cycles through the real plug-ins: the fetch request, the file set the server
// answers with (real entries, real patches), the worker thread writing and patching on a real
// directory, the refetch cycle, files that wait for a restart, and cancellation mid-set.
// Every case starts worker threads, hence the suite name (these also run under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "AutopatcherTestSupport.h"
#include "autopatcher/PatchJob.h"
#include "autopatcher/ReleaseCheck.h"

namespace qv {
namespace {

using aptest::AutopatcherFixture;
using aptest::BlockCounter;
using aptest::ReadFile;
using aptest::Bytes;
using aptest::FetchRequest;
using aptest::SetEntry;
using aptest::UserCall;

class AutopatcherThreadedTest : public AutopatcherFixture {
 protected:
  // BeginUpdate, then the server lists files: returns the fetch request that follows.
  FetchRequest BeginAndList(const std::vector<aptest::ServerFile>& serverFiles) {
    EXPECT_TRUE(Begin());
    peer->Deliver(aptest::ServerListMessage(serverFiles, "release 7"), server);
    const std::vector<FetchRequest> requests = FetchRequests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? FetchRequest{} : requests.back();
  }
};

TEST_F(AutopatcherThreadedTest, MissingAndChangedFilesAreRequestedThenWrittenAndPatched) {
  const Bytes oldProgram = patchtest::RandomBytes(200000, 11);
  const Bytes newProgram = patchtest::ScatterEdits(oldProgram, 40, 12);
  const Bytes oldText = patchtest::TextBytes(20000, 13);
  const Bytes newText = patchtest::ScatterEdits(oldText, 5, 14);
  const Bytes readme = patchtest::TextBytes(500, 15);
  const Bytes data = patchtest::RandomBytes(3000, 16);
  const Bytes same = patchtest::TextBytes(100, 17);
  WriteAppFile("bin/game.exe", oldProgram);
  WriteAppFile("config.txt", oldText);
  WriteAppFile("same.txt", same);

  const FetchRequest request = BeginAndList({{"bin/game.exe", newProgram},
                                             {"docs/readme.txt", readme},
                                             {"config.txt", newText},
                                             {"same.txt", same},
                                             {"data/levels/1.bin", data}});
  ASSERT_TRUE(request.valid);
  EXPECT_EQ(request.applicationName, "Tovel");
  EXPECT_EQ(request.setId, client->CurrentSetId());
  EXPECT_TRUE(transfer->IsExpecting(request.setId));
  ASSERT_EQ(request.files.size(), 4u);  // same.txt is current
  // Changed files carry the local checksum and length; missing ones nothing and length 0.
  EXPECT_EQ(request.files[0].name, "bin/game.exe");
  EXPECT_EQ(request.files[0].data, aptest::ChecksumBytes(aptest::ChecksumOf(oldProgram)));
  EXPECT_EQ(request.files[0].fileLength, oldProgram.size());
  EXPECT_EQ(request.files[1].name, "docs/readme.txt");
  EXPECT_TRUE(request.files[1].data.empty());
  EXPECT_EQ(request.files[1].fileLength, 0u);
  EXPECT_EQ(request.files[2].name, "config.txt");
  EXPECT_EQ(request.files[2].data, aptest::ChecksumBytes(aptest::ChecksumOf(oldText)));
  EXPECT_EQ(request.files[3].name, "data/levels/1.bin");
  EXPECT_TRUE(request.files[3].data.empty());
  const test::SentMessage& sent = *peer->SentWithId(MSG_AUTOPATCHER_FETCH_REQUEST).back();
  EXPECT_EQ(sent.priority, PRIORITY_HIGH);
  EXPECT_EQ(sent.delivery, RELIABLE_ORDERED);
  EXPECT_EQ(sent.address, server);

  const Bytes programPatch = aptest::PatchData(oldProgram, newProgram);
  const Bytes textPatch = aptest::PatchData(oldText, newText);
  SendSet(request.setId, {{PC_HASH_WITH_PATCH, "bin/game.exe", programPatch},
                          {PC_WHOLE_FILE, "docs/readme.txt", readme},
                          {PC_HASH_WITH_PATCH, "config.txt", textPatch},
                          {PC_WHOLE_FILE, "data/levels/1.bin", data}});
  ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_PATCH_DONE); }));

  EXPECT_EQ(ReadFile(AppPath("bin/game.exe")), newProgram);
  EXPECT_EQ(ReadFile(AppPath("docs/readme.txt")), readme);
  EXPECT_EQ(ReadFile(AppPath("config.txt")), newText);
  EXPECT_EQ(ReadFile(AppPath("data/levels/1.bin")), data);
  EXPECT_EQ(ReadFile(AppPath("same.txt")), same);
  // Nothing but the application's files: no temporaries left behind.
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(appDir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 5);

  // Each file: one arrival call, then one result call; results in arrival order.
  struct Expect {
    const char* name;
    std::uint8_t arrival;
    std::uint8_t result;
    const Bytes* received;
    const Bytes* handedOn;
  } expected[] = {{"bin/game.exe", PC_PATCH_RECEIVED, PC_HASH_WITH_PATCH, &programPatch, &newProgram},
                  {"docs/readme.txt", PC_FILE_RECEIVED, PC_WHOLE_FILE, &readme, &readme},
                  {"config.txt", PC_PATCH_RECEIVED, PC_HASH_WITH_PATCH, &textPatch, &newText},
                  {"data/levels/1.bin", PC_FILE_RECEIVED, PC_WHOLE_FILE, &data, &data}};
  std::vector<std::pair<std::string, std::uint8_t>> wantResults;
  for (const Expect& e : expected) {
    const auto calls = user.CallsFor(e.name);
    ASSERT_EQ(calls.size(), 2u) << e.name;
    EXPECT_EQ(calls[0]->context, e.arrival) << e.name;
    EXPECT_EQ(calls[0]->data, *e.received) << e.name;
    EXPECT_EQ(calls[1]->context, e.result) << e.name;
    EXPECT_EQ(calls[1]->data, *e.handedOn) << e.name;
    EXPECT_EQ(calls[1]->sentLength, e.received->size()) << e.name;
    EXPECT_LT(calls[0], calls[1]) << e.name;
    wantResults.emplace_back(e.name, e.result);
  }
  EXPECT_EQ(Results(), wantResults);
  EXPECT_EQ(user.completions, 1);
  EXPECT_EQ(user.releases, 1);
  EXPECT_FALSE(transfer->IsExpecting(request.setId));
  EXPECT_EQ(FetchRequests().size(), 1u);
  EXPECT_STREQ(client->ServerNote(), "release 7");
}

// Each unusable patch is reported, leaves the local file as it was, and is fetched again
// whole in a second request, after which the update completes.
TEST_F(AutopatcherThreadedTest, UnusablePatchesAreFetchedAgainWhole) {
  const Bytes oldContent = patchtest::TextBytes(30000, 21);
  const Bytes newContent = patchtest::ScatterEdits(oldContent, 8, 22);
  Bytes corrupt = aptest::PatchData(oldContent, newContent);
  for (std::size_t i = 40; i < corrupt.size(); i += 7) corrupt[i] ^= 0x5A;  // the blocks no longer decompress

  struct Case {
    const char* what;
    bool localFileExists;
    Bytes entry;
    std::uint8_t result;
  } cases[] = {
      {"missing target", false, aptest::PatchData(oldContent, newContent), PC_TARGET_MISSING},
      {"patch that fails", true, corrupt, PC_PATCH_FAILED},
      {"patch shorter than its header", true, Bytes{1, 2, 3, 4, 'B', 'S'}, PC_PATCH_FAILED},
      {"wrong checksum", true, aptest::PatchData(oldContent, newContent, aptest::ChecksumOf(newContent) ^ 1u),
       PC_CHECKSUM_MISMATCH},
      {"unknown context", true, Bytes(newContent), PC_PATCH_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    WriteAppFile("lib.dll", oldContent);
    const FetchRequest first = BeginAndList({{"lib.dll", newContent}});
    ASSERT_TRUE(first.valid);
    if (!c.localFileExists) std::filesystem::remove(AppPath("lib.dll"));
    const std::uint8_t context = std::string(c.what) == "unknown context" ? std::uint8_t{PC_FILE_RECEIVED}
                                                                            : std::uint8_t{PC_HASH_WITH_PATCH};
    SendSet(first.setId, {{context, "lib.dll", c.entry}});

    ASSERT_TRUE(DriveUntil([&] { return FetchRequests().size() == 2; }));
    EXPECT_EQ(Results(), (std::vector<std::pair<std::string, std::uint8_t>>{{"lib.dll", c.result}}));
    const auto calls = user.CallsFor("lib.dll");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]->data, c.entry);  // the received bytes, as received
    if (c.localFileExists) {
      EXPECT_EQ(ReadFile(AppPath("lib.dll")), oldContent);  // untouched
    } else {
      EXPECT_FALSE(std::filesystem::exists(AppPath("lib.dll")));
    }
    EXPECT_FALSE(std::filesystem::exists(AppPath("lib.dll.patched.tmp")));

    const FetchRequest second = FetchRequests().back();
    ASSERT_TRUE(second.valid);
    EXPECT_NE(second.setId, first.setId);
    EXPECT_EQ(second.setId, client->CurrentSetId());
    ASSERT_EQ(second.files.size(), 1u);
    EXPECT_EQ(second.files[0].name, "lib.dll");
    EXPECT_TRUE(second.files[0].data.empty());
    EXPECT_EQ(second.files[0].fileLength, 0u);
    EXPECT_FALSE(Delivered(MSG_PATCH_DONE));

    SendSet(second.setId, {{PC_WHOLE_FILE, "lib.dll", newContent}});
    ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_PATCH_DONE); }));
    EXPECT_EQ(ReadFile(AppPath("lib.dll")), newContent);
    EXPECT_EQ(FetchRequests().size(), 2u);
    EXPECT_EQ(user.releases, 2);
  }
}

// A file the system will not let go of (here: an immutable one) cannot be replaced: its
// content waits in ".patched.tmp", the application hears MSG_AUTOPATCHER_RESTART_NEEDED (and
// no MSG_PATCH_DONE), and the restart script is written only when it has a name.
TEST_F(AutopatcherThreadedTest, UnreplaceableFileWaitsForTheRestartScript) {
  const Bytes content = patchtest::RandomBytes(5000, 31);
  const Bytes other = patchtest::TextBytes(300, 32);
  const Bytes inUse = patchtest::RandomBytes(100, 33);
  for (const bool withScript : {true, false}) {
    SCOPED_TRACE(withScript ? "script named" : "no script name");
    TearDown();
    SetUp();
    WriteAppFile("engine.dll", inUse);
    const patchtest::ImmutableFile busy(AppPath("engine.dll"));
    if (!busy.Engaged()) GTEST_SKIP() << "cannot make a file immutable here";
    const FetchRequest request = BeginAndList({{"engine.dll", content}, {"readme.txt", other}});
    ASSERT_TRUE(request.valid);
    const std::string script = (dir.Path() / "restart.txt").string();
    if (withScript) {
      ASSERT_TRUE(client->SetRestartScript(script.c_str(), "game/Release/tovel.exe"));
    }

    SendSet(request.setId, {{PC_WHOLE_FILE, "engine.dll", content}, {PC_WHOLE_FILE, "readme.txt", other}});
    ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_AUTOPATCHER_RESTART_NEEDED); }));
    // A few more rounds: nothing else follows.
    for (int i = 0; i < 5; ++i) DriveUntil([] { return true; });
    EXPECT_EQ(delivered, std::vector<std::uint8_t>{MSG_AUTOPATCHER_RESTART_NEEDED});

    EXPECT_EQ(Results(), (std::vector<std::pair<std::string, std::uint8_t>>{{"engine.dll", PC_COPY_AT_RESTART},
                                                                            {"readme.txt", PC_WHOLE_FILE}}));
    EXPECT_EQ(ReadFile(AppPath("engine.dll.patched.tmp")), content);
    EXPECT_EQ(ReadFile(AppPath("engine.dll")), inUse);
    EXPECT_EQ(ReadFile(AppPath("readme.txt")), other);
    EXPECT_EQ(FetchRequests().size(), 1u);

    if (withScript) {
      const Bytes written = ReadFile(script);
      EXPECT_EQ(std::string(written.begin(), written.end()),
                "#Sleep 1000\n"
                "del /q \"" + appDir + "engine.dll\"\n"
                "rename \"" + appDir + "engine.dll.patched.tmp\" \"engine.dll\"\n"
                "#CreateProcess \"game/Release/tovel.exe\"\n"
                "#DeleteThisFile\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(script));
    }
  }
}

// Losing the server or hearing an error mid-set ends the update: the set's callback is
// released with its worker thread and every job and block, and nothing more is asked.
TEST_F(AutopatcherThreadedTest, DisconnectionOrErrorMidSetReleasesEverything) {
  const Bytes big = patchtest::RandomBytes(1 << 20, 41);
  const Bytes oldContent = patchtest::TextBytes(100000, 42);
  const Bytes newContent = patchtest::ScatterEdits(oldContent, 20, 43);
  for (const std::uint8_t id : {MSG_DISCONNECTED, MSG_CONNECTION_LOST, MSG_AUTOPATCHER_ERROR}) {
    SCOPED_TRACE(int{id});
    TearDown();
    SetUp();
    WriteAppFile("patched.bin", oldContent);
    const FetchRequest request =
        BeginAndList({{"a.bin", big}, {"patched.bin", newContent}, {"b.bin", big}, {"c.bin", big}});
    ASSERT_TRUE(request.valid);
    EXPECT_EQ(PatchWorker::LiveThreads(), 1);  // the set's worker

    // Three of four files arrive; the worker is given real work, then the end comes.
    auto messages = aptest::FileSetMessages(request.setId, {{PC_WHOLE_FILE, "a.bin", big},
                                                            {PC_HASH_WITH_PATCH, "patched.bin",
                                                             aptest::PatchData(oldContent, newContent)},
                                                            {PC_WHOLE_FILE, "b.bin", big},
                                                            {PC_WHOLE_FILE, "c.bin", big}});
    for (std::size_t i = 0; i < 4; ++i) peer->Deliver(messages[i], server);
    const std::vector<unsigned char> end =
        id == MSG_AUTOPATCHER_ERROR ? aptest::NoteMessage(id, "server going down") : std::vector<unsigned char>{id};
    peer->QueueLocalPacket(peer->Packet(end, server), false);
    ASSERT_TRUE(DriveUntil([&] { return Delivered(id); }));

    EXPECT_EQ(user.releases, 1);
    EXPECT_FALSE(transfer->IsExpecting(request.setId));
    EXPECT_EQ(client->ServerAddress(), UNASSIGNED_SYSTEM_ADDRESS);
    EXPECT_TRUE(aptest::Eventually([] { return PatchWorker::LiveThreads() == 0; }));
    // The last entry, should it still come, is no longer taken; nothing further happens.
    peer->Deliver(messages[4], server);
    for (int i = 0; i < 5; ++i) DriveUntil([] { return true; });
    EXPECT_EQ(delivered, std::vector<std::uint8_t>{id});
    EXPECT_EQ(FetchRequests().size(), 1u);
    EXPECT_EQ(BlockCounter::Live().load(), 0);
    // A new update can begin at once.
    EXPECT_TRUE(Begin());
  }
}

// A check that accepts everything, but holds the content check of one file until the test
// lets it go (the check runs on the worker's threads).
class HeldContentCheck : public ReleaseCheck {
 public:
  bool AcceptManifest(const std::uint8_t*, std::size_t, std::string*) override { return true; }
  bool AcceptRemovals(const FileList&, std::string*) override { return true; }
  bool AcceptServerList(const FileList&, std::string*) override { return true; }
  bool ContentMatches(const char* name, const std::uint8_t*, std::size_t) const override {
    if (held == name) {
      holding = true;
      while (!letGo.load()) std::this_thread::yield();
    }
    return true;
  }

  std::string held;                          // set before the update
  mutable std::atomic<bool> holding{false};  // the held check has begun
  std::atomic<bool> letGo{false};
};

class SetOrderThreadedTest : public AutopatcherThreadedTest {
 protected:
  void TearDown() override {
    check.letGo = true;  // a failed case must not leave the worker held for ever
    AutopatcherThreadedTest::TearDown();
  }
  HeldContentCheck check;  // outlives the client and its worker (destroyed after TearDown)
};

// A patch that is still being worked on while a later file of the set is already on disk:
// the later file's result waits, and the results come in the set's order.
TEST_F(SetOrderThreadedTest, ResultsKeepTheSetsOrderWhenALaterFileLandsFirst) {
  if (PatchWorkerThreadLimit() < 2) GTEST_SKIP() << "one processor: the worker runs one job at a time";
  check.held = "big.bin";
  client->SetReleaseCheck(&check);
  const Bytes oldBig = patchtest::RandomBytes(1 << 20, 71);
  const Bytes newBig = patchtest::ScatterEdits(oldBig, 30, 72);
  const Bytes small = patchtest::TextBytes(700, 73);
  WriteAppFile("big.bin", oldBig);
  const FetchRequest request = BeginAndList({{"big.bin", newBig}, {"small.txt", small}});
  ASSERT_TRUE(request.valid);
  SendSet(request.setId, {{PC_HASH_WITH_PATCH, "big.bin", aptest::PatchData(oldBig, newBig)},
                          {PC_WHOLE_FILE, "small.txt", small}});
  ASSERT_TRUE(aptest::Eventually([&] { return check.holding.load(); }));
  // The second file lands on a second thread meanwhile.
  ASSERT_TRUE(DriveUntil([&] { return std::filesystem::exists(AppPath("small.txt")); }));
  EXPECT_EQ(ReadFile(AppPath("small.txt")), small);
  for (int i = 0; i < 20; ++i) DriveUntil([] { return true; });
  EXPECT_TRUE(Results().empty()) << "a result came before the first file's";
  check.letGo = true;
  ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_PATCH_DONE); }));
  EXPECT_EQ(Results(), (std::vector<std::pair<std::string, std::uint8_t>>{{"big.bin", PC_HASH_WITH_PATCH},
                                                                          {"small.txt", PC_WHOLE_FILE}}));
  EXPECT_EQ(ReadFile(AppPath("big.bin")), newBig);
}

TEST_F(AutopatcherThreadedTest, BeginUpdateRefusesWhileASetIsRegistered) {
  const FetchRequest request = BeginAndList({{"a.bin", {1, 2, 3}}});
  ASSERT_TRUE(request.valid);
  EXPECT_FALSE(Begin());
  client->ResetUpdate();
  EXPECT_FALSE(transfer->IsExpecting(request.setId));
  EXPECT_EQ(user.releases, 1);
  EXPECT_TRUE(Begin());
}

// Only the system the update began with speaks for the server: everything another connected
// system sends in its name (note, removal list, server list, completion, error, even the
// requested set) changes nothing, and the server's own set completes the update as usual.
TEST_F(AutopatcherThreadedTest, AnotherConnectedSystemHasNoEffectOnTheUpdate) {
  const Bytes program = patchtest::RandomBytes(3000, 61);
  const Bytes text = patchtest::TextBytes(400, 62);
  const Bytes forged = patchtest::TextBytes(400, 63);
  WriteAppFile("game.exe", program);
  const FetchRequest request = BeginAndList({{"game.exe", program}, {"new.txt", text}});
  ASSERT_TRUE(request.valid);
  const SystemAddress other = test::TestAddress(5000);
  peer->connected.push_back(other);

  peer->Deliver(aptest::NoteMessage(MSG_AUTOPATCHER_SERVER_NOTE, "I am the server now"), other);
  peer->Deliver(aptest::RemovalListMessage({"game.exe"}), other);
  peer->Deliver(aptest::ServerListMessage({{"evil.txt", forged}}, "forged"), other);
  for (const auto& message : aptest::FileSetMessages(request.setId, {{PC_WHOLE_FILE, "new.txt", forged}})) {
    peer->Deliver(message, other);
  }
  peer->QueueLocalPacket(peer->Packet(aptest::NoteMessage(MSG_PATCH_DONE, "forged"), other), false);
  peer->QueueLocalPacket(peer->Packet(aptest::NoteMessage(MSG_AUTOPATCHER_ERROR, "forged"), other), false);
  for (int i = 0; i < 20; ++i) DriveUntil([] { return true; });
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(client->ServerAddress(), server);
  EXPECT_STREQ(client->ServerNote(), "release 7");
  EXPECT_EQ(ReadFile(AppPath("game.exe")), program);
  EXPECT_FALSE(std::filesystem::exists(AppPath("new.txt")));
  EXPECT_FALSE(std::filesystem::exists(AppPath("evil.txt")));
  EXPECT_TRUE(transfer->IsExpecting(request.setId));
  EXPECT_EQ(peer->sent.size(), 2u);  // the list request and the one fetch request

  SendSet(request.setId, {{PC_WHOLE_FILE, "new.txt", text}});
  ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_PATCH_DONE); }));
  EXPECT_EQ(delivered, std::vector<std::uint8_t>{MSG_PATCH_DONE});
  EXPECT_EQ(ReadFile(AppPath("new.txt")), text);
  EXPECT_EQ(ReadFile(AppPath("game.exe")), program);
  EXPECT_EQ(user.releases, 1);
}

// The record an empty set produces names no file: nothing is written or reported, and the
// set stays registered until it is cancelled.
TEST_F(AutopatcherThreadedTest, EmptySetWritesAndReportsNothing) {
  const FetchRequest request = BeginAndList({{"a.bin", {1, 2, 3}}});
  ASSERT_TRUE(request.valid);
  SendSet(request.setId, {});
  for (int i = 0; i < 20; ++i) DriveUntil([] { return true; });
  EXPECT_TRUE(user.calls.empty());
  EXPECT_TRUE(delivered.empty());
  EXPECT_TRUE(transfer->IsExpecting(request.setId));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"app"});
  peer->Deliver(std::vector<unsigned char>{MSG_CONNECTION_LOST}, server);
  EXPECT_FALSE(transfer->IsExpecting(request.setId));
}

// Progress of a file still arriving in parts reaches the application's callback unchanged.
TEST_F(AutopatcherThreadedTest, ProgressIsPassedOn) {
  const FetchRequest request = BeginAndList({{"big.pak", {1}}});
  ASSERT_TRUE(request.valid);
  const Bytes content = patchtest::RandomBytes(4000, 51);
  const auto messages = aptest::FileSetMessages(request.setId, {{PC_WHOLE_FILE, "big.pak", content}});
  peer->Deliver(messages[0], server);
  // MSG_PART_PROGRESS: 5 of 20 parts received; the first part (here: 600 bytes of the entry).
  const std::uint32_t firstPart = 600;
  std::vector<unsigned char> progress{MSG_PART_PROGRESS};
  for (const std::uint32_t v : {5u, 20u, firstPart}) {
    for (int shift = 0; shift < 32; shift += 8) progress.push_back(static_cast<unsigned char>(v >> shift));
  }
  progress.insert(progress.end(), messages[1].begin(), messages[1].begin() + firstPart);
  EXPECT_EQ(peer->Deliver(progress, server), PLUGIN_STOP_AND_RELEASE);
  ASSERT_EQ(user.calls.size(), 1u);
  EXPECT_EQ(user.calls[0].kind, UserCall::PROGRESS);
  EXPECT_EQ(user.calls[0].path, "big.pak");
  EXPECT_EQ(user.calls[0].partsReceived, 5u);
  EXPECT_EQ(user.calls[0].partsTotal, 20u);
  EXPECT_EQ(user.calls[0].dataLength, content.size());

  peer->Deliver(messages[1], server);
  ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_PATCH_DONE); }));
  EXPECT_EQ(ReadFile(AppPath("big.pak")), content);
}

// An application callback that keeps the set open through Poll decides when it ends.
TEST_F(AutopatcherThreadedTest, SetEndsOnlyWhenTheApplicationCallbackAgrees) {
  user.setCompleteResult = true;  // not yet
  const FetchRequest request = BeginAndList({{"a.txt", {1, 2}}});
  ASSERT_TRUE(request.valid);
  SendSet(request.setId, {{PC_WHOLE_FILE, "a.txt", {1, 2}}});
  ASSERT_TRUE(DriveUntil([&] { return Results().size() == 1; }));
  for (int i = 0; i < 20; ++i) DriveUntil([] { return true; });
  EXPECT_FALSE(Delivered(MSG_PATCH_DONE));
  EXPECT_TRUE(transfer->IsExpecting(request.setId));

  user.pollResult = false;
  ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_PATCH_DONE); }));
  EXPECT_EQ(user.releases, 1);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

class AutopatcherPollTest : public aptest::AutopatcherFixture {};

// Many small files must not wait one poll each: once the worker has written them, the next
// poll reports every one, in the set's order.
TEST_F(AutopatcherPollTest, ThreadedOnePollReportsEveryFinishedFile) {
  constexpr int COUNT = 40;
  std::vector<aptest::ServerFile> listed;
  std::vector<aptest::SetEntry> entries;
  for (int i = 0; i < COUNT; ++i) {
    const std::string name = "many/f" + std::to_string(100 + i) + ".txt";
    const aptest::Bytes content = patchtest::TextBytes(64 + i, 100 + i);
    listed.push_back({name, content});
    entries.push_back({PC_WHOLE_FILE, name, content});
  }
  ASSERT_TRUE(Begin());
  peer->Deliver(aptest::ServerListMessage(listed, "r"), server);
  ASSERT_EQ(FetchRequests().size(), 1u);
  SendSet(FetchRequests()[0].setId, entries);
  // Wait until the worker has written the last file, then give it a moment to queue the result.
  ASSERT_TRUE(aptest::Eventually([&] { return std::filesystem::exists(AppPath(listed.back().name)); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(Results().size(), 0u) << "nothing is reported before a poll";
  InboundPacket* packet = peer->NextPacket();  // one round: one poll
  if (packet != nullptr) peer->FreePacket(packet);
  EXPECT_EQ(Results().size(), static_cast<std::size_t>(COUNT));
  EXPECT_TRUE(DriveUntil([&] { return Delivered(MSG_PATCH_DONE); }));
}

// A file that cannot be written leaves the folder out of date: the update ends with an
// error naming it, not with MSG_PATCH_DONE.
TEST_F(AutopatcherPollTest, ThreadedWriteFailureEndsTheUpdateWithAnError) {
  std::filesystem::create_directories(AppPath("blocked.dat"));  // a directory where the file goes
  ASSERT_TRUE(Begin());
  peer->Deliver(aptest::ServerListMessage({{"blocked.dat", {'x'}}, {"fine.dat", {'y'}}}, "r"), server);
  ASSERT_EQ(FetchRequests().size(), 1u);
  SendSet(FetchRequests()[0].setId, {{PC_WHOLE_FILE, "blocked.dat", {'x'}}, {PC_WHOLE_FILE, "fine.dat", {'y'}}});
  ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_AUTOPATCHER_ERROR); }));
  EXPECT_FALSE(Delivered(MSG_PATCH_DONE));
  EXPECT_EQ(aptest::ReadFile(AppPath("fine.dat")), aptest::Bytes{'y'});
}

}  // namespace
}  // namespace qv
