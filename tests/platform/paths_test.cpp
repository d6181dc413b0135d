/*
 * Checks that the base folders are derived from environment variables at the time of the call, and
 * that nested folders are created with the requested mode.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_home.h"

TEST(Paths, FollowTheEnvironment) {
  zvtest::TempHome home;
  EXPECT_EQ(zv::home_dir(), home.root() + "/home");
  EXPECT_EQ(zv::config_home(), home.root() + "/home/.config");
  EXPECT_EQ(zv::app_data_dir(), home.root() + "/home/.config/Zelvan/Desktop/3.0");
  EXPECT_EQ(zv::temp_dir(), home.root() + "/tmp");
  // Without the variable the path falls back to .config under the home folder.
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(zv::config_home(), home.root() + "/home/.config");
  // The trailing slash is dropped, so callers can append "/name".
  setenv("XDG_CACHE_HOME", (home.root() + "/c/").c_str(), 1);
  EXPECT_EQ(zv::cache_home(), home.root() + "/c");
}

TEST(Paths, MakeDirsCreatesParentsWithMode) {
  zvtest::TempHome home;
  std::string d = home.path("a/b/c");
  ASSERT_EQ(zv::make_dirs(d, 0700), 0);
  struct stat st {};
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(zv::make_dirs(d), 0);  // existing is fine
  ASSERT_TRUE(zvtest::write_file(home.path("f"), "x"));
  EXPECT_EQ(zv::make_dirs(home.path("f")), ENOTDIR);
}
