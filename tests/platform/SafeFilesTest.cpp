// The platform's file helpers on real folders: names resolved beneath a root without links,
// refusals of links, directories and special files (with nothing changed anywhere),
// replacement through a temporary that keeps the mode, and paths a user gave. Every case
// runs with the kernel's resolution and with the component walk.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/SafeFiles.h"
#include "support/SyncRecorder.h"
#include "support/TreeSnapshot.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on. Existing content is replaced.
void Write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Binary mode returns the bytes unchanged. A file that can't be opened reads as an empty string.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses lstat, so a link reports its own mode and not that of its target. The mask keeps the
// set-user, set-group and sticky bits along with the permissions, and the zeroed struct gives 0 if
// the call fails.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// A unix socket bound at path (the file stays after the descriptor is closed).
bool MakeSocketFile(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array and the copy below adds a terminating zero, so the path must
  // be strictly shorter than the array.
  if (path.string().size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Binding is what creates the socket's entry in the folder, and closing the descriptor does not
  // remove it.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A scratch folder holding root/ (the directory names are resolved beneath) and outside/
// (what a name must never reach), laid out with every kind of trap.
class SafeFilesTest : public ::testing::TestWithParam<Resolution> {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place with a unique suffix, so this has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/qv-safefiles-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch = pattern;
    root = scratch / "root";
    outside = scratch / "outside";
    fs::create_directories(root / "dir");
    fs::create_directories(outside);
    Write(outside / "secret", "outside secret");
    ::chmod((outside / "secret").c_str(), 04755);  // a set-user program outside
    Write(root / "file.txt", "inside");
    Write(root / "dir" / "inner.txt", "inner");
    Write(root / "plain", "a file where a directory would be");
    // A relative link target is resolved from the folder that holds the link, so from root this
    // leads to scratch/outside.
    fs::create_directory_symlink("../outside", root / "data");
    fs::create_symlink("../outside/secret", root / "link.txt");
    // This link stays inside root, yet names that pass through it are expected to be refused as
    // well: being a link is what counts, not where it leads.
    fs::create_directory_symlink("dir", root / "dirlink");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
    ASSERT_TRUE(MakeSocketFile(root / "sock"));
    // A character device like /dev/null; making one needs the privilege to.
    haveDevice = ::mknod((root / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    ASSERT_TRUE(directory.Open(root.c_str()));
  }
  void TearDown() override {
    // The overload with an error code keeps cleanup from throwing. remove_all deletes the links
    // themselves and does not follow them.
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }

  fs::path scratch, root, outside;
  bool haveDevice = false;
  SafeDirectory directory{GetParam()};
};

// One name and the outcome expected from each of the three operations on it; NONE means the
// operation succeeds.
struct NameCase {
  std::string name;
  FileFailure read;     // OpenForReading
  FileFailure replace;  // ReplaceFile
  FileFailure remove;   // DeleteFile
};

TEST_P(SafeFilesTest, RefusedNamesChangeNothingAnywhere) {
  const std::string absolute = (outside / "abs").string();
  // A backslash separates components just as a slash does, so the name starting with two dots is
  // refused in both spellings and data\new.txt is refused for the link data. The name of 256
  // characters is one more than the 255 bytes common Linux file systems allow in a component. In
  // missing/x the folder doesn't exist: reading and deleting fail, while replacing creates it.
  const std::vector<NameCase> cases = {
      {"", FileFailure::BAD_NAME, FileFailure::BAD_NAME, FileFailure::BAD_NAME},
      {absolute, FileFailure::BAD_NAME, FileFailure::BAD_NAME, FileFailure::BAD_NAME},
      {"../outside/secret", FileFailure::BAD_NAME, FileFailure::BAD_NAME, FileFailure::BAD_NAME},
      {"..\\outside\\secret", FileFailure::BAD_NAME, FileFailure::BAD_NAME, FileFailure::BAD_NAME},
      {"dir/../../outside/secret", FileFailure::BAD_NAME, FileFailure::BAD_NAME, FileFailure::BAD_NAME},
      {".", FileFailure::BAD_NAME, FileFailure::BAD_NAME, FileFailure::BAD_NAME},
      {"dir/.", FileFailure::BAD_NAME, FileFailure::BAD_NAME, FileFailure::BAD_NAME},
      {"dir/./inner.txt", FileFailure::BAD_NAME, FileFailure::BAD_NAME, FileFailure::BAD_NAME},
      {"dir//inner.txt", FileFailure::BAD_NAME, FileFailure::BAD_NAME, FileFailure::BAD_NAME},
      {"dir/", FileFailure::BAD_NAME, FileFailure::BAD_NAME, FileFailure::BAD_NAME},
      {std::string(256, 'n'), FileFailure::BAD_NAME, FileFailure::BAD_NAME, FileFailure::BAD_NAME},
      {"dir", FileFailure::IS_DIRECTORY, FileFailure::IS_DIRECTORY, FileFailure::IS_DIRECTORY},
      {"data/secret", FileFailure::LINK, FileFailure::LINK, FileFailure::LINK},
      {"data\\new.txt", FileFailure::LINK, FileFailure::LINK, FileFailure::LINK},
      {"link.txt", FileFailure::LINK, FileFailure::LINK, FileFailure::LINK},
      {"dirlink/inner.txt", FileFailure::LINK, FileFailure::LINK, FileFailure::LINK},
      {"plain/x", FileFailure::NOT_A_DIRECTORY, FileFailure::NOT_A_DIRECTORY, FileFailure::NOT_A_DIRECTORY},
      {"pipe", FileFailure::NOT_REGULAR, FileFailure::NOT_REGULAR, FileFailure::NOT_REGULAR},
      {"sock", FileFailure::NOT_REGULAR, FileFailure::NOT_REGULAR, FileFailure::NOT_REGULAR},
      {"null", FileFailure::NOT_REGULAR, FileFailure::NOT_REGULAR, FileFailure::NOT_REGULAR},
      {"missing/x", FileFailure::NOT_FOUND, FileFailure::NONE, FileFailure::NOT_FOUND},
  };
  // Taken from scratch, not just root, so that a change in outside would show up too.
  const test::TreeSnapshot before = test::SnapshotTree(scratch);
  for (const NameCase& c : cases) {
    // Without the device node the name would not exist, and the expected NOT_REGULAR would not
    // apply.
    if (c.name == "null" && !haveDevice) continue;  // no privilege to make a device node here
    SCOPED_TRACE(c.name);
    FileDescriptor file;
    std::uint64_t length = 0;
    FileFailure failure = FileFailure::NONE;
    EXPECT_FALSE(directory.OpenForReading(c.name.c_str(), file, &length, &failure));
    EXPECT_EQ(failure, c.read);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(directory.DeleteFile(c.name.c_str(), &failure), c.remove == FileFailure::NONE);
    EXPECT_EQ(failure, c.remove);
    if (c.replace == FileFailure::NONE) continue;  // the one row that writes: below
    EXPECT_FALSE(directory.ReplaceFile(c.name.c_str(), "new", 3, &failure));
    EXPECT_EQ(failure, c.replace);
    // Compared inside the loop, while the scoped trace still names the row, so a side effect is
    // pinned to the name that caused it.
    EXPECT_EQ(test::SnapshotTree(scratch), before);
  }
  // Tells a refusal caused by the name itself, such as a link on the way, from a failure like
  // DENIED.
  EXPECT_TRUE(IsNameRefusal(FileFailure::LINK));
  EXPECT_FALSE(IsNameRefusal(FileFailure::DENIED));

  // A missing directory on the way is made, beneath the root only.
  ASSERT_TRUE(directory.ReplaceFile("missing/x", "new", 3));
  EXPECT_EQ(Read(root / "missing" / "x"), "new");
  EXPECT_EQ(ModeOf(outside / "secret"), 04755u);
  EXPECT_EQ(Read(outside / "secret"), "outside secret");
}

TEST_P(SafeFilesTest, ReadsRegularFilesByEitherSeparator) {
  for (const char* name : {"file.txt", "dir/inner.txt", "dir\\inner.txt"}) {
    SCOPED_TRACE(name);
    FileDescriptor file;
    std::uint64_t length = 0;
    ASSERT_TRUE(directory.OpenForReading(name, file, &length));
    // The buffer takes the length reported at opening, so the first read consumes the file to its
    // end and the one-byte read further down has nothing left.
    std::string content(length, '\0');
    ASSERT_TRUE(ReadExactly(file.Get(), content.data(), content.size()));
    EXPECT_EQ(content, name[0] == 'f' ? "inside" : "inner");
    // Asking for more than the file holds fails rather than returning short.
    char more = 0;
    FileFailure failure = FileFailure::NONE;
    EXPECT_FALSE(ReadExactly(file.Get(), &more, 1, &failure));
    EXPECT_EQ(failure, FileFailure::IO_ERROR);
  }
}

TEST_P(SafeFilesTest, ReplacementKeepsThePermissionBitsWithoutSetIdAndLeavesNoTemporary) {
  Write(root / "tool", "old program");
  ::chmod((root / "tool").c_str(), 06751);
  ASSERT_TRUE(directory.ReplaceFile("tool", "new program", 11));
  EXPECT_EQ(Read(root / "tool"), "new program");
  // 06751 carried the set-user and set-group bits (06000); the new content keeps only 0751, so it
  // does not inherit the old program's privileges.
  EXPECT_EQ(ModeOf(root / "tool"), 0751u);

  ::chmod((root / "file.txt").c_str(), 0400);  // read-only stays read-only
  // An ordinary owner could not write into a 0400 file directly. Going through a temporary works
  // because putting a new file in place needs write access to the folder, not to the old file.
  ASSERT_TRUE(directory.ReplaceFile("file.txt", "", 0));
  EXPECT_EQ(Read(root / "file.txt"), "");
  EXPECT_EQ(ModeOf(root / "file.txt"), 0400u);

  // A new file gets the usual mode for new files; directories are made with either separator.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // umask can only be read by setting it, so the lines above set it to 0 and at once put the old
  // value back. It must be restored before this call creates anything.
  ASSERT_TRUE(directory.ReplaceFile("new\\sub/f.bin", "abc", 3));
  EXPECT_EQ(Read(root / "new" / "sub" / "f.bin"), "abc");
  // The mask clears bits from 0666: with a mask of 022 the result is 0644.
  EXPECT_EQ(ModeOf(root / "new" / "sub" / "f.bin"), 0666u & ~mask);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // rfind with position 0 tests only the start of the name, so npos means that the name does not
    // begin with the temporary prefix.
    EXPECT_EQ(entry.path().filename().string().rfind(".qvtmp-", 0), std::string::npos) << entry.path();
  }
}

TEST_P(SafeFilesTest, TargetThatTurnsIntoALinkBeforeCommitIsLeftAlone) {
  // A replacement goes through Begin, Write and Commit. The target is swapped after Write, the
  // last moment before the new content would take its place.
  FileReplacement replacement;
  ASSERT_TRUE(replacement.Begin(directory, "file.txt"));
  ASSERT_TRUE(replacement.Write("new", 3));
  fs::remove(root / "file.txt");
  fs::create_symlink("../outside/secret", root / "file.txt");
  FileFailure failure = FileFailure::NONE;
  // Commit has to look at the target again, since it was a regular file when Begin accepted it.
  EXPECT_FALSE(replacement.Commit(&failure));
  EXPECT_EQ(failure, FileFailure::LINK);
  EXPECT_TRUE(fs::is_symlink(root / "file.txt"));
  EXPECT_EQ(Read(outside / "secret"), "outside secret");

  // Abandoned (never committed): the target stays, the temporary goes.
  {
    // The inner block ends without a Commit, so the destructor has to remove the temporary.
    FileReplacement abandoned;
    ASSERT_TRUE(abandoned.Begin(directory, "dir/inner.txt"));
    ASSERT_TRUE(abandoned.Write("half", 4));
  }
  EXPECT_EQ(Read(root / "dir" / "inner.txt"), "inner");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root / "dir")) names.push_back(entry.path().filename().string());
  // Comparing the complete listing also shows that no temporary is left, whatever its name.
  EXPECT_EQ(names, std::vector<std::string>{"inner.txt"});
}

