/*
 * Exercises the file calls that take UTF-8 paths: opening, normalising names, renaming, making
 * folders, resizing, setting times and finding who holds a file open. Each test that touches the
 * disk builds its own temporary home, runs a call and then checks the result on disk, often with
 * plain POSIX calls so that a wrapper is not its own witness. Failures are compared as numbers:
 * some come as the return value, some through errno, and those of renames through
 * get_rename_errno, which is read right after the call.
 */
#include "file_win.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "path_rules.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

const std::string kNfc = "Gr\xc3\xbc\xc3\x9f.txt";   // "Grüß.txt", composed
const std::string kNfd = "Gru\xcc\x88\xc3\x9f.txt";  // the same, decomposed

// lstat looks at the name itself, so a link counts as existing even when its target is gone.
bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

TEST(FileWin, NfdStoredNameOpensByItsNfcForm) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path(kNfd), "decomposed"));
  const std::string nfc_path = home.path(kNfc);

  FILE* f = utf8_fopen(nfc_path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[32] = {};
  // The word "decomposed" has 10 bytes, which shows that the composed path reached the file stored
  // under the decomposed name.
  EXPECT_EQ(fread(buf, 1, sizeof buf, f), 10u);
  fclose(f);
  EXPECT_EQ(utf8_fopen_1(nfc_path.c_str(), "rb"), nullptr);  // only the retry finds it

  file_stat64 st;
  ASSERT_EQ(utf8_stat(nfc_path.c_str(), &st), 0);
  EXPECT_EQ(st.size, 10);
  EXPECT_EQ(read_file(nfc_path.c_str()), "decomposed");
  EXPECT_TRUE(utf8_FileExists(nfc_path.c_str()));

  // Writing is never retried: "wb" makes a new composed name beside it.
  f = utf8_fopen(nfc_path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(zvtest::read_file_text(home.path(kNfd)), "decomposed");
  EXPECT_TRUE(exists(nfc_path));
}

TEST(FileWin, Normalisation) {
  std::string s = kNfd;
  EXPECT_EQ(utf8_normalize_nfc(s), kNfc);
  EXPECT_EQ(s, kNfc);
  EXPECT_EQ(utf8_normalize_nfd(kNfc.c_str()), kNfd);
  EXPECT_EQ(utf8_normalize_nfd(kNfd.c_str()), kNfd);
  // A composition that grows in bytes is kept whole, never cut to the old length.
  std::string grows = "\xe0\xa5\x98";  // U+0958, NFC decomposes it to two characters
  // Three bytes become six: U+0958 turns into U+0915 and U+093C, each three bytes long. A result
  // written back into the old length would lose the second character.
  EXPECT_EQ(utf8_normalize_nfc(grows), "\xe0\xa4\x95\xe0\xa4\xbc");
  // The byte 0xFF cannot occur in UTF-8, so there is nothing to normalise and the string must come
  // back unchanged.
  std::string bad = "a\xff";
  EXPECT_EQ(utf8_normalize_nfc(bad), "a\xff");
  // The first argument picks the direction: 1 composes "e" plus U+0301 into U+00E9, and 2 takes it
  // apart again.
  EXPECT_EQ(try_normalization(1, u"e\u0301"), u"\u00e9");
  EXPECT_EQ(try_normalization(2, u"\u00e9"), u"e\u0301");
  EXPECT_TRUE(is_special_folder_name("/root/Загруженные файлы/x"));
  EXPECT_FALSE(is_special_folder_name("/root/Downloads/x"));
}

TEST(FileWin, RenameCreatesMissingParentsAndKeepsFolders) {
  zvtest::TempHome home;
  const std::string src = home.path("src.txt");
  ASSERT_TRUE(zvtest::write_file(src, "s"));
  const std::string dst = home.path("new/deep/dst.txt");
  // Neither "new" nor "new/deep" exists yet, so the rename has to make both before it can move the
  // file.
  ASSERT_EQ(utf8_rename(src.c_str(), dst.c_str()), 0);
  EXPECT_EQ(get_rename_errno(), 0);
  EXPECT_EQ(zvtest::read_file_text(dst), "s");
  EXPECT_FALSE(exists(src));

  // A file replaces a file.
  ASSERT_TRUE(zvtest::write_file(src, "newer"));
  ASSERT_EQ(utf8_rename(src.c_str(), dst.c_str()), 0);
  EXPECT_EQ(zvtest::read_file_text(dst), "newer");

  // A folder never replaces a folder, even an empty one: 17 tells the
  // caller to merge.
  ASSERT_TRUE(zvtest::write_file(home.path("d1/a"), "a"));
  ASSERT_EQ(mkdir(home.path("d2").c_str(), 0700), 0);
  // POSIX rename would replace the empty d2 without complaint, so the refusal has to come from
  // utf8_rename itself.
  EXPECT_EQ(utf8_rename(home.path("d1").c_str(), home.path("d2").c_str()), -1);
  EXPECT_EQ(get_rename_errno(), 17);
  EXPECT_EQ(zvtest::read_file_text(home.path("d1/a")), "a");

  // Without folder creation.
  ASSERT_TRUE(zvtest::write_file(src, "x"));
  EXPECT_EQ(utf8_rename_file_nc(src.c_str(), home.path("nope/x").c_str()), -1);
  EXPECT_EQ(get_rename_errno(), 2);
  EXPECT_TRUE(exists(src));
  // This variant still moves whole folders when the parent exists, and the success clears the 2
  // left by the failure before it.
  EXPECT_EQ(utf8_rename_file_nc(home.path("d1").c_str(), home.path("d3").c_str()), 0);
  EXPECT_EQ(get_rename_errno(), 0);
}

TEST(FileWin, FolderCreationRecordsTheError) {
  zvtest::TempHome home;
  // The last part of the path is taken as a file name: a, b and c are made, "file" is not.
  EXPECT_EQ(create_parent_dirs_err(home.path("a/b/c/file").c_str()), 0);
  EXPECT_TRUE(utf8_IsDirectory(home.path("a/b/c").c_str()));
  EXPECT_FALSE(exists(home.path("a/b/c/file")));
  EXPECT_EQ(create_parent_dirs_err(home.path("a/b/c/file").c_str()), 0);  // all there: no error

  EXPECT_EQ(utf8_mkdir(home.path("m").c_str()), 1);
  // Here 1 means the folder was made and 0 that it was not, the reverse of the zero for success
  // used by create_parent_dirs_err.
  EXPECT_EQ(utf8_mkdir(home.path("m").c_str()), 0);  // existing
  EXPECT_EQ(utf8_mkdir(""), 1);
  EXPECT_EQ(utf8_CreateLongDirectory("/"), 1);

  // A file in the way: the folder below it cannot be made (path not found).
  ASSERT_TRUE(zvtest::write_file(home.path("blocker"), "f"));
  EXPECT_EQ(create_parent_dirs_err(home.path("blocker/sub/file").c_str()), 3);

  int err = 0;
  std::string app = "untouched";
  // When the parent folders cannot be made, the error goes to err and the app string keeps
  // whatever the caller had in it.
  EXPECT_EQ(CreateFilePath(home.path("blocker/sub/file").c_str(), &err, &app), nullptr);
  EXPECT_EQ(err, 3);
  EXPECT_EQ(app, "untouched");

  FILE* f = CreateFilePath(home.path("x/y/z.bin").c_str(), &err, &app);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(err, 0);
  fclose(f);
  EXPECT_TRUE(exists(home.path("x/y/z.bin")));
  // On Linux fopen can open a folder for reading and fail only at the first read, so utf8_fopen
  // must refuse it up front with EACCES.
  EXPECT_EQ(utf8_fopen(home.path("x").c_str(), "rb"), nullptr);  // a folder does not open
  EXPECT_EQ(errno, EACCES);
}

TEST(FileWin, ChsizePastTwoGigabytesOnASparseFile) {
  zvtest::TempHome home;
  const std::string p = home.path("sparse.bin");
  FILE* f = utf8_fopen(p.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  const int fd = fileno(f);
  // The value is 3221225477, above the 2147483647 a signed 32-bit size can hold. The 64-bit
  // operand matters, since shifting a plain int this far would overflow.
  const int64_t big = (int64_t{3} << 30) + 5;  // 3 GiB + 5
  ASSERT_EQ(utf8_chsize(fd, big), 0);
  // ftruncate leaves the file position alone, so the resize must also move it to the new end.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), big);
  file_stat64 st;
  ASSERT_EQ(file_fstat(fd, &st), 0);
  EXPECT_EQ(st.size, big);
  EXPECT_EQ(utf8_FileSize(p.c_str()), big);
  ASSERT_EQ(utf8_chsize(fd, 100), 0);
  EXPECT_EQ(utf8_FileSize(p.c_str()), 100);
  fclose(f);
  errno = 0;
  EXPECT_EQ(utf8_chsize(-1, 10), -1);
  EXPECT_EQ(errno, 9);
}

TEST(FileWin, TimesAndReadOnly) {
  zvtest::TempHome home;
  const std::string p = home.path("t.txt");
  ASSERT_TRUE(zvtest::write_file(p, "t"));
  utime_times t;
  // The two times differ so that swapping access and modification time would show.
  t.actime = 1500000000;
  t.modtime = 1600000000;
  ASSERT_EQ(utf8_utime(p.c_str(), &t), 0);
  file_stat64 st;
  ASSERT_EQ(utf8_stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.mtime, 1600000000);
  EXPECT_EQ(st.atime, 1500000000);
  EXPECT_EQ(utf8_utime(home.path("none").c_str(), &t), -1);
  EXPECT_EQ(errno, ENOENT);

  EXPECT_FALSE(utf8_is_readonly(p.c_str()));
  utf8_set_ro(p.c_str());
  EXPECT_TRUE(utf8_is_readonly(p.c_str()));
  struct stat ps {};
  ASSERT_EQ(stat(p.c_str(), &ps), 0);
  // All three write bits, for owner, group and others, have to be gone.
  EXPECT_EQ(ps.st_mode & 0222, 0u);

  // A link's target (maybe outside the folder) is never changed through it.
  const std::string outside = home.path("outside.txt");
  ASSERT_TRUE(zvtest::write_file(outside, "o"));
  ASSERT_EQ(utf8_utime(outside.c_str(), &t), 0);
  ASSERT_EQ(symlink(outside.c_str(), home.path("link").c_str()), 0);
  utf8_set_ro(home.path("link").c_str());
  EXPECT_FALSE(utf8_is_readonly(outside.c_str()));
  utime_times now_ish{1700000000, 1700000000};
  // The call reports success on a link, yet the target must keep 1600000000 and not take
  // 1700000000.
  EXPECT_EQ(utf8_utime(home.path("link").c_str(), &now_ish), 0);
  ASSERT_EQ(utf8_stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.mtime, 1600000000);
  // Folders keep their write bits.
  ASSERT_EQ(mkdir(home.path("dir").c_str(), 0755), 0);
  utf8_set_ro(home.path("dir").c_str());
  EXPECT_FALSE(utf8_is_readonly(home.path("dir").c_str()));
}

TEST(FileWin, DanglingLinkStillExists) {
  zvtest::TempHome home;
  ASSERT_EQ(symlink(home.path("gone").c_str(), home.path("dangling").c_str()), 0);
  file_stat64 st;
  // The target is missing, but the name is there: the call succeeds and marks the case with mode
  // 0, which callers can tell from a real file's mode.
  EXPECT_EQ(utf8_stat(home.path("dangling").c_str(), &st), 0);
  EXPECT_EQ(st.mode, 0u);
  EXPECT_TRUE(utf8_FileExists(home.path("dangling").c_str()));
}

TEST(FileWin, LockingAppNamesTheHolder) {
  zvtest::TempHome home;
  const std::string p = home.path("held");
  ASSERT_TRUE(zvtest::write_file(p, "x"));
  EXPECT_EQ(get_locking_app(p.c_str()), "");
  // From here this process is the holder, so the expected answer is its own name as the kernel
  // gives it in /proc/self/comm.
  int fd = open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char comm[64] = {};
  FILE* c = fopen("/proc/self/comm", "r");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(fgets(comm, sizeof comm, c), nullptr);
  fclose(c);
  std::string name = comm;
  // The kernel ends comm with a newline, which is not part of the name.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  EXPECT_EQ(get_locking_app(p.c_str()), name);
  close(fd);
}

}  // namespace

namespace {

TEST(FileWin, TryNormalizationKeepsUnpairedSurrogates) {
  EXPECT_EQ(try_normalization(1, u"Gru\u0308\U0001F600"), u"Gr\u00fc\U0001F600");
  // A high surrogate without its partner cannot be written as a character in a literal, hence the
  // cast. Normalising must return it as it is, not drop or replace it.
  const std::u16string lone(1, static_cast<char16_t>(0xD800));
  EXPECT_EQ(try_normalization(2, lone), lone);
}

}  // namespace
