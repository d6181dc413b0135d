#include "platform/xattr.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_home.h"

namespace {

class Xattr : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zv::xattr_supported(home_.root())) GTEST_SKIP() << "no user extended attributes in " << home_.root();
    file_ = home_.path("f");
    ASSERT_TRUE(zvtest::write_file(file_, "content"));
  }
  zvtest::TempHome home_;
  std::string file_;
};

TEST_F(Xattr, WriteReadListRemove) {
  const std::string bin("\x00\x01\xff binn", 8);
  ASSERT_EQ(zv::xattr_set(file_, "com.rurovozudu.disk", bin), 0);
  ASSERT_EQ(zv::xattr_set(file_, "empty", ""), 0);
  std::string v;
  ASSERT_EQ(zv::xattr_get(file_, "com.rurovozudu.disk", &v), 0);
  EXPECT_EQ(v, bin);
  ASSERT_EQ(zv::xattr_get(file_, "empty", &v), 0);
  EXPECT_EQ(v, "");

  std::vector<std::string> names;
  ASSERT_EQ(zv::xattr_list(file_, &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.rurovozudu.disk", "empty"}));

  EXPECT_EQ(zv::xattr_remove(file_, "empty"), 0);
  EXPECT_EQ(zv::xattr_get(file_, "empty", &v), ENODATA);
  EXPECT_EQ(zv::xattr_remove(file_, "empty"), ENODATA);
  EXPECT_EQ(zvtest::read_file_text(file_), "content");
}

TEST_F(Xattr, MissingFileIsNeverCreated) {
  const std::string missing = home_.path("missing");
  std::string v;
  EXPECT_EQ(zv::xattr_set(missing, "a", "1"), ENOENT);
  EXPECT_EQ(zv::xattr_get(missing, "a", &v), ENOENT);
  struct stat st {};
  EXPECT_NE(stat(missing.c_str(), &st), 0);
  EXPECT_FALSE(zv::xattr_supported(home_.path("missing-dir")));
}

// A value the file system cannot hold is an error; the old value stays.
TEST_F(Xattr, TooBigIsAnErrorNotACutValue) {
  ASSERT_EQ(zv::xattr_set(file_, "s", "old"), 0);
  int e = zv::xattr_set(file_, "s", std::string(70000, 'x'));
  EXPECT_TRUE(e == E2BIG || e == ENOSPC) << e;
  std::string v;
  ASSERT_EQ(zv::xattr_get(file_, "s", &v), 0);
  EXPECT_EQ(v, "old");
}

// Read relative to the folder, a stream reads as by its path: values of
// every size (a binn record, empty, one past the first size asked), a
// missing stream, and the entry the descriptor does not reach.
TEST_F(Xattr, ReadThroughTheFolderAsByPath) {
  const int dir = open(home_.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const std::string big(3000, 'b');
  for (const std::string& value : {std::string("\x00\x01\xff binn", 8), std::string(), big}) {
    ASSERT_EQ(zv::xattr_set(file_, "s", value), 0);
    std::string by_path, by_folder = "stale";
    ASSERT_EQ(zv::xattr_get(file_, "s", &by_path), 0);
    ASSERT_EQ(zv::xattr_get_at(dir, "f", file_, "s", &by_folder), 0);
    EXPECT_EQ(by_folder, by_path);
    EXPECT_EQ(by_folder, value);
  }
  std::string v;
  EXPECT_EQ(zv::xattr_get_at(dir, "f", file_, "none", &v), ENODATA);
  EXPECT_EQ(zv::xattr_get_at(dir, "missing", home_.path("missing"), "s", &v), ENOENT);
  // Without a folder (-1) the path is read.
  ASSERT_EQ(zv::xattr_get_at(-1, "ignored", file_, "s", &v), 0);
  EXPECT_EQ(v, big);
  close(dir);
}

}  // namespace
