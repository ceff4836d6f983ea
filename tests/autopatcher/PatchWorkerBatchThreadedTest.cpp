// The worker's batched commits, on real files: every file waiting when a commit starts goes
// in one batch (within the count and byte bounds), each file's data is synced before its
// rename and its folder after it, before its result can be taken, and a replacement that
// fails inside a batch lands every other file. One worker thread, held back by a gate until
// every job is queued, makes the batches deterministic. Runs under ThreadSanitizer (suite
// name).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "AutopatcherTestSupport.h"
#include "autopatcher/PatchWorker.h"
#include "support/SyncRecorder.h"

namespace qv {
namespace {

using aptest::BlockCounter;
using aptest::Bytes;
using aptest::Eventually;

std::atomic<bool> gateOpen{false};

// PreparePatchJob, once the test opens the gate.
PatchJob* GatedPrepare(PatchJob* job, bool* returnOutput, void* data) {
  while (!gateOpen.load()) std::this_thread::yield();
  return PreparePatchJob(job, returnOutput, data);
}
// PreparePatchJob, then a directory takes the target's place before the commit.
PatchJob* PrepareThenPutDirectory(PatchJob* job, bool* returnOutput, void* data) {
  PreparePatchJob(job, returnOutput, data);
  const std::filesystem::path target = std::filesystem::path(job->applicationDirectory) / job->onFileStruct.path;
  std::filesystem::remove(target);
  std::filesystem::create_directory(target);
  return job;
}

class PatchWorkerBatchThreadedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BlockCounter::Install();
    gateOpen = false;
    appDir = (dir.Path() / "app").string() + "/";
    std::filesystem::create_directories(appDir);
  }
  void TearDown() override {
    worker.reset();
    EXPECT_EQ(BlockCounter::Live().load(), 0) << "job blocks left allocated";
    BlockCounter::Uninstall();
    EXPECT_TRUE(Eventually([] { return PatchWorker::LiveThreads() == 0; })) << "a worker thread is left";
  }

  // A whole-file job for name with content, as the callback makes one.
  PatchJob* WholeFileJob(const std::string& name, const Bytes& content, std::uint32_t index) const {
    OnFileStruct file;
    std::memset(&file, 0, sizeof file);
    std::strncpy(file.path, name.c_str(), sizeof file.path - 1);
    file.indexInSet = index;
    file.context = PC_WHOLE_FILE;
    file.dataLength = static_cast<std::uint32_t>(content.size());
    file.data = static_cast<unsigned char*>(AllocateBlock(content.empty() ? 1 : content.size()));
    if (!content.empty()) std::memcpy(file.data, content.data(), content.size());
    return CreatePatchJob(file, appDir.c_str());
  }
  std::filesystem::path AppPath(const std::string& name) const { return std::filesystem::path(appDir) / name; }
  // Names of the temporaries left anywhere in the application directory.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(appDir)) {
      if (entry.path().filename().string().rfind(".qvtmp-", 0) == 0) found.push_back(entry.path().string());
    }
    return found;
  }

  aptest::TempDir dir;
  std::string appDir;
  std::unique_ptr<PatchWorker> worker = std::make_unique<PatchWorker>();
};

