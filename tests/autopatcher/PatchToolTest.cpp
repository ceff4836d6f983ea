// patchtool as operators and the benchmarks use it: exit codes, one-line errors that name the
// file, and a round trip through both commands.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv
