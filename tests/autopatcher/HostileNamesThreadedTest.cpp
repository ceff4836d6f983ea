// Hostile names from a server, through the real arrival and patch paths: the server list, the
// fetch request, the file set (whole files, then patches and their refetch), the worker's
// writes, and the removal list. Beside the application directory lies a folder the names
// try to reach (through "..", an absolute name, a linked directory or a linked file). Nothing
// outside the application directory may change, nothing inside may be written in a refused
// name's place or beside it, and no temporary may be left half-written. Worker threads run
// here, hence the suite name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "AutopatcherTestSupport.h"
#include "support/TreeSnapshot.h"

namespace qv {
namespace {

using aptest::Bytes;
using aptest::FetchRequest;
using aptest::ReadFile;
using aptest::SetEntry;

struct HostileName {
  std::string name;
  std::uint8_t wholeResult;  // a whole file under this name
  std::uint8_t patchResult;  // a patch under this name (then fetched again whole)
};

class HostileNamesThreadedTest : public aptest::AutopatcherFixture {
 protected:
  void SetUp() override {
    AutopatcherFixture::SetUp();
    outside = dir.Path() / "outside";
    std::filesystem::create_directories(outside);
    aptest::WriteFile(outside / "secret", oldContent);
    ::chmod((outside / "secret").c_str(), 04755);  // a set-user program: its mode must not come in
    aptest::WriteFile(outside / "x", oldContent);
    std::filesystem::create_directory_symlink("../outside", AppPath("data"));
    std::filesystem::create_symlink("../outside/secret", AppPath("link.txt"));
    std::filesystem::create_directories(AppPath("folder"));
    WriteAppFile("folder/inner.txt", oldContent);
    ASSERT_EQ(::mkfifo(AppPath("pipe").c_str(), 0644), 0);
    haveDevice = ::mknod(AppPath("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    WriteAppFile("ok.bin", oldContent);  // the one name that is fine, to show the paths work

    names = {
        {"../x", PC_WRITE_FAILED, PC_PATCH_FAILED},
        {"..\\x", PC_WRITE_FAILED, PC_PATCH_FAILED},
        {(outside / "abs").string(), PC_WRITE_FAILED, PC_TARGET_MISSING},
        {".", PC_WRITE_FAILED, PC_TARGET_MISSING},
        {"a/./b", PC_WRITE_FAILED, PC_TARGET_MISSING},
        {"folder", PC_WRITE_FAILED, PC_TARGET_MISSING},      // an existing directory
        {"data/x", PC_WRITE_FAILED, PC_TARGET_MISSING},      // through a linked directory
        {"data/new.txt", PC_WRITE_FAILED, PC_TARGET_MISSING},
        {"link.txt", PC_WRITE_FAILED, PC_TARGET_MISSING},    // a link as the last component
        {"pipe", PC_WRITE_FAILED, PC_TARGET_MISSING},        // a FIFO: never opened, never waited on
    };
    if (haveDevice) names.push_back({"null", PC_WRITE_FAILED, PC_TARGET_MISSING});
  }

  // The server's list: every hostile name and the good one, each as the new content.
  std::vector<aptest::ServerFile> Listed(const std::string& good) const {
    std::vector<aptest::ServerFile> files;
    for (const HostileName& h : names) files.push_back({h.name, newContent});
    files.push_back({good, newContent});
    return files;
  }
  // The whole scratch folder (application directory and outside) without the good name.
  test::TreeSnapshot Tree(const std::string& good) const {
    test::TreeSnapshot tree = test::SnapshotTree(dir.Path());
    for (auto it = tree.begin(); it != tree.end();) {
      it = it->first.rfind("app/" + good, 0) == 0 ? tree.erase(it) : std::next(it);
    }
    return tree;
  }
  // Sends a set under setId holding every name once, as context with data.
  void SendEverything(std::uint16_t setId, std::uint8_t context, const Bytes& data, const std::string& good,
                      const Bytes& goodData) {
    std::vector<SetEntry> entries;
    for (const HostileName& h : names) entries.push_back({context, h.name, data});
    entries.push_back({context, good, goodData});
    SendSet(setId, entries);
  }

  const Bytes oldContent = patchtest::TextBytes(3000, 71);
  const Bytes newContent = patchtest::ScatterEdits(patchtest::TextBytes(3000, 71), 6, 72);
  std::filesystem::path outside;
  bool haveDevice = false;
  std::vector<HostileName> names;
};

TEST_F(HostileNamesThreadedTest, WholeFilesUnderHostileNamesAreWrittenNowhere) {
  const std::string good = "new-ok.txt";
  const test::TreeSnapshot before = Tree(good);
  ASSERT_TRUE(Begin());
  peer->Deliver(aptest::ServerListMessage(Listed(good), "r1"), server);
  const std::vector<FetchRequest> requests = FetchRequests();
  ASSERT_EQ(requests.size(), 1u);
  // Every hostile name counts as missing: nothing behind it was read.
  ASSERT_EQ(requests[0].files.size(), names.size() + 1);
  for (const aptest::RequestedFile& file : requests[0].files) {
    EXPECT_TRUE(file.data.empty()) << file.name;
    EXPECT_EQ(file.fileLength, 0u) << file.name;
  }

  SendEverything(requests[0].setId, PC_WHOLE_FILE, newContent, good, newContent);
  // The files that could not be written end the update with an error, not a done.
  ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_AUTOPATCHER_ERROR); }));

  std::vector<std::pair<std::string, std::uint8_t>> expected;
  for (const HostileName& h : names) expected.emplace_back(h.name, h.wholeResult);
  expected.emplace_back(good, PC_WHOLE_FILE);
  EXPECT_EQ(Results(), expected);
  EXPECT_EQ(Tree(good), before);
  EXPECT_EQ(ReadFile(AppPath(good)), newContent);
  EXPECT_EQ(delivered, std::vector<std::uint8_t>{MSG_AUTOPATCHER_ERROR});  // no restart for any of them
}

TEST_F(HostileNamesThreadedTest, PatchesUnderHostileNamesReachNothingAndTheirWholeCopiesNeither) {
  const std::string good = "ok.bin";
  const test::TreeSnapshot before = Tree(good);
  ASSERT_TRUE(Begin());
  peer->Deliver(aptest::ServerListMessage(Listed(good), "r1"), server);
  ASSERT_EQ(FetchRequests().size(), 1u);

  // A real patch from what lies outside to the listed content: followed through a link, it
  // would apply and check out.
  const Bytes patch = aptest::PatchData(oldContent, newContent);
  SendEverything(FetchRequests()[0].setId, PC_HASH_WITH_PATCH, patch, good, patch);
  ASSERT_TRUE(DriveUntil([&] { return FetchRequests().size() == 2; }));
  std::vector<std::pair<std::string, std::uint8_t>> expected;
  for (const HostileName& h : names) expected.emplace_back(h.name, h.patchResult);
  expected.emplace_back(good, PC_HASH_WITH_PATCH);
  EXPECT_EQ(Results(), expected);
  EXPECT_EQ(ReadFile(AppPath(good)), newContent);

  // Each failed patch is asked for whole; the whole copies are refused as well.
  const FetchRequest refetch = FetchRequests()[1];
  ASSERT_EQ(refetch.files.size(), names.size());
  user.calls.clear();
  std::vector<SetEntry> entries;
  for (const HostileName& h : names) entries.push_back({PC_WHOLE_FILE, h.name, newContent});
  SendSet(refetch.setId, entries);
  ASSERT_TRUE(DriveUntil([&] { return Delivered(MSG_AUTOPATCHER_ERROR); }));
  expected.clear();
  for (const HostileName& h : names) expected.emplace_back(h.name, h.wholeResult);
  EXPECT_EQ(Results(), expected);
  EXPECT_EQ(Tree(good), before);
  EXPECT_EQ(delivered, std::vector<std::uint8_t>{MSG_AUTOPATCHER_ERROR});
}

TEST_F(HostileNamesThreadedTest, RemovalListDeletesNothingThroughALinkOrOfOne) {
  const std::string good = "ok.bin";
  const test::TreeSnapshot before = Tree(good);
  ASSERT_TRUE(Begin());
  ::testing::internal::CaptureStdout();  // the failure lines
  peer->Deliver(aptest::RemovalListMessage({"data/secret", "data\\x", "link.txt", "folder", "pipe", "null",
                                            (outside / "x").string(), good}),
                server);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Tree(good), before);
  EXPECT_FALSE(std::filesystem::exists(AppPath(good)));  // the one plain file named went
}

}  // namespace
}  // namespace qv
