// update-publish as a process: what it refuses, publishes that wait for each other, and
// publishes killed half-way that leave the store as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>

#include "e2e/E2eSupport.h"

namespace qv::e2e {
namespace {

// Runs the publish program as a separate process and judges it by its exit code, its error text
// and the files it leaves in a store inside a scratch folder. The fixture writes a release as a
// folder tree, publishes it for the application "tovel.exe" and reads back the index, which lists
// the releases one per line as number, tab and name. Tests that need a publish still running, to
// overlap or to signal it, start the process themselves, because the helper returns only at its
// end. Each test gets a new fixture, so its store begins empty and its numbering begins at 1.
class PublishTool : public ::testing::Test {
 protected:
  const fs::path& root() const { return scratch.path(); }
  fs::path store() const { return root() / "store"; }
  // Returns the tool's exit code. The name serves as release name and in the names of the tree
  // folder and the run's own folder, so each call in a test takes a different one.
  int PublishTree(const std::map<std::string, std::string>& files, const std::string& name, std::string* errors = nullptr) {
    const fs::path tree = root() / ("tree-" + name);
    WriteTree(tree, files);
    return RunToEnd({Programs{}.publish, "--quiet", "--name", name, store().string(), "tovel.exe", tree.string()},
                    root() / ("publish-" + name), nullptr, errors);
  }
  std::string Index() const { return ReadFile(store() / "tovel.exe" / "index"); }
  ScratchFolder scratch;
};

TEST_F(PublishTool, RefusesWhatItCannotPublishWithOneClearLine) {
  std::string errors;
  EXPECT_EQ(RunToEnd({Programs{}.publish, "--help"}, root() / "help"), 0);
  EXPECT_EQ(RunToEnd({Programs{}.publish, store().string(), "tovel.exe"}, root() / "few", nullptr, &errors), 1);
  EXPECT_NE(errors.find("expected STORE APP RELEASE_DIR"), std::string::npos) << errors;
  EXPECT_EQ(RunToEnd({Programs{}.publish, store().string(), "tovel.exe", (root() / "missing").string()}, root() / "m",
                     nullptr, &errors),
            1);
  EXPECT_NE(errors.find("missing"), std::string::npos) << errors;

  // The link lies one folder deep, so the expected message also shows that the tree is searched
  // below its top and that the path is given relative to it.
  const fs::path linked = root() / "linked";
  WriteTree(linked, {{"game/a.txt", "a"}});
  fs::create_symlink("/etc/passwd", linked / "game" / "passwd");
  EXPECT_EQ(RunToEnd({Programs{}.publish, store().string(), "tovel.exe", linked.string()}, root() / "l", nullptr, &errors),
            1);
  EXPECT_NE(errors.find("game/passwd: a symbolic link"), std::string::npos) << errors;

  // The tree passed here still holds the link, so the expected text also shows that the
  // application name is judged before the files are.
  EXPECT_EQ(RunToEnd({Programs{}.publish, store().string(), "../escape", linked.string()}, root() / "a", nullptr, &errors),
            1);
  EXPECT_NE(errors.find("cannot name an application"), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists(store() / "tovel.exe" / "index")) << "nothing was published";
}

TEST_F(PublishTool, ReleasesAreNumberedAndPatchesBuiltFromEveryOlderVersion) {
  std::mt19937 random(5);
  std::string x(30000, '\0');
  std::string y(30000, '\0');
  for (char& c : x) c = static_cast<char>(random());
  for (char& c : y) c = static_cast<char>(random());
  std::map<std::string, std::string> a{{"game/x.bin", x}, {"game/y.bin", y}, {"game/same.txt", "same\n"}};
  std::map<std::string, std::string> b = a;
  b["game/x.bin"].replace(100, 4, "XXXX");  // x changes in both steps, y only in the second
  std::map<std::string, std::string> c = b;
  c["game/x.bin"].replace(20000, 4, "ZZZZ");
  c["game/y.bin"].replace(500, 4, "YYYY");
  ASSERT_EQ(PublishTree(a, "A"), 0);
  ASSERT_EQ(PublishTree(b, "B"), 0);
  ASSERT_EQ(PublishTree(c, "C"), 0);
  EXPECT_EQ(Index(), "quorvane-store 1\n1\tA\n2\tB\n3\tC\n");
  // x: one patch from its version in A and one from B; y: one (its A and B versions are one).
  std::size_t patches = 0;
  for (const auto& entry : fs::directory_iterator(store() / "tovel.exe" / "r00000003" / "patches")) {
    (void)entry;
    ++patches;
  }
  EXPECT_EQ(patches, 3u);
  EXPECT_EQ(ReadTree(store() / "tovel.exe" / "r00000003" / "files"), c);

  // Without --quiet it says what it did; away from a terminal a progress line comes at most
  // every two seconds, so a publish this quick shows the first and the closing lines.
  std::map<std::string, std::string> d = c;
  d["game/x.bin"].replace(9000, 4, "DDDD");
  d["game/y.bin"].replace(9000, 4, "DDDD");
  WriteTree(root() / "tree-D", d);
  std::string errors;
  ASSERT_EQ(RunToEnd({Programs{}.publish, "--name", "D", store().string(), "tovel.exe", (root() / "tree-D").string()},
                     root() / "publish-D", nullptr, &errors),
            0)
      << errors;
  EXPECT_NE(errors.find("copying files: 1/3"), std::string::npos) << errors;
  EXPECT_NE(errors.find("copied 3 files"), std::string::npos) << errors;
  EXPECT_NE(errors.find("built 5 patches in "), std::string::npos) << errors;  // x from A, B, C; y from A, C
  EXPECT_NE(errors.find("published tovel.exe release 4 (D)"), std::string::npos) << errors;

  // On a terminal (script gives it one) every step rewrites the line, with the time left
  // while patches remain to be built.
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no /usr/bin/script to give the publish a terminal";
  std::map<std::string, std::string> e = d;
  e["game/x.bin"].replace(12000, 4, "EEEE");
  e["game/y.bin"].replace(12000, 4, "EEEE");
  WriteTree(root() / "tree-E", e);
  const std::string command = Programs{}.publish + " --name E " + store().string() + " tovel.exe " +
                              (root() / "tree-E").string();
  std::string terminal;
  ASSERT_EQ(RunToEnd({"/usr/bin/script", "-qec", command, "/dev/null"}, root() / "publish-E", &terminal), 0) << terminal;
  EXPECT_NE(terminal.find("building patches: 1/"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find(" left"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("published tovel.exe release 5 (E)"), std::string::npos) << terminal;
}

TEST_F(PublishTool, PublishesOfOneApplicationWaitForEachOther) {
  const auto a = MakeRelease(2, 8, 200000);
  const auto b = NextRelease(a);
  WriteTree(root() / "tree-A", a);
  WriteTree(root() / "tree-B", b);
  // Neither process is waited for until both have been started, so their work can overlap.
  Process first({Programs{}.publish, "--quiet", "--name", "A", store().string(), "tovel.exe", (root() / "tree-A").string()},
                root() / "p1", Process::Options{});
  Process second({Programs{}.publish, "--quiet", "--name", "B", store().string(), "tovel.exe", (root() / "tree-B").string()},
                 root() / "p2", Process::Options{});
  ASSERT_TRUE(first.Wait(std::chrono::seconds(120)));
  ASSERT_TRUE(second.Wait(std::chrono::seconds(120)));
  EXPECT_EQ(first.ExitCode(), 0) << first.Errors();
  EXPECT_EQ(second.ExitCode(), 0) << second.Errors();
  const std::string index = Index();
  // Either may come first. What must not happen is a lost entry or a number given twice.
  EXPECT_TRUE(index == "quorvane-store 1\n1\tA\n2\tB\n" || index == "quorvane-store 1\n1\tB\n2\tA\n") << index;
}

TEST_F(PublishTool, KilledHalfWayLeavesTheStoreAsItWasAndTheNextPublishCleansUp) {
  const auto a = MakeRelease(3, 10, 50000);
  ASSERT_EQ(PublishTree(a, "A"), 0);
  std::string indexBefore = Index();
  // A release large enough to be caught while it copies or builds patches.
  auto big = NextRelease(a);
  std::mt19937 random(77);
  for (int i = 0; i < 6; ++i) {
    std::string blob(6u << 20, '\0');
    for (char& ch : blob) ch = static_cast<char>(random());
    big["game/data/big" + std::to_string(i) + ".pak"] = blob;
  }
  WriteTree(root() / "tree-big", big);
  int interrupted = 0;  // kills that came before the publish ended
  for (int delay : {20, 150, 400}) {
    Process publish({Programs{}.publish, "--quiet", "--name", "big", store().string(), "tovel.exe",
                     (root() / "tree-big").string()},
                    root() / ("killed" + std::to_string(delay)), Process::Options{});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    publish.Signal(SIGKILL);
    publish.Wait(std::chrono::seconds(10));
    if (publish.ExitCode() == 0) continue;  // it finished first: nothing to check this round
    ++interrupted;
    // Replacing the index is the publish's one commit: killed before it, the index is as it
    // was; killed after it (but before exiting), the index names the whole new release.
    const std::string index = Index();
    if (index != indexBefore) {
      EXPECT_EQ(index.substr(0, indexBefore.size()), indexBefore) << "a killed publish changes no older line";
      EXPECT_EQ(index.substr(index.size() - 5), "\tbig\n") << "a killed publish names no release but its own";
      EXPECT_EQ(std::count(index.begin() + static_cast<std::ptrdiff_t>(indexBefore.size()), index.end(), '\n'), 1);
      indexBefore = index;
    }
  }
  ASSERT_GT(interrupted, 0) << "no kill came while the publish worked: the release is too small to catch";
  // The next publish removes what the killed ones left and adds its release after the last listed.
  ASSERT_EQ(PublishTree(NextRelease(a), "B"), 0);
  const std::string index = Index();
  EXPECT_EQ(index.substr(0, indexBefore.size()), indexBefore);
  EXPECT_NE(index.find("\tB\n"), std::string::npos);
  // Left in the application's folder: the index, the lock, and one folder per listed release.
  std::set<std::string> expected{"index", ".lock"};
  std::istringstream lines(index);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "r%08lu", std::stoul(line.substr(0, line.find('\t'))));
    expected.insert(folder);
  }
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(store() / "tovel.exe")) present.insert(entry.path().filename().string());
  EXPECT_EQ(present, expected) << "staging folders or unlisted releases left behind";
  // Interrupting with SIGINT is a clean abandon: exit 1, message, nothing left.
  Process stopped({Programs{}.publish, "--name", "big2", store().string(), "tovel.exe", (root() / "tree-big").string()},
                      root() / "interrupted", Process::Options{});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stopped.Signal(SIGINT);
  ASSERT_TRUE(stopped.Wait(std::chrono::seconds(60)));
  if (stopped.ExitCode() != 0) {
    EXPECT_NE(stopped.Errors().find("interrupted"), std::string::npos) << stopped.Errors();
    for (const auto& entry : fs::directory_iterator(store() / "tovel.exe"))
      EXPECT_EQ(entry.path().filename().string().find(".staging-"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::e2e