TEST_F(PatchWorkerBatchThreadedTest, FilesWaitingTogetherAreCommittedAsOneBatchWithinItsBounds) {
  const std::size_t overBytes = PATCH_BATCH_MOST_BYTES / 3 + 1;  // three of these fill a batch
  struct Case {
    const char* what;
    std::size_t files;
    std::size_t bytesEach;
    std::size_t batches;  // folder syncs, all files being in one folder
  } cases[] = {
      {"a few small files", 20, 1000, 1},
      {"more files than a batch takes", PATCH_BATCH_MOST_FILES + 6, 100, 2},
      {"more bytes than a batch takes", 4, overBytes, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    worker = std::make_unique<PatchWorker>();
    test::SyncRecorder recorder;
    ASSERT_TRUE(worker->StartThreads(1));  // one thread, no more: it prepares all before it commits
    std::vector<std::string> names;
    std::vector<Bytes> contents;
    for (std::size_t i = 0; i < c.files; ++i) {
      names.push_back("set/f" + std::to_string(i));
      contents.push_back(patchtest::RandomBytes(c.bytesEach, static_cast<std::uint32_t>(i + 1)));
      worker->AddJob(i == 0 ? &GatedPrepare : &PreparePatchJob,
                     WholeFileJob(names.back(), contents.back(), static_cast<std::uint32_t>(i)));
    }
    gateOpen = true;
    std::size_t taken = 0;
    ASSERT_TRUE(Eventually([&] {
      PatchJob* job = worker->TakeResult();
      if (job == nullptr) return false;
      EXPECT_EQ(job->onFileStruct.indexInSet, taken);
      EXPECT_EQ(job->result, PC_WHOLE_FILE);
      // Taken only once on disk: data synced before the rename, the folder after it.
      EXPECT_EQ(recorder.Durability(AppPath(names[taken])), "") << names[taken];
      EXPECT_EQ(aptest::ReadFile(AppPath(names[taken])), contents[taken]);
      ReleasePatchJob(job);
      return ++taken == c.files;
    }));
    EXPECT_EQ(recorder.Count(false), c.files);  // each file's data synced once
    EXPECT_EQ(recorder.DirectorySyncs(AppPath("set")), c.batches);
    EXPECT_TRUE(Temporaries().empty());
    EXPECT_FALSE(worker->IsBusy());
  }
}

// In one batch, a target that has become a directory since its temporary was written, and a
// target the system will not let go of: both are reported as the single-file path reports
// them, and every other file of the batch lands.
TEST_F(PatchWorkerBatchThreadedTest, AReplacementFailingInABatchLandsEveryOtherFile) {
  const Bytes old = patchtest::RandomBytes(300, 90);
  aptest::WriteFile(AppPath("busy.dll"), old);
  aptest::WriteFile(AppPath("turns-folder.dat"), old);
  const patchtest::ImmutableFile busy(AppPath("busy.dll"));
  if (!busy.Engaged()) GTEST_SKIP() << "cannot make a file immutable here";
  struct Entry {
    std::string name;
    PatchJobFunction function;
    std::int32_t result;
  } entries[] = {
      {"a.txt", &GatedPrepare, PC_WHOLE_FILE},
      {"turns-folder.dat", &PrepareThenPutDirectory, PC_WRITE_FAILED},
      {"b/c.txt", &PreparePatchJob, PC_WHOLE_FILE},
      {"busy.dll", &PreparePatchJob, PC_COPY_AT_RESTART},
      {"d.txt", &PreparePatchJob, PC_WHOLE_FILE},
  };
  test::SyncRecorder recorder;
  ASSERT_TRUE(worker->StartThreads(1));
  std::vector<Bytes> contents;
  for (std::uint32_t i = 0; i < std::size(entries); ++i) {
    contents.push_back(patchtest::RandomBytes(500 + i, 100 + i));
    worker->AddJob(entries[i].function, WholeFileJob(entries[i].name, contents[i], i));
  }
  gateOpen = true;
  for (std::uint32_t i = 0; i < std::size(entries); ++i) {
    SCOPED_TRACE(entries[i].name);
    PatchJob* job = nullptr;
    ASSERT_TRUE(Eventually([&] { return (job = worker->TakeResult()) != nullptr; }));
    EXPECT_EQ(job->onFileStruct.indexInSet, i);
    EXPECT_EQ(job->result, entries[i].result);
    if (entries[i].result == PC_WHOLE_FILE) {
      EXPECT_EQ(aptest::ReadFile(AppPath(entries[i].name)), contents[i]);
      EXPECT_EQ(recorder.Durability(AppPath(entries[i].name)), "");
    }
    ReleasePatchJob(job);
  }
  EXPECT_TRUE(std::filesystem::is_directory(AppPath("turns-folder.dat")));
  EXPECT_TRUE(std::filesystem::is_empty(AppPath("turns-folder.dat")));
  EXPECT_FALSE(std::filesystem::exists(AppPath("turns-folder.dat.patched.tmp")));
  EXPECT_EQ(aptest::ReadFile(AppPath("busy.dll")), old);
  EXPECT_EQ(aptest::ReadFile(AppPath("busy.dll.patched.tmp")), contents[3]);
  EXPECT_TRUE(Temporaries().empty());
}

// A job stopped between its temporary and its commit (the set was cancelled) leaves the
// target as it was and no temporary.
TEST_F(PatchWorkerBatchThreadedTest, ReleasingUncommittedWritesLeavesTargetsAlone) {
  const Bytes old = patchtest::TextBytes(200, 91);
  aptest::WriteFile(AppPath("kept.txt"), old);
  PatchJob* job = WholeFileJob("kept.txt", patchtest::TextBytes(300, 92), 0);
  bool returned = false;
  ASSERT_EQ(PreparePatchJob(job, &returned, nullptr), job);
  EXPECT_TRUE(returned);
  ASSERT_NE(job->pendingWrite, nullptr);
  EXPECT_EQ(job->result, PC_WHOLE_FILE);
  EXPECT_EQ(Temporaries().size(), 1u);
  EXPECT_EQ(aptest::ReadFile(AppPath("kept.txt")), old);  // nothing is renamed before the commit
  ReleasePatchJob(job);
  EXPECT_EQ(aptest::ReadFile(AppPath("kept.txt")), old);
  EXPECT_TRUE(Temporaries().empty());
}

}  // namespace
}  // namespace qv
