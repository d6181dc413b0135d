/*
 * Holds the path predicates, the escaping and splitting helpers and the small file queries to
 * tables of input and expected result. Where a verdict follows from the text of the path alone, no
 * file is made. Where it depends on content, rights or existence, the test first builds the file
 * in a temporary home, and the cases that turn on missing rights run in a child process. The error
 * number of a failed existence query is fetched separately, after the query it belongs to.
 */
#include "path_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/child_process.h"
#include "support/temp_home.h"

namespace {

// is_excluded for paths that need no file: {path, excluded below 920,
// excluded at 920}.
struct ExclCase {
  const char* path;
  bool old_level;
  bool new_level;
};

TEST(PathRules, ExclusionTable) {
  const ExclCase cases[] = {
      {"a/b.txt", false, false},
      {"/docs/report 2024.pdf", false, false},
      // program files, hidden and system litter
      {"dir/.hidden", true, true},
      {"dir/ lead", true, true},
      {"dir/$RECYCLE.BIN/x", true, true},
      {"$file", true, true},
      {".profile", true, true},
      {"a/b.lnk", true, true},
      {"a/b.PL", true, true},
      {"a/x...y", true, true},
      {"a/desktop.ini", true, true},
      {"a/my Thumbs.db", true, true},
      {"a/Icon\r", true, true},
      {"a/Icon", false, false},
      {"a/x.sb-123", true, true},
      {"a/b.tmp/c", true, true},
      {"/Downloads/x", true, true},
      {"a/Uploaded files/x", true, true},
      // user@host_ account folders
      {"a_b@c", true, true},
      {"a@b_c", false, false},
      // temporary names
      {"d/report.TMP", true, true},
      {"d/x.crdownload", true, true},
      {"d/~$doc.docx", true, true},
      {"d/tmp.txt", false, false},
      {"d/a.Part", true, true},
      {"d/x.CRYPTED000007", true, true},
      {"d/~lock.odt#", true, true},
      // characters the portal cannot store
      {"d/a&b", true, false},
      {"d/a#b", true, false},
      {"d/it's", true, false},
      {"d/a~b", true, false},
      {"d/a,b", true, false},
      {"d/a|b", true, true},
      {"d/a*b", true, true},
      {"d/a;b", true, true},
      {"d/a\"b", true, true},
      {"d/a\nb", true, false},
      {"C:/dir/file", false, false},
      {"C:/dir/a:b", true, true},
      {"dir:x", true, true},
      // special folders of the portal
      {"/Загрузки/a.txt", true, true},
      {"/x/Hochgeladene Dateien", true, true},
      // a Linux name with a backslash: two names on the portal
      {"d/a\\b", true, true},
  };
  for (const ExclCase& c : cases) {
    SCOPED_TRACE(c.path);
    // 919 and 920 are the two sides of the switch, so a row such as d/a&b, true and then false,
    // pins the change to exactly 920.
    EXPECT_EQ(is_excluded(c.path, 919), c.old_level);
    EXPECT_EQ(is_excluded(c.path, 920), c.new_level);
  }
  // A null path counts as excluded.
  EXPECT_TRUE(is_excluded(nullptr, 920));
}

TEST(PathRules, SingleRules) {
  // Only the colon right after a drive letter is accepted. A second one, as in a:b below, or one
  // after a longer name or no name is bad.
  EXPECT_FALSE(has_bad_colon("C:\\dir\\file"));
  EXPECT_TRUE(has_bad_colon("C:\\dir\\a:b"));
  EXPECT_TRUE(has_bad_colon("dir:x"));
  EXPECT_TRUE(has_bad_colon(":x"));

  // Names of the 8.3 alias form are ordinary names here.
  for (const char* name : {"PROGRA~1", "DOCUME~12.TXT", "dir/AB~3.c", "A~1", "~1abc"})
    EXPECT_FALSE(is_short_name(name)) << name;

  // A matching folder in the middle is enough; the last part, y, is an ordinary name.
  EXPECT_TRUE(is_temp_name("x/.TemporaryItems/y"));
  EXPECT_TRUE(is_link_file("a/Shortcut.LNK"));
  EXPECT_FALSE(is_link_file("a/lnk"));
  EXPECT_TRUE(ends_with_ci("Report.PDF", ".pdf"));
  // The text is shorter than the suffix, so the tail to compare would begin before the text does.
  EXPECT_FALSE(ends_with_ci("pdf", ".pdf"));
  // Null gives false even with an empty suffix.
  EXPECT_FALSE(ends_with_ci(nullptr, ""));
  EXPECT_FALSE(ends_with_ci("a", nullptr));
}

TEST(PathRules, OfficeTempFiles) {
  zvtest::TempHome home;
  // The result is a number, not a flag: 0 for no, 1 for yes and, at the end of this test, an error
  // code.
  struct Case {
    const char* name;
    const char* content;
    int expect;
  } cases[] = {
      {"A1B2C3D4", "", 1},
      {"A1B2C3D4", "x", 1},         // fewer than 2 bytes
      {"A1B2C3D4", "PK\x03\x04", 1},
      {"A1B2C3D4", "other data", 0},
      {"A1B2C3D4.tmp", "", 0},      // has a dot
      {"A1B2C3DZ", "", 0},          // not hexadecimal
      {"A1B2C3D", "", 0},           // 7 characters
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each row gets a folder of its own, o0, o1 and so on, because the first four rows share one
    // file name and would overwrite each other.
    const std::string p = home.path("o" + std::to_string(i++) + "/" + c.name);
    ASSERT_TRUE(zvtest::write_file(p, c.content));
    EXPECT_EQ(is_office_temp_file(p.c_str()), c.expect) << c.name << " / " << c.content;
  }
  // A missing file gives 0 although its name has the right form, unlike one that exists but cannot
  // be read.
  EXPECT_EQ(is_office_temp_file(home.path("missing/A1B2C3D4").c_str()), 0);
  EXPECT_TRUE(is_excluded(home.path("o0/A1B2C3D4").c_str(), 920));

  // Unreadable for lack of rights: 13, which counts as temporary.
  const std::string locked = home.path("o9/DEADBEEF");
  ASSERT_TRUE(zvtest::write_file(locked, "data"));
  // The content has to go in first: with mode 0 an ordinary user could not open the file for
  // writing.
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  EXPECT_EQ(zvtest::run_in_child([&] { return is_office_temp_file(locked.c_str()); }, true), 13);
}

TEST(PathRules, EscapingAndPathParts) {
  EXPECT_EQ(escape_quotes("say \"hi\" it's a\\b"), "say \\\"hi\\\" it\\'s a\\\\b");
  // The zero byte becomes a backslash and the digit 0. The explicit length is needed because a
  // plain literal would end at that byte.
  EXPECT_EQ(escape_quotes(std::string("a\0b", 3)), "a\\0b");
  // The length counts input bytes: the first three are a, b and the quote, and the quote gains a
  // backslash, which makes four.
  EXPECT_EQ(escape_quotes("ab\"cd", 3), "ab\\\"");
  EXPECT_EQ(escape_quotes(nullptr), "");
  // Only double quotes are touched here; the apostrophe and the final backslash pass unchanged.
  EXPECT_EQ(escape_dquotes("it's \"x\"\\"), "it's \\\"x\\\"\\");

  EXPECT_EQ(path_basename("a/b\\c"), "c");
  EXPECT_EQ(path_basename("file"), "file");
  EXPECT_EQ(path_basename("dir/"), "");
  EXPECT_EQ(path_dirname("file"), "");
  EXPECT_EQ(path_dirname("/a/b/c.txt"), "/a/b");
  // A file directly under the root gives the same empty folder as a bare name.
  EXPECT_EQ(path_dirname("/c.txt"), "");
}

TEST(PathRules, SafeRecordPaths) {
  // Dots are refused only as a whole part, so /..a/b.. passes, as do quotes, backslashes and bytes
  // above ASCII.
  for (const char* good : {"/a", "/a/b.txt", "/it's \"q\"", "/a\\b", "/..a/b..", "/\xD0\x96"})
    EXPECT_TRUE(is_safe_record_path(good)) << good;
  for (const char* bad : {"", "/", "a/b", "/a/", "//a", "/a//b", "/.", "/..", "/a/./b", "/a/../b", "/a/..",
                          "/a\tb", "/a\x7f"})
    EXPECT_FALSE(is_safe_record_path(bad)) << bad;
  EXPECT_FALSE(is_safe_record_path(std::string("/a\0b", 4)));
}

TEST(PathRules, ExistenceQueriesAndReads) {
  zvtest::TempHome home;
  const std::string f = home.path("d/f.bin");
  // Seven bytes with a zero in the middle: a read that treats them as C text would stop after
  // five.
  ASSERT_TRUE(zvtest::write_file(f, std::string("12345\0x", 7)));
  EXPECT_TRUE(utf8_FileExists(f.c_str()));
  EXPECT_EQ(utf8_FileSize(f.c_str()), 7);
  EXPECT_FALSE(utf8_IsDirectory(f.c_str()));
  EXPECT_TRUE(utf8_IsDirectory(home.path("d").c_str()));

  // Linux numbers a too long name 36, so the 38 below shows that get_stat_errno translates the
  // system's code.
  struct Missing {
    std::string path;
    int err;
  } missing[] = {
      {home.path("d/none"), 2},
      {f + "/under-a-file", 20},
      {home.path("d/" + std::string(300, 'n')), 38},  // name too long, C run-time numbering
  };
  for (const Missing& m : missing) {
    EXPECT_FALSE(utf8_FileExists(m.path.c_str()));
    EXPECT_EQ(get_stat_errno(), m.err);
    EXPECT_EQ(utf8_FileSize(m.path.c_str()), 0);
    EXPECT_FALSE(utf8_IsDirectory(m.path.c_str()));
  }

  // Cannot be examined (no rights on the folder): counts as existing.
  const std::string closed = home.path("closed");
  ASSERT_TRUE(zvtest::write_file(closed + "/x", "x"));
  ASSERT_EQ(chmod(closed.c_str(), 0), 0);
  // One exit value carries both answers, 10 for "exists" and 1 for error 13, so 11 means that both
  // hold.
  EXPECT_EQ(zvtest::run_in_child(
                [&] { return (utf8_FileExists((closed + "/x").c_str()) ? 10 : 0) + (get_stat_errno() == 13 ? 1 : 0); },
                true),
            11);
  chmod(closed.c_str(), 0700);

  uint64_t ms = 1;
  int64_t size = 1;
  EXPECT_EQ(get_mtime_size(f.c_str(), &ms, &size), 0);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(ms % 1000, 0u);
  EXPECT_GT(ms, 1600000000000u);
  const uint64_t file_ms = ms;
  // The variables still hold the values of the call before, so the zeros below show that a failed
  // call clears its outputs.
  EXPECT_EQ(get_mtime_size(home.path("none").c_str(), &ms, &size), 2);
  EXPECT_EQ(ms, 0u);
  EXPECT_EQ(size, 0);

  EXPECT_EQ(read_file(f.c_str()), std::string("12345\0x", 7));
  EXPECT_EQ(read_file(home.path("none").c_str()), "");
  EXPECT_EQ(read_file(home.path("d").c_str()), "");  // a folder reads as nothing
  FILE* fp = fopen(f.c_str(), "rb");
  ASSERT_NE(fp, nullptr);
  // The argument 3 gives four bytes here: 4, 5, the zero and x.
  EXPECT_EQ(read_file_tail(fp, 3), std::string("45\0x", 4));
  // The tail read has moved the file position, yet the whole content comes back.
  EXPECT_EQ(read_file_all(fp), std::string("12345\0x", 7));
  uint64_t fd_ms = 0;
  EXPECT_EQ(get_mtime_size_fd(fileno(fp), &fd_ms, &size), 0);
  EXPECT_EQ(fd_ms, file_ms);
  fclose(fp);
}

}  // namespace
