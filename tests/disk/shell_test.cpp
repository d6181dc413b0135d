/*
 * Checks the shell refresh calls through the log they print and the changes they hand to a sink.
 * The fixture installs a collecting sink before each test and removes it afterwards, since the
 * sink is shared by all callers. ShellNotify reports the folder of a path with backslashes, while
 * shell_update_dir and ShellRefreshFile rewrite the caller's own string and report that.
 */
#include "shell.h"

#include <gtest/gtest.h>

namespace {

struct ShellNotifyTest : ::testing::Test {
  std::vector<ShellChange> got;
  void SetUp() override {
    // The sink holds a pointer to this fixture, so TearDown must remove it before the fixture is
    // destroyed.
    set_shell_notify_sink([this](const ShellChange& c) { got.push_back(c); });
  }
  void TearDown() override { set_shell_notify_sink({}); }
};

TEST_F(ShellNotifyTest, FolderOfThePathIsRefreshed) {
  struct Case {
    const char* path;
    char letter;
    int code;
    const char* folder;  // nullptr: nothing is logged or sent
  };
  const Case cases[] = {
      {nullptr, 'S', 7, nullptr},
      {"/d/f.txt", 'S', 32, nullptr},  // the up-sync scan's "in step": no notice at all
      {"C:/x/y\\z.txt", 'B', 9, "C:\\x\\y"},
      {"/home/u/Drive/f.txt", 'S', 7, "\\home\\u\\Drive"},  // a file at the top refreshes the folder itself
      {"/top", 'E', 8, ""},
      {"plain", 'R', 6, ""},  // no separator: the notice names an empty path
  };
  // Each case starts with an empty list, so exactly one change may come from the call. For "/top"
  // the text before the only separator is empty, hence the empty folder.
  for (const auto& c : cases) {
    got.clear();
    testing::internal::CaptureStdout();
    ShellNotify(c.path, c.letter, c.code);
    std::string out = testing::internal::GetCapturedStdout();
    // A null path and code 32 stop the call before both outputs, so neither a log line nor a
    // change may appear.
    if (!c.folder) {
      EXPECT_TRUE(out.empty()) << out;
      EXPECT_TRUE(got.empty()) << (c.path ? c.path : "(null)");
      continue;
    }
    std::string line = "ShellNotify (" + std::to_string(c.code) + "): '" + c.letter + "' " + c.path;
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(out.find("[shell.cpp:"), std::string::npos) << out;  // the module the line names
    ASSERT_EQ(got.size(), 1u) << c.path;
    EXPECT_EQ(got[0].event, SHCNE_UPDATEDIR);
    EXPECT_EQ(got[0].folder, c.folder);
    EXPECT_EQ(got[0].path, c.path);
    EXPECT_EQ(got[0].letter, c.letter);
    EXPECT_EQ(got[0].code, c.code);
  }
}

TEST_F(ShellNotifyTest, RefreshesChangeTheCallersTextInPlace) {
  std::string dir = "/home/u/Drive/sub";
  std::string file = "/home/u/Drive/sub/a b.txt";
  testing::internal::CaptureStdout();
  // Both calls take the string by reference and turn its slashes into backslashes, so a caller
  // that needs the original spelling must keep a copy.
  shell_update_dir(dir);
  ShellRefreshFile(file);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(dir, "\\home\\u\\Drive\\sub");
  EXPECT_EQ(file, "\\home\\u\\Drive\\sub\\a b.txt");
  // The file's line, from its own module.
  EXPECT_NE(out.find(":ShellRefreshFile] \\home\\u\\Drive\\sub\\a b.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[shell_win.cpp:"), std::string::npos) << out;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, SHCNE_UPDATEDIR);
  // Compared with the already rewritten strings: the sink sees the backslash form, a folder as
  // UPDATEDIR and a file as UPDATEITEM.
  EXPECT_EQ(got[0].folder, dir);
  EXPECT_EQ(got[1].event, SHCNE_UPDATEITEM);
  EXPECT_EQ(got[1].folder, file);
  EXPECT_EQ(got[1].code, 0);
}

TEST_F(ShellNotifyTest, WithoutASinkOnlyTheLogRemains) {
  // Replaces the fixture's sink with an empty one. Both calls must cope with that, and the list
  // must stay empty.
  set_shell_notify_sink({});
  std::string file = "/d/f.txt";
  testing::internal::CaptureStdout();
  ShellNotify("/d/f.txt", 'S', 7);
  ShellRefreshFile(file);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ShellNotify (7): 'S' /d/f.txt"), std::string::npos);
  EXPECT_TRUE(got.empty());
}

}  // namespace