// Replacements committed together: each temporary synced before its rename, each folder
// synced once after every rename in it, and the targets that became something else since
// their temporaries were made left alone, without holding back the others.
TEST_P(SafeFilesTest, ReplacementsCommittedTogetherShareTheFolderSyncsAndFailAlone) {
  ::chmod((root / "file.txt").c_str(), 04750);
  struct Case {
    const char* name;
    void (*change)(const fs::path& target);  // what happens to the target before the commit, or null
    FileFailure expected;
  };
  const Case cases[] = {
      {"file.txt", nullptr, FileFailure::NONE},
      {"dir/inner.txt", nullptr, FileFailure::NONE},
      {"became-folder", [](const fs::path& t) { fs::create_directory(t); }, FileFailure::IS_DIRECTORY},
      {"new/made.txt", nullptr, FileFailure::NONE},
      {"became-fifo", [](const fs::path& t) { ::mkfifo(t.c_str(), 0644); }, FileFailure::NOT_REGULAR},
      {"dir/became-link",
       [](const fs::path& t) { fs::create_symlink("../../outside/secret", t); }, FileFailure::LINK},
      {"dir/second.txt", nullptr, FileFailure::NONE},
  };
  constexpr std::size_t COUNT = std::size(cases);
  test::SyncRecorder recorder;
  FileReplacement replacements[COUNT];
  FileReplacement* list[COUNT];
  for (std::size_t i = 0; i < COUNT; ++i) {
    ASSERT_TRUE(replacements[i].Begin(directory, cases[i].name)) << cases[i].name;
    ASSERT_TRUE(replacements[i].Write(cases[i].name, std::strlen(cases[i].name)));
    replacements[i].StartWriteBack();
    list[i] = &replacements[i];
  }
  for (const Case& c : cases) {
    if (c.change != nullptr) c.change(root / c.name);
  }
  FileFailure failures[COUNT];
  EXPECT_FALSE(CommitReplacements(list, COUNT, failures));
  for (std::size_t i = 0; i < COUNT; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(failures[i], cases[i].expected) << DescribeFileFailure(failures[i]);
    if (cases[i].expected == FileFailure::NONE) {
      EXPECT_EQ(Read(root / cases[i].name), cases[i].name);
      EXPECT_EQ(recorder.Durability(root / cases[i].name), "");
    }
  }
  EXPECT_EQ(ModeOf(root / "file.txt"), 0750u);  // kept, without the set-user bit
  EXPECT_TRUE(fs::is_directory(root / "became-folder"));
  EXPECT_TRUE(fs::is_empty(root / "became-folder"));
  EXPECT_EQ(Read(outside / "secret"), "outside secret");
  EXPECT_EQ(recorder.Count(false), COUNT);  // every temporary was synced before any rename
  // The root once for the folder made in it (so "new" itself survives a crash), once after the renames.
  EXPECT_EQ(recorder.DirectorySyncs(root), 2u);
  EXPECT_TRUE(recorder.SyncedHolding(root, "new"));
  EXPECT_EQ(recorder.DirectorySyncs(root / "dir"), 1u);
  EXPECT_EQ(recorder.DirectorySyncs(root / "new"), 1u);
  EXPECT_EQ(recorder.Count(true), 4u);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".qvtmp-", 0), std::string::npos) << entry.path();
  }
}

// What a killed replacement leaves is removed once its process is gone; nothing else is.
TEST_P(SafeFilesTest, StaleTemporariesOfProcessesThatAreGoneAreRemovedAndNothingElse) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);  // reaped: no process has this id now
  const std::string dead = ".qvtmp-" + std::to_string(gone) + "-";
  const std::string ours = ".qvtmp-" + std::to_string(::getpid()) + "-7";
  Write(root / "dir" / (dead + "1"), "left by a killed replacement");
  Write(root / "dir" / (dead + "2"), "another");
  Write(root / "dir" / ours, "ours, maybe in use");
  Write(root / "dir" / ".qvtmp-1-3", "the first process is always alive");
  Write(root / "dir" / (dead + "x"), "not a name this layer makes");
  Write(root / "dir" / ".qvtmp--4", "no process at all");
  fs::create_symlink("../../outside/secret", root / "dir" / (dead + "5"));
  fs::create_directory(root / "dir" / (dead + "6"));
  Write(outside / (dead + "8"), "outside the root");
  fs::create_symlink("../outside", root / "dir" / "out");

  EXPECT_EQ(directory.RemoveStaleTemporaries("dir/inner.txt"), 2u);
  for (const char* left : {"inner.txt", ".qvtmp-1-3", ".qvtmp--4"}) EXPECT_TRUE(fs::exists(root / "dir" / left)) << left;
  for (const std::string& left : {ours, dead + "x", dead + "5", dead + "6"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(root / "dir" / left))) << left;
  EXPECT_FALSE(fs::exists(root / "dir" / (dead + "1")));
  EXPECT_FALSE(fs::exists(root / "dir" / (dead + "2")));
  // The directory's own files, a missing one's folder, the root: never through a link.
  EXPECT_EQ(directory.RemoveStaleTemporaries("dir/out/anything"), 0u);
  EXPECT_EQ(directory.RemoveStaleTemporaries("data/x"), 0u);
  EXPECT_TRUE(fs::exists(outside / (dead + "8")));
  EXPECT_EQ(directory.RemoveStaleTemporaries("missing/x"), 0u);
  EXPECT_EQ(directory.RemoveStaleTemporaries("file.txt"), 0u);
  EXPECT_EQ(Read(outside / "secret"), "outside secret");
}

TEST_P(SafeFilesTest, UnopenedRootRefusesEverything) {
  // Open is not called before the first request, which must then fail as NOT_FOUND and not fall
  // back to the working directory.
  SafeDirectory unopened(GetParam());
  FileFailure failure = FileFailure::NONE;
  EXPECT_FALSE(unopened.ReplaceFile("file.txt", "x", 1, &failure));
  EXPECT_EQ(failure, FileFailure::NOT_FOUND);
  EXPECT_FALSE(unopened.Open((root / "absent").c_str(), false, &failure));
  EXPECT_EQ(failure, FileFailure::NOT_FOUND);
  EXPECT_FALSE(unopened.Open((root / "file.txt").c_str(), false, &failure));
  EXPECT_EQ(failure, FileFailure::NOT_A_DIRECTORY);
  EXPECT_EQ(Read(root / "file.txt"), "inside");
}

// Runs each TEST_P once per resolution mode, so both ways of resolving names must give the same
// results.
INSTANTIATE_TEST_SUITE_P(BothResolutions, SafeFilesTest,
                         ::testing::Values(Resolution::KERNEL_WHEN_AVAILABLE, Resolution::COMPONENT_WALK),
                         [](const ::testing::TestParamInfo<Resolution>& param) {
                           // The returned text becomes part of the test's name, where googletest
                           // accepts only letters, digits and underscores.
                           return param.param == Resolution::COMPONENT_WALK ? std::string("ComponentWalk")
                                                                           : std::string("Kernel");
                         });

// ---- paths a user gave ----

TEST(SafeFilesPlainPaths, SplitIntoDirectoryAndLastComponent) {
  // The directory and last fields are compared only in rows where ok is true. A bare name belongs
  // to ".", and "/a.txt" keeps "/" as its directory. Unlike names beneath a SafeDirectory, these
  // paths may be absolute or climb with "..", but the last component must name something: an empty
  // one, "." and ".." are refused.
  const struct {
    const char* path;
    bool ok;
    const char* directory;
    const char* last;
  } cases[] = {
      {"a.txt", true, ".", "a.txt"},        {"d/e/a.txt", true, "d/e", "a.txt"},
      {"d\\a.txt", true, "d", "a.txt"},     {"/a.txt", true, "/", "a.txt"},
      {"../up/a.txt", true, "../up", "a.txt"}, {"d/", false, "", ""},
      {".", false, "", ""},                 {"d/..", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string directory;
    std::string last;
    FileFailure failure = FileFailure::NONE;
    EXPECT_EQ(SplitPlainPath(c.path, directory, last, &failure), c.ok);
    if (!c.ok) {
      EXPECT_EQ(failure, FileFailure::BAD_NAME);
      continue;
    }
    EXPECT_EQ(directory, c.directory);
    EXPECT_EQ(last, c.last);
  }
}

// The user's own directory links are followed; the file named must still be a regular file,
// and special files are refused at once rather than waited on.
TEST(SafeFilesPlainPaths, UserDirectoryLinksAreFollowedButSpecialFilesRefusedAtOnce) {
  char pattern[] = "/tmp/qv-plain-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path scratch = pattern;
  fs::create_directories(scratch / "real");
  Write(scratch / "real" / "f", "content");
  ::chmod((scratch / "real" / "f").c_str(), 0755);
  fs::create_directory_symlink("real", scratch / "via");
  // Here the last component is itself a link. It is refused even though it leads to a regular
  // file, while a link among the folders before it is followed.
  fs::create_symlink("real/f", scratch / "filelink");
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0644), 0);

  FileDescriptor file;
  std::uint64_t length = 0;
  EXPECT_TRUE(OpenPlainFileForReading((scratch / "via" / "f").c_str(), file, &length));
  EXPECT_EQ(length, 7u);
  FileFailure failure = FileFailure::NONE;
  EXPECT_FALSE(OpenPlainFileForReading((scratch / "filelink").c_str(), file, &length, &failure));
  EXPECT_EQ(failure, FileFailure::LINK);

  // Opening a FIFO normally waits until the other end is opened too, and nobody opens it here. The
  // one-second limit covers both the read and the replace attempt.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(OpenPlainFileForReading((scratch / "fifo").c_str(), file, &length, &failure));
  EXPECT_EQ(failure, FileFailure::NOT_REGULAR);
  EXPECT_FALSE(ReplacePlainFile((scratch / "fifo").c_str(), "x", 1, false, &failure));
  EXPECT_EQ(failure, FileFailure::NOT_REGULAR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The refused replacement must not have put a regular file where the FIFO was.
  EXPECT_EQ(fs::status(scratch / "fifo").type(), fs::file_type::fifo);

  // Replacing through the user's directory link keeps the mode; directories can be made.
  EXPECT_TRUE(ReplacePlainFile((scratch / "via" / "f").c_str(), "new", 3, false));
  // Read by its real path, which shows that the write went through the folder link to the user's
  // file.
  EXPECT_EQ(Read(scratch / "real" / "f"), "new");
  EXPECT_EQ(ModeOf(scratch / "real" / "f"), 0755u);
  // The fourth argument decides whether missing folders are made: with false the call fails as
  // NOT_FOUND, with true the call below creates both made and deeper.
  EXPECT_FALSE(ReplacePlainFile((scratch / "made" / "g").c_str(), "g", 1, false, &failure));
  EXPECT_EQ(failure, FileFailure::NOT_FOUND);
  EXPECT_TRUE(ReplacePlainFile((scratch / "made" / "deeper" / "g").c_str(), "g", 1, true));
  EXPECT_EQ(Read(scratch / "made" / "deeper" / "g"), "g");

  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

// A new file (a private key, say) is made with its final mode from the first byte on and
// never over anything already there: not a file, not a link (followed or not), not a FIFO.
TEST(SafeFilesPlainPaths, CreateMakesOnlyNewFilesWithTheirModeFromTheStart) {
  char pattern[] = "/tmp/qv-create-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path scratch = pattern;
  const mode_t oldMask = ::umask(022);

  EXPECT_TRUE(CreatePlainFile((scratch / "key").c_str(), "secret", 6, 0600, false));
  EXPECT_EQ(Read(scratch / "key"), "secret");
  EXPECT_EQ(ModeOf(scratch / "key"), 0600u);
  EXPECT_TRUE(CreatePlainFile((scratch / "key.pub").c_str(), "public", 6, 0644, false));
  EXPECT_EQ(ModeOf(scratch / "key.pub"), 0644u);
  EXPECT_TRUE(CreatePlainFile((scratch / "empty").c_str(), "", 0, 0600, false));
  EXPECT_EQ(fs::file_size(scratch / "empty"), 0u);

  Write(scratch / "victim", "keep");
  fs::create_symlink("victim", scratch / "link");
  fs::create_symlink("nowhere", scratch / "dangling");
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;
    FileFailure expected;
  };
  const Case cases[] = {
      {"key", FileFailure::ALREADY_EXISTS},       {"link", FileFailure::ALREADY_EXISTS},
      {"dangling", FileFailure::ALREADY_EXISTS},  {"fifo", FileFailure::ALREADY_EXISTS},
      {"missing/key", FileFailure::NOT_FOUND},    {"", FileFailure::BAD_NAME},
  };
  for (const Case& c : cases) {
    FileFailure failure = FileFailure::NONE;
    const std::string path = c.name[0] == '\0' ? std::string() : (scratch / c.name).string();
    EXPECT_FALSE(CreatePlainFile(path.c_str(), "new", 3, 0600, false, &failure)) << c.name;
    EXPECT_EQ(failure, c.expected) << c.name << ": " << DescribeFileFailure(failure);
  }
  EXPECT_EQ(Read(scratch / "key"), "secret");
  EXPECT_EQ(Read(scratch / "victim"), "keep") << "nothing written through the link";
  EXPECT_FALSE(fs::exists(scratch / "nowhere")) << "the dangling link's target is not made";

  ::umask(oldMask);
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

}  // namespace
}  // namespace qv
