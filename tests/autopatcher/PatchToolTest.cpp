// patchtool as operators and the benchmarks use it: exit codes, one-line errors that name the
// file, a round trip through both commands, special files refused at once, the mode of a
// replaced file, and --max-size.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PatchTestSupport.h"

namespace qv {
namespace {

using namespace patchtest;

class PatchToolTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "old", TextBytes(40'000, 1));
    WriteFile(dir_ / "new", ScatterEdits(TextBytes(40'000, 1), 20, 2));
  }
  RunResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), QV_PATCHTOOL_PATH);
    return RunProgram(args, dir_.Path());
  }
  std::string P(const char* name) const { return (dir_ / name).string(); }
  TempDir dir_;
};

TEST_F(PatchToolTest, DiffThenApplyRoundTrips) {
  const RunResult diff = Tool({"diff", P("old"), P("new"), P("patch")});
  ASSERT_EQ(diff.exitCode, 0) << diff.errors;
  EXPECT_TRUE(diff.errors.empty());
  const RunResult apply = Tool({"apply", P("old"), P("out"), P("patch")});
  ASSERT_EQ(apply.exitCode, 0) << apply.errors;
  EXPECT_TRUE(ReadFile(dir_ / "out") == ReadFile(dir_ / "new"));
}

TEST_F(PatchToolTest, HelpGoesToStandardOutputWithExitZero) {
  const RunResult help = Tool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("patchtool diff OLD NEW PATCH"), std::string::npos);
  EXPECT_NE(help.output.find("patchtool apply OLD NEW PATCH"), std::string::npos);
}

TEST_F(PatchToolTest, BadUsageExitsTwoWithUsageOnStandardError) {
  const std::vector<std::vector<std::string>> usages = {
      {}, {"diff"}, {"diff", P("old"), P("new")}, {"merge", P("old"), P("new"), P("patch")},
      {"apply", P("old"), P("new"), P("patch"), "extra"}};
  for (const auto& args : usages) {
    const RunResult run = Tool(args);
    EXPECT_EQ(run.exitCode, 2) << args.size() << " arguments";
    EXPECT_NE(run.errors.find("usage: patchtool"), std::string::npos);
  }
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;  // file names relative to the test folder
  std::string namedFile;          // the file the error line must name
  std::string reason;             // part of the error text
};

// Each failure: exit 1, exactly one line on standard error, naming the file, and no output file.
TEST_F(PatchToolTest, FailuresExitOneWithALineNamingTheFile) {
  WriteFile(dir_ / "junk", ToBytes("this is not a patch: it is a plain text file"));
  const FailureCase cases[] = {
      {"missing old for diff", {"diff", "absent", "new", "out"}, "absent", "cannot open"},
      {"missing new for diff", {"diff", "old", "absent", "out"}, "absent", "cannot open"},
      {"missing patch", {"apply", "old", "out", "absent"}, "absent", "cannot open"},
      {"corrupt patch", {"apply", "old", "out", "junk"}, "junk", "not a BSDIFF40 patch"},
      {"unwritable output", {"diff", "old", "new", "nofolder/out"}, "nofolder/out", "cannot create"},
  };
  for (const FailureCase& c : cases) {
    std::vector<std::string> args{c.args[0]};
    for (std::size_t i = 1; i < c.args.size(); ++i) args.push_back(P(c.args[i].c_str()));
    const RunResult run = Tool(args);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_EQ(run.errors.rfind("patchtool: '" + P(c.namedFile.c_str()) + "': ", 0), 0u) << c.name << ": " << run.errors;
    EXPECT_NE(run.errors.find(c.reason), std::string::npos) << c.name << ": " << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out")) << c.name;
  }
}

