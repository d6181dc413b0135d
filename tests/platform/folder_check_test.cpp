// What keeps a folder from being synchronised, asked as the process that
// would use it: the kinds that have their own exit codes.
#include "platform/folder_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

TEST(FolderCheck, EachKindOfUnusableFolder) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path("ok/a.txt"), "a"));
  ASSERT_TRUE(zvtest::write_file(home.path("file"), "x"));
  ASSERT_EQ(symlink(home.path("ok").c_str(), home.path("link").c_str()), 0);
  ASSERT_EQ(symlink(home.path("file").c_str(), home.path("link_to_file").c_str()), 0);
  for (const char* d : {"closed", "no_search", "no_list"}) ASSERT_EQ(mkdir(home.path(d).c_str(), 0700), 0);
  ASSERT_EQ(chmod(home.path("closed").c_str(), 0), 0);
  ASSERT_EQ(chmod(home.path("no_search").c_str(), 0600), 0);  // listed, not entered
  ASSERT_EQ(chmod(home.path("no_list").c_str(), 0300), 0);    // entered, not listed

  struct Case {
    const char* path;
    zv::folder_problem want;
    int err;
  } cases[] = {
      {"ok", zv::FOLDER_OK, 0},
      {"link", zv::FOLDER_OK, 0},
      {"gone", zv::FOLDER_MISSING, ENOENT},
      {"file", zv::FOLDER_NOT_FOLDER, 0},
      {"link_to_file", zv::FOLDER_NOT_FOLDER, 0},
      {"file/below", zv::FOLDER_NOT_FOLDER, 0},
      {"closed", zv::FOLDER_UNREADABLE, EACCES},
      {"no_search", zv::FOLDER_UNREADABLE, EACCES},
      {"no_list", zv::FOLDER_UNREADABLE, EACCES},
  };
  for (const Case& c : cases) {
    // Without the capabilities that let root pass file permissions, as the
    // user's own process.
    const int got = zvtest::run_in_child(
        [&] {
          int err = -1;
          const zv::folder_problem p = zv::check_folder(home.path(c.path), &err);
          return p == c.want && err == c.err ? 0 : 10 + static_cast<int>(p);
        },
        true);
    EXPECT_EQ(got, 0) << c.path;
  }
  for (const char* d : {"closed", "no_search", "no_list"}) chmod(home.path(d).c_str(), 0700);
}

}  // namespace
