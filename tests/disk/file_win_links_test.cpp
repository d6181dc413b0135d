/*
 * Checks the symlink, named stream and socket startup calls against a real file system in a
 * temporary home. The link test makes links, reads them back and provokes the failures, comparing
 * numeric error codes. The stream tests share a fixture that prepares one file and is skipped
 * where the folder cannot hold user attributes; they write a value, then read it back through the
 * same path or an equivalent spelling of it.
 */
#include "file_win_links.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file_win.h"
#include "platform/xattr.h"
#include "support/temp_home.h"

namespace {

TEST(Links, MakeAndRead) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path("target/f"), "f"));
  const std::string link = home.path("link");
  EXPECT_EQ(utf8_symlink(home.path("target").c_str(), link.c_str()), 0);
  // The name is taken now, so the same call that just returned 0 must answer 183 and not replace
  // the link.
  EXPECT_EQ(utf8_symlink(home.path("target").c_str(), link.c_str()), 183);
  EXPECT_EQ(utf8_symlink(home.path("target").c_str(), home.path("no/dir/link").c_str()), 2);

  // Both start at -1, so the zero in err proves that the call wrote it.
  int kind = -1, err = -1;
  EXPECT_EQ(utf8_readlink(link.c_str(), &kind, &err), home.path("target"));
  EXPECT_EQ(kind, LINK_KIND_SYMLINK);
  EXPECT_EQ(err, 0);

  // The target need not exist, as a link only stores text. All 1000 characters must come back, so
  // a short fixed buffer would fail here.
  const std::string long_target(1000, 'x');
  ASSERT_EQ(utf8_symlink(long_target.c_str(), home.path("long").c_str()), 0);
  EXPECT_EQ(utf8_readlink(home.path("long").c_str(), &kind, &err), long_target);

  EXPECT_EQ(utf8_readlink(home.path("target/f").c_str(), &kind, &err), "");
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(err, 4390);  // not a link
  EXPECT_EQ(utf8_readlink(home.path("none").c_str(), &kind, &err), "");
  EXPECT_EQ(err, 2);
}

class NamedStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zv::xattr_supported(home_.root())) GTEST_SKIP() << "no user extended attributes in " << home_.root();
    file_ = home_.path("f.txt");
    ASSERT_TRUE(zvtest::write_file(file_, "content"));
  }
  zvtest::TempHome home_;
  std::string file_;
};

TEST_F(NamedStreams, WriteKeepsTheFileTimeAndReadsWithALimit) {
  utime_times t{1500000000, 1500000000};
  ASSERT_EQ(utf8_utime(file_.c_str(), &t), 0);
  // The length is given because the value holds a zero byte: 4 + 1 + 6 = 11 bytes. Without it the
  // string would end after "binn".
  const std::string value("binn\0record", 11);
  ASSERT_EQ(setxattr(file_.c_str(), "com.rurovozudu.disk", value), 0);
  file_stat64 st;
  ASSERT_EQ(utf8_stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.mtime, 1500000000);

  std::string out;
  EXPECT_EQ(getxattr(file_.c_str(), "com.rurovozudu.disk", &out, 100000), 11);
  EXPECT_EQ(out, value);
  // A value longer than the limit is cut, not refused: 4 of the 11 bytes arrive, and the result
  // counts the bytes delivered.
  EXPECT_EQ(getxattr(file_.c_str(), "com.rurovozudu.disk", &out, 4), 4);
  EXPECT_EQ(out, "binn");
  errno = 0;
  EXPECT_EQ(getxattr(file_.c_str(), "other", &out, 10), -1);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(NamedStreams, MissingFileIsNotCreated) {
  const std::string missing = home_.path("missing.txt");
  EXPECT_EQ(setxattr(missing.c_str(), "com.rurovozudu.disk", "x"), -1);
  EXPECT_EQ(errno, ENOENT);
  struct stat st {};
  EXPECT_NE(stat(missing.c_str(), &st), 0);
}

TEST_F(NamedStreams, TooBigIsAnErrorAndKeepsTheOldValue) {
  ASSERT_EQ(setxattr(file_.c_str(), "s", "old"), 0);
  // Linux allows at most 65536 bytes in one attribute value, so 70000 cannot fit; a file system
  // with less room may report ENOSPC instead.
  EXPECT_EQ(setxattr(file_.c_str(), "s", std::string(70000, 'v')), -1);
  EXPECT_TRUE(errno == E2BIG || errno == ENOSPC) << errno;
  std::string out;
  EXPECT_EQ(getxattr(file_.c_str(), "s", &out, 100000), 3);
  EXPECT_EQ(out, "old");
}

TEST_F(NamedStreams, NfdStoredNameIsFoundByNfc) {
  const std::string nfd = home_.path("Gru\xcc\x88n");
  ASSERT_TRUE(zvtest::write_file(nfd, "x"));
  ASSERT_EQ(setxattr(nfd.c_str(), "k", "v"), 0);
  std::string out;
  EXPECT_EQ(getxattr(home_.path("Gr\xc3\xbcn").c_str(), "k", &out, 10), 1);
  EXPECT_EQ(out, "v");
}

TEST(SocketStartup, AlwaysSucceeds) {
  EXPECT_EQ(wsa_init(), 0);
  EXPECT_EQ(wsa_init(), 0);
}

}  // namespace
