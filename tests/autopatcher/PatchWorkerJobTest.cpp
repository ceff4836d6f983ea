// ProcessPatchJob, the patch worker's job, run directly on real temporary directories:
// whole files, patches, checksums, the listed length a patch must announce, replacement and
// its ".patched.tmp" fallback, and the names and contexts it refuses without touching a file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "AutopatcherTestSupport.h"
#include "autopatcher/PatchJob.h"

namespace qv {
namespace {

using aptest::BlockCounter;
using aptest::Bytes;

class PatchJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BlockCounter::Install();
    appDir = (dir.Path() / "app").string() + "/";
    std::filesystem::create_directories(appDir);
  }
  void TearDown() override {
    EXPECT_EQ(BlockCounter::Live().load(), 0);
    BlockCounter::Uninstall();
  }

  // Runs one job for name with the given context and data, and returns its result.
  std::int32_t Run(std::uint8_t context, const std::string& name, const Bytes& data, Bytes* handedNew = nullptr,
                   const std::string& directory = "", std::int64_t listedLength = PATCH_NOT_LISTED) {
    OnFileStruct file;
    std::memset(&file, 0, sizeof file);
    std::strncpy(file.path, name.c_str(), sizeof file.path - 1);
    file.context = context;
    file.dataLength = static_cast<std::uint32_t>(data.size());
    file.data = static_cast<unsigned char*>(AllocateBlock(data.empty() ? 1 : data.size()));
    if (!data.empty()) std::memcpy(file.data, data.data(), data.size());
    PatchJob* job = CreatePatchJob(file, directory.empty() ? appDir.c_str() : directory.c_str(), listedLength);
    bool returned = false;
    PatchJob* out = ProcessPatchJob(job, &returned, nullptr);
    EXPECT_TRUE(returned);
    EXPECT_EQ(out, job);
    EXPECT_EQ(job->oldData, nullptr);  // dropped as soon as the patch was applied
    if (handedNew != nullptr) {
      handedNew->assign(job->newData, job->newData + (job->newData ? job->newLength : 0));
    }
    const std::int32_t result = job->result;
    ReleasePatchJob(job);
    return result;
  }
  // Runs one patch job for name, whose length in the server's list was listedLength.
  std::int32_t RunPatch(const std::string& name, const Bytes& data, std::int64_t listedLength,
                        Bytes* handedNew = nullptr) {
    return Run(PC_HASH_WITH_PATCH, name, data, handedNew, "", listedLength);
  }
  std::filesystem::path AppPath(const std::string& name) const { return std::filesystem::path(appDir) / name; }
  // Every path under the temporary folder, to show that nothing was touched.
  std::set<std::string> Tree() const {
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
      paths.insert(entry.path().string() + (entry.is_regular_file() ? ":" + std::to_string(entry.file_size()) : ""));
    }
    return paths;
  }

  aptest::TempDir dir;
  std::string appDir;
};

TEST_F(PatchJobTest, WholeFilesAreWrittenWithTheirDirectories) {
  const Bytes content = patchtest::RandomBytes(10000, 1);
  EXPECT_EQ(Run(PC_WHOLE_FILE, "d1/d2/f.bin", content), PC_WHOLE_FILE);
  EXPECT_EQ(aptest::ReadFile(AppPath("d1/d2/f.bin")), content);
  EXPECT_EQ(Run(PC_WHOLE_FILE, "win\\style\\g.bin", content), PC_WHOLE_FILE);
  EXPECT_EQ(aptest::ReadFile(AppPath("win/style/g.bin")), content);
  EXPECT_EQ(Run(PC_WHOLE_FILE, "empty.txt", {}), PC_WHOLE_FILE);
  EXPECT_TRUE(std::filesystem::is_regular_file(AppPath("empty.txt")));
  EXPECT_EQ(std::filesystem::file_size(AppPath("empty.txt")), 0u);
}