// A FIFO as the old file, the patch or the output is refused at once (never opened for data,
// never replaced), as is a device node as the output.
TEST_F(PatchToolTest, SpecialFilesAreRefusedWithinASecond) {
  ASSERT_EQ(Tool({"diff", P("old"), P("new"), P("patch")}).exitCode, 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  const bool haveDevice = ::mknod(P("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string namedFile;
    const char* doing;
  } cases[] = {
      {"FIFO as old file", {"apply", "fifo", "out", "patch"}, "fifo", "cannot open"},
      {"FIFO as patch", {"apply", "old", "out", "fifo"}, "fifo", "cannot open"},
      {"FIFO as output", {"apply", "old", "fifo", "patch"}, "fifo", "cannot create"},
      {"FIFO as new file of a diff", {"diff", "old", "fifo", "out"}, "fifo", "cannot open"},
      {"FIFO as patch output of a diff", {"diff", "old", "new", "fifo"}, "fifo", "cannot create"},
      {"device as output", {"apply", "old", "null", "patch"}, "null", "cannot create"},
  };
  for (const auto& c : cases) {
    if (c.namedFile == "null" && !haveDevice) continue;  // no privilege to make a device node here
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{c.args[0]};
    for (std::size_t i = 1; i < c.args.size(); ++i) args.push_back(P(c.args[i].c_str()));
    const RunResult run = Tool(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_LT(run.seconds, 1.0);
    EXPECT_EQ(run.errors, "patchtool: '" + P(c.namedFile.c_str()) + "': " + c.doing +
                              ": not a regular file (a FIFO, socket or device)\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
  }
  struct stat info {};
  ASSERT_EQ(::lstat(P("fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  if (haveDevice) {
    ASSERT_EQ(::lstat(P("null").c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
  }
}

// Applying in place (old and new the same file) keeps an executable executable.
TEST_F(PatchToolTest, InPlaceApplyKeepsTheMode) {
  ASSERT_EQ(Tool({"diff", P("old"), P("new"), P("patch")}).exitCode, 0);
  ASSERT_EQ(::chmod(P("old").c_str(), 0751), 0);
  const RunResult run = Tool({"apply", P("old"), P("old"), P("patch")});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(ReadFile(dir_ / "old") == ReadFile(dir_ / "new"));
  struct stat info {};
  ASSERT_EQ(::stat(P("old").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0751u);
}

// --max-size bounds the new length the patch's header announces (a size in bytes, or with a
// K, M or G suffix), refused before anything is applied; bad sizes are usage errors.
TEST_F(PatchToolTest, MaxSizeBoundsTheAnnouncedLength) {
  ASSERT_EQ(Tool({"diff", P("old"), P("new"), P("patch")}).exitCode, 0);
  const std::string newLength = std::to_string(ReadFile(dir_ / "new").size());
  const std::string oneLess = std::to_string(ReadFile(dir_ / "new").size() - 1);
  const RunResult refused = Tool({"apply", P("old"), P("out"), P("patch"), "--max-size", oneLess});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.errors, "patchtool: '" + P("patch") + "': cannot apply: new length of " + newLength +
                                " bytes exceeds the limit of " + oneLess + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
  for (const std::string& size : {newLength, std::string("1M"), std::string("4g")}) {
    SCOPED_TRACE(size);
    const RunResult run = Tool({"apply", "--max-size=" + size, P("old"), P("out"), P("patch")});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_TRUE(ReadFile(dir_ / "out") == ReadFile(dir_ / "new"));
    std::filesystem::remove(dir_ / "out");
  }
  const std::vector<std::vector<std::string>> usages = {
      {"apply", P("old"), P("out"), P("patch"), "--max-size"},
      {"apply", P("old"), P("out"), P("patch"), "--max-size", "12X"},
      {"apply", P("old"), P("out"), P("patch"), "--max-size", "-1"},
      {"apply", P("old"), P("out"), P("patch"), "--max-size=99999999999999999999"},
      {"diff", P("old"), P("new"), P("patch2"), "--max-size", "1M"},
  };
  for (const auto& args : usages) {
    SCOPED_TRACE(args.back());
    const RunResult run = Tool(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.errors.find("usage: patchtool"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv
