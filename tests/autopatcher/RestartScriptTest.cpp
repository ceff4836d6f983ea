// The restart script: exact text, names that cannot be quoted, and when nothing is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "AutopatcherTestSupport.h"
#include "autopatcher/RestartScript.h"

namespace qv {
namespace {

using aptest::TempDir;

std::string ReadText(const std::filesystem::path& path) {
  const aptest::Bytes bytes = aptest::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A restart list of names, as the autopatcher keeps it (no data, lengths 0).
struct ListOf : FileList {
  ListOf(std::initializer_list<const char*> names) {
    // Entries are added in the order of the initializer list, and the expected script texts rely
    // on that order.
    for (const char* name : names) AddEntry(name, nullptr, 0, 0, 0);
  }
};

class RestartScriptTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so files written by one test do not show up in
  // another's directory.
  TempDir dir;
};

TEST_F(RestartScriptTest, TwoEntriesInOrder) {
  const ListOf list({"a.dll", "b.dll"});
  const std::string script = (dir / "restart.txt").string();
  // The directory is joined to each name as plain text, so "game/../" stays unresolved in the
  // output. The second rename argument is the listed name without the directory.
  ASSERT_TRUE(WriteRestartScript(script.c_str(), "game/../", list, "game/Release/tovel.exe"));
  EXPECT_EQ(ReadText(script),
            "#Sleep 1000\n"
            "del /q \"game/../a.dll\"\n"
            "rename \"game/../a.dll.patched.tmp\" \"a.dll\"\n"
            "del /q \"game/../b.dll\"\n"
            "rename \"game/../b.dll.patched.tmp\" \"b.dll\"\n"
            "#CreateProcess \"game/Release/tovel.exe\"\n"
            "#DeleteThisFile\n");
}

TEST_F(RestartScriptTest, EmptyCommandAndEmptyList) {
  // A name with a subfolder keeps it in the rename target: "x/y.pak", not "y.pak".
  EXPECT_EQ(BuildRestartScript("d/", ListOf({"x/y.pak"}), ""),
            "#Sleep 1000\ndel /q \"d/x/y.pak\"\nrename \"d/x/y.pak.patched.tmp\" \"x/y.pak\"\n"
            "#CreateProcess \"\"\n#DeleteThisFile\n");
  EXPECT_EQ(BuildRestartScript("d/", FileList(), ""), "#Sleep 1000\n#CreateProcess \"\"\n#DeleteThisFile\n");
}

TEST_F(RestartScriptTest, NamesThatCannotBeQuotedAreLeftOut) {
  // A quote would end the quoted argument early, and a line break would let the rest of the name
  // stand as its own script line. Spaces are harmless inside quotes. A refused name loses both its
  // lines, while later entries are still written.
  const ListOf list({"ok.dll", "say\"hi\".dll", "cr\r.dll", "lf\n#DeleteThisFile", "also ok.dll"});
  EXPECT_EQ(BuildRestartScript("d/", list, "run"),
            "#Sleep 1000\n"
            "del /q \"d/ok.dll\"\nrename \"d/ok.dll.patched.tmp\" \"ok.dll\"\n"
            "del /q \"d/also ok.dll\"\nrename \"d/also ok.dll.patched.tmp\" \"also ok.dll\"\n"
            "#CreateProcess \"run\"\n#DeleteThisFile\n");
}

TEST_F(RestartScriptTest, NothingIsWrittenWithoutANameOrWithAnUnquotableDirectoryOrCommand) {
  const ListOf list({"a.dll"});
  const std::string script = (dir / "restart.txt").string();
  EXPECT_FALSE(WriteRestartScript("", "d/", list, ""));
  EXPECT_FALSE(WriteRestartScript(nullptr, "d/", list, ""));
  // Unlike a bad name, which costs one entry, a bad directory or command refuses the whole script.
  EXPECT_FALSE(WriteRestartScript(script.c_str(), "d\"/", list, ""));
  EXPECT_FALSE(WriteRestartScript(script.c_str(), "d/", list, "run\nnow"));
  EXPECT_FALSE(std::filesystem::exists(script));
  // A script name that is a directory cannot be written.
  std::filesystem::create_directories(dir / "taken");
  EXPECT_FALSE(WriteRestartScript((dir / "taken").string().c_str(), "d/", list, ""));
}

TEST_F(RestartScriptTest, AnOlderScriptIsReplacedWhole) {
  const std::string script = (dir / "restart.txt").string();
  // The new script is only 89 bytes, so any tail left from these 10000 would fail the comparison.
  aptest::WriteFile(script, aptest::Bytes(10000, 'x'));
  ASSERT_TRUE(WriteRestartScript(script.c_str(), "d/", ListOf({"a"}), "c"));
  EXPECT_EQ(ReadText(script), BuildRestartScript("d/", ListOf({"a"}), "c"));
  int entries = 0;
  // Each regular file adds 1 and anything else 0.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) entries += entry.is_regular_file();
  EXPECT_EQ(entries, 1);  // no temporary left beside it
}

}  // namespace
}  // namespace qv
