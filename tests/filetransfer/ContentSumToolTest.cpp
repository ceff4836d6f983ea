// contentsum as operators use it: one line per regular file, one error line per file it
// cannot read, and special files refused at once rather than waited on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "filetransfer/ContentChecksum.h"
#include "support/RunProgram.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory and runs the tool's binary on paths inside it. Tool puts the
// binary's path in front of the arguments.
class ContentSumToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/qv-contentsum-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps remove_all from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  test::RunResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), QV_CONTENTSUM_PATH);
    return test::RunProgram(args, dir);
  }
  std::string P(const char* name) const { return (dir / name).string(); }
  fs::path dir;
};

TEST_F(ContentSumToolTest, PrintsRegularFilesAndRefusesTheRestAtOnce) {
  const std::string content(70000, 'c');
  std::ofstream(P("file"), std::ios::binary) << content;
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  fs::create_directories(dir / "folder");
  // The target is relative and readable, so only the link itself can be the reason for the
  // refusal.
  fs::create_symlink("file", dir / "link");

  const test::RunResult run = Tool({P("fifo"), P("file"), P("folder"), P("link"), P("absent")});
  EXPECT_EQ(run.exitCode, 1);
  // A plain read-only open of a FIFO with no writer blocks, so a tool that waited on it would
  // overrun this bound.
  EXPECT_LT(run.seconds, 1.0);
  char line[128];
  std::snprintf(line, sizeof line, "%08" PRIx32 " %zu ",
                ContentChecksum(reinterpret_cast<const unsigned char*>(content.data()),
                                static_cast<std::uint32_t>(content.size())),
                content.size());
  EXPECT_EQ(run.output, std::string(line) + P("file") + "\n");
  // Errors come in argument order, and one good file among them doesn't turn the exit code to 0.
  EXPECT_EQ(run.errors, "contentsum: " + P("fifo") + ": not a regular file (a FIFO, socket or device)\n" +
                            "contentsum: " + P("folder") + ": is a directory\n" +
                            "contentsum: " + P("link") + ": a symbolic link is in the way\n" +
                            "contentsum: " + P("absent") + ": no such file or directory\n");
}

}  // namespace
}  // namespace qv