TEST_F(PatchJobTest, ReplacingAFileLeavesNoTemporaryBehind) {
  aptest::WriteFile(AppPath("f.bin"), patchtest::RandomBytes(50000, 2));
  std::filesystem::permissions(AppPath("f.bin"), std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const Bytes content = patchtest::RandomBytes(300, 3);
  EXPECT_EQ(Run(PC_WHOLE_FILE, "f.bin", content), PC_WHOLE_FILE);
  EXPECT_EQ(aptest::ReadFile(AppPath("f.bin")), content);
  EXPECT_NE(std::filesystem::status(AppPath("f.bin")).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  EXPECT_EQ(Tree().size(), 2u);  // app/ and app/f.bin
}

// A target the system will not let go of (here: an immutable file) cannot be replaced: the
// content waits beside it in ".patched.tmp" for the restart script.
TEST_F(PatchJobTest, UnreplaceableTargetGoesToThePatchedTemporary) {
  const Bytes content = patchtest::RandomBytes(700, 4);
  const Bytes old = patchtest::RandomBytes(70, 5);
  aptest::WriteFile(AppPath("busy.dll"), old);
  aptest::WriteFile(AppPath("stuck.dll"), old);
  aptest::WriteFile(AppPath("stuck.dll.patched.tmp"), old);
  const patchtest::ImmutableFile busy(AppPath("busy.dll"));
  const patchtest::ImmutableFile stuck(AppPath("stuck.dll"));
  const patchtest::ImmutableFile stuckTemporary(AppPath("stuck.dll.patched.tmp"));
  if (!busy.Engaged() || !stuck.Engaged() || !stuckTemporary.Engaged()) {
    GTEST_SKIP() << "cannot make a file immutable here";
  }
  EXPECT_EQ(Run(PC_WHOLE_FILE, "busy.dll", content), PC_COPY_AT_RESTART);
  EXPECT_EQ(aptest::ReadFile(AppPath("busy.dll.patched.tmp")), content);
  EXPECT_EQ(aptest::ReadFile(AppPath("busy.dll")), old);

  // Neither the file nor its temporary can be written.
  EXPECT_EQ(Run(PC_WHOLE_FILE, "stuck.dll", content), PC_WRITE_FAILED);
  EXPECT_EQ(aptest::ReadFile(AppPath("stuck.dll")), old);
  EXPECT_EQ(aptest::ReadFile(AppPath("stuck.dll.patched.tmp")), old);
  // Nothing but the four files: no temporary left behind.
  EXPECT_EQ(Tree().size(), 5u);
}

TEST_F(PatchJobTest, PatchesAreAppliedCheckedAndWritten) {
  const Bytes oldContent = patchtest::TextBytes(40000, 5);
  const Bytes newContent = patchtest::ScatterEdits(oldContent, 10, 6);
  std::filesystem::create_directories(AppPath("lib"));
  aptest::WriteFile(AppPath("lib/a.so"), oldContent);
  Bytes produced;
  const auto listed = static_cast<std::int64_t>(newContent.size());
  EXPECT_EQ(RunPatch("lib/a.so", aptest::PatchData(oldContent, newContent), listed, &produced), PC_HASH_WITH_PATCH);
  EXPECT_EQ(produced, newContent);
  EXPECT_EQ(aptest::ReadFile(AppPath("lib/a.so")), newContent);

  // An empty old file and an empty new one patch too.
  aptest::WriteFile(AppPath("empty"), {});
  EXPECT_EQ(RunPatch("empty", aptest::PatchData({}, newContent), listed), PC_HASH_WITH_PATCH);
  EXPECT_EQ(aptest::ReadFile(AppPath("empty")), newContent);
  EXPECT_EQ(RunPatch("empty", aptest::PatchData(newContent, {}), 0), PC_HASH_WITH_PATCH);
  EXPECT_EQ(std::filesystem::file_size(AppPath("empty")), 0u);
}

TEST_F(PatchJobTest, UnusablePatchesLeaveTheFileAlone) {
  const Bytes oldContent = patchtest::RandomBytes(20000, 7);
  const Bytes newContent = patchtest::ScatterEdits(oldContent, 10, 8);
  const Bytes good = aptest::PatchData(oldContent, newContent);
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes wrongSum = good;
  wrongSum[0] ^= 1;
  Bytes badMagic = good;
  badMagic[4] = 'X';
  const auto listed = static_cast<std::int64_t>(newContent.size());
  struct Case {
    const char* what;
    const char* name;
    Bytes data;
    std::int64_t listedLength;
    std::int32_t result;
  } cases[] = {
      {"no target", "absent.bin", good, listed, PC_TARGET_MISSING},
      {"target is a directory", "folder", good, listed, PC_TARGET_MISSING},
      {"truncated patch", "f.bin", truncated, listed, PC_PATCH_FAILED},
      {"bad magic", "f.bin", badMagic, listed, PC_PATCH_FAILED},
      {"checksum only", "f.bin", Bytes(good.begin(), good.begin() + 4), listed, PC_PATCH_FAILED},
      {"shorter than a checksum", "f.bin", Bytes{1, 2}, listed, PC_PATCH_FAILED},
      {"nothing", "f.bin", Bytes{}, listed, PC_PATCH_FAILED},
      {"new length longer than listed", "f.bin", good, listed - 1, PC_PATCH_FAILED},
      {"new length shorter than listed", "f.bin", good, listed + 1, PC_PATCH_FAILED},
      {"file not in the server's list", "f.bin", good, PATCH_NOT_LISTED, PC_PATCH_FAILED},
      {"wrong checksum", "f.bin", wrongSum, listed, PC_CHECKSUM_MISMATCH},
      {"patch made for another file", "other.bin", good, listed, PC_CHECKSUM_MISMATCH},
  };
  aptest::WriteFile(AppPath("f.bin"), oldContent);
  aptest::WriteFile(AppPath("other.bin"), Bytes(100, 9));
  std::filesystem::create_directories(AppPath("folder"));
  const std::set<std::string> before = Tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes produced;
    EXPECT_EQ(RunPatch(c.name, c.data, c.listedLength, &produced), c.result);
    EXPECT_EQ(Tree(), before);
    EXPECT_EQ(aptest::ReadFile(AppPath("f.bin")), oldContent);
    // The job held what the patch produced; only a failed patch produced nothing.
    EXPECT_EQ(produced.empty(), c.result != PC_CHECKSUM_MISMATCH);
  }
}

// Names that would leave the directory, name no file (".", a directory), or do not fit:
// refused, and nothing is written in their place or beside them. Contexts other than whole
// file and patch: refused the same way.
TEST_F(PatchJobTest, RefusedNamesAndContextsTouchNothing) {
  std::filesystem::create_directories(AppPath("sub"));
  aptest::WriteFile(AppPath("sub/keep.txt"), Bytes(10, 1));
  aptest::WriteFile(dir / "b.dll", Bytes(10, 2));  // what "../b.dll" would reach
  const std::set<std::string> before = Tree();
  const Bytes content{1, 2, 3};
  const std::string absolute = (dir / "abs.dll").string();
  for (const std::string name : {"a/../b.dll", "../b.dll", "..", "sub/..", "", "sub/", "sub\\", "x..y", ".", "sub/.",
                                 "sub/./keep.txt", "sub//keep.txt", "sub", absolute.c_str()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Run(PC_WHOLE_FILE, name, content), PC_WRITE_FAILED);
    EXPECT_EQ(RunPatch(name, content, static_cast<std::int64_t>(content.size())), PC_PATCH_FAILED);
    EXPECT_EQ(Tree(), before);
  }
  for (const std::uint8_t context : {std::uint8_t{PC_WRITE_FAILED}, std::uint8_t{PC_COPY_AT_RESTART},
                                     std::uint8_t{PC_FILE_RECEIVED}, std::uint8_t{PC_PATCH_RECEIVED},
                                     std::uint8_t{200}}) {
    SCOPED_TRACE(int{context});
    EXPECT_EQ(Run(context, "new.txt", content), PC_PATCH_FAILED);
    EXPECT_EQ(Run(context, "sub/keep.txt", content), PC_PATCH_FAILED);
    EXPECT_EQ(Tree(), before);
  }
  EXPECT_EQ(aptest::ReadFile(AppPath("sub/keep.txt")), Bytes(10, 1));
}

TEST_F(PatchJobTest, JoinedPathMustFitWithTheTemporarySuffix) {
  // directory + name + ".patched.tmp" + terminator must fit PATCH_PATH_CAPACITY (1024); a
  // received name has at most 511 characters, so take a long directory (the autopatcher
  // allows 511).
  auto textOfLength = [](std::size_t length, char fill) {
    std::string text;
    while (text.size() + 201 < length) text += std::string(200, fill) + "/";
    return text + std::string(length - text.size(), fill);
  };
  const std::string directory = appDir + textOfLength(505 - appDir.size() - 1, 'd') + "/";
  ASSERT_EQ(directory.size(), 505u);
  const std::size_t room = PATCH_PATH_CAPACITY - 1 - std::strlen(PATCHED_TEMPORARY_SUFFIX) - directory.size();
  const std::string fits = textOfLength(room, 'a');
  const std::string tooLong = textOfLength(room + 1, 'b');
  ASSERT_LT(tooLong.size(), sizeof(OnFileStruct{}.path));
  const Bytes content{4, 5, 6};
  EXPECT_EQ(Run(PC_WHOLE_FILE, fits, content, nullptr, directory), PC_WHOLE_FILE);
  EXPECT_EQ(aptest::ReadFile(directory + fits), content);
  EXPECT_EQ(Run(PC_WHOLE_FILE, tooLong, content, nullptr, directory), PC_WRITE_FAILED);
  EXPECT_EQ(Run(PC_HASH_WITH_PATCH, tooLong, content, nullptr, directory), PC_PATCH_FAILED);
  EXPECT_FALSE(std::filesystem::exists(directory + std::string(200, 'b')));  // not even a directory

  // Its temporary must fit as well: here the target cannot be replaced.
  const patchtest::ImmutableFile busy(directory + fits);
  if (!busy.Engaged()) GTEST_SKIP() << "cannot make a file immutable here";
  EXPECT_EQ(Run(PC_WHOLE_FILE, fits, Bytes{7, 8}, nullptr, directory), PC_COPY_AT_RESTART);
  EXPECT_EQ(aptest::ReadFile(directory + fits + PATCHED_TEMPORARY_SUFFIX), (Bytes{7, 8}));
  EXPECT_EQ(aptest::ReadFile(directory + fits), content);
}

}  // namespace
}  // namespace qv
