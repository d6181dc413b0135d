/*
 * Checks that a volume's serial number is the same for its root, a folder, a file and the current
 * directory, and that a failed query is reported.
 */
#include "platform/volume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/win_errors.h"
#include "support/temp_home.h"

namespace {

TEST(Volume, SerialIsPerVolume) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path("a/f"), "x"));
  uint32_t root = 0, file = 0, dir = 0, cwd = 0;
  ASSERT_EQ(zv::volume_serial(home.root(), &root), 0);
  ASSERT_EQ(zv::volume_serial(home.path("a/f"), &file), 0);
  ASSERT_EQ(zv::volume_serial(home.path("a"), &dir), 0);
  EXPECT_EQ(root, file);
  EXPECT_EQ(root, dir);

  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(home.path("a").c_str()), 0);
  EXPECT_EQ(zv::current_volume_serial(&cwd), 0);
  // The old directory is restored before the check, since it is shared by the whole process.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(cwd, root);

  // A failed call must leave the caller's value alone, so it starts at a number other than 0.
  uint32_t untouched = 7;
  EXPECT_EQ(zv::volume_serial(home.path("missing/x"), &untouched), zv::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(untouched, 7u);
}

}  // namespace
