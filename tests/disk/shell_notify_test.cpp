/*
 * Runs ShellNotify over a table of paths and compares its two outputs, the printed log line and
 * the change handed to the registered sink. The sink is shared state that outlives a call and here
 * captures a local vector by reference, so it is set first and emptied before the test ends.
 */
#include "shell_notify.h"

#include <gtest/gtest.h>

namespace {

TEST(ShellNotifyTest, FolderOfThePathReachesTheSink) {
  std::vector<ShellChange> got;
  set_shell_notify_sink([&got](const ShellChange& c) { got.push_back(c); });
  struct Case {
    const char* path;
    char letter;
    int code;
    const char* folder;  // nullptr: the sink is not called
    bool logged;
  };
  const Case cases[] = {
      {nullptr, 'S', 7, nullptr, false},
      {"/d/f.txt", 'S', 32, nullptr, false},
      {"C:/x/y\\z.txt", 'B', 9, "C:\\x\\y", true},
      {"/home/u/Drive/f.txt", 'S', 7, "\\home\\u\\Drive", true},
      {"/top", 'E', 8, "", true},
      {"plain", 'R', 6, nullptr, true},
  };
  // Logging and sending are judged apart, because "plain" has no separator and is logged without
  // reaching the sink.
  for (const auto& c : cases) {
    got.clear();
    testing::internal::CaptureStdout();
    ShellNotify(c.path, c.letter, c.code);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.logged) {
      std::string line = "ShellNotify (" + std::to_string(c.code) + "): '" + c.letter + "' " + c.path;
      EXPECT_NE(out.find(line), std::string::npos) << out;
    } else {
      EXPECT_TRUE(out.empty()) << out;
    }
    if (!c.folder) {
      EXPECT_TRUE(got.empty()) << (c.path ? c.path : "(null)");
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.path;
    EXPECT_EQ(got[0].folder, c.folder);
    EXPECT_EQ(got[0].path, c.path);
    EXPECT_EQ(got[0].letter, c.letter);
    EXPECT_EQ(got[0].code, c.code);
  }
  // Emptying the sink also drops its reference to the local vector.
  set_shell_notify_sink({});
  testing::internal::CaptureStdout();
  ShellNotify("/d/f.txt", 'S', 7);  // no sink: the log alone
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(got.empty());
}

}  // namespace
