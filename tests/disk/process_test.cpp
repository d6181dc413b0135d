/*
 * Checks the helpers for folders, names and old logs that the rest of the program builds on. Tests
 * that touch the disk work in a temporary home, and the expected paths are built from its root.
 * The walk tests record every callback as an event and compare the order as well as the set. The
 * log tests hand in a fixed present time and date their files back from it, so ages are exact and
 * do not depend on the clock.
 */
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "md5.h"
#include "platform/fs_ops.h"
#include "platform/paths.h"
#include "support/temp_home.h"

namespace {

// lstat looks at the link itself, so a symbolic link counts even when its target is gone.
bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Gives the permission bits only, and 0 for a missing path, so a comparison with 0700 also proves
// that the folder was made.
unsigned mode_of(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Process, ConfigDirAndOsVersion) {
  zvtest::TempHome home;
  EXPECT_EQ(get_config_dir(), home.root() + "/home/.config/Zelvan/Desktop/3.0");
  const std::string os = get_os_version();
  EXPECT_EQ(os.rfind("Linux ", 0), 0u) << os;
  // "Linux " has six characters, so something must follow it.
  EXPECT_GT(os.size(), 6u);
}

TEST(Utf8Lowercase, ReturnsANewTextOfAnyLength) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"ABC/Def.TXT", "abc/def.txt"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},            // ÄÖÜ
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", "привет"},     // ПРИВЕТ
      {"\xC8\xBA", "\xE2\xB1\xA5"},  // U+023A -> U+2C65: two bytes become three
      {"\xC4\xB0", "i"},             // U+0130 -> "i": shorter
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},  // bytes that are no UTF-8 stay as they are
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string in = c.in;
    EXPECT_EQ(utf8_lowercase(in), c.out) << c.in;
    // The argument keeps its spelling; the result is a separate text.
    EXPECT_EQ(in, c.in);
  }
  // Far above the old 30,000-character bound, nothing is cut.
  const std::string long_text(100000, 'Q');
  EXPECT_EQ(utf8_lowercase(long_text), std::string(100000, 'q'));
}

TEST(CacheFolders, PreviewFileNames) {
  zvtest::TempHome home;
  const std::string root = home.root() + "/home/.cache/zv_disk_cache/";
  // A path without a name gives the cache root itself, with its closing slash.
  EXPECT_EQ(get_cache_file_path("/", "srv", "bob"), root);
  EXPECT_EQ(get_cache_file_path("", "srv", "bob"), root);
  EXPECT_EQ(mode_of(root), 0700u);

  // md5 over server, login and the UTF-16LE bytes of "dir\file.txt".
  const std::string rel = "dir\\file.txt";
  std::string utf16le;
  // For ASCII text UTF-16LE is each byte followed by a zero byte, so no converter is needed here.
  for (char c : rel) {
    utf16le += c;
    utf16le += '\0';
  }
  // A cache name is an underscore, the 32 digits of the hash, another underscore and the base
  // name. The readable part is the same for equally named files; the hash tells their folders,
  // servers and logins apart.
  const std::string want = root + "_" + md5_hex("srvbob" + utf16le) + "_file.txt";
  EXPECT_EQ(get_cache_file_path("/dir/file.txt", "srv", "bob"), want);
  // The leading slash and the kind of separator do not matter: all three spellings reach the same
  // file.
  EXPECT_EQ(get_cache_file_path("dir/file.txt", "srv", "bob"), want);
  EXPECT_EQ(get_cache_file_path("\\dir\\file.txt", "srv", "bob"), want);
  EXPECT_NE(get_cache_file_path("/dir/file.txt", "srv", "ann"), want);

  // Non-ASCII names hash their UTF-16 units.
  const std::string cyr = get_cache_file_path("/\xD1\x84.txt", "s", "l");  // ф.txt
  // The letter is U+0444, low byte 44 first and then 04. Two bytes for "sl" and five units of two
  // bytes make the 12, which must be given because the text contains zeros.
  EXPECT_EQ(cyr, root + "_" + md5_hex(std::string("sl\x44\x04.\0t\0x\0t\0", 12)) + "_\xD1\x84.txt");

  // A base name of 160 UTF-16 units or more is left out; 159 is kept.
  const std::string n159(159, 'n'), n160(160, 'n');
  // 34 is the hash with its two underscores. At 159 units the name follows it; at 160 the file
  // name ends there.
  EXPECT_EQ(get_cache_file_path("/" + n159, "s", "l").substr(root.size() + 34), n159);
  EXPECT_EQ(get_cache_file_path("/" + n160, "s", "l").size(), root.size() + 34);
  // So is one that would pass the file-name limit in UTF-8 bytes.
  std::string wide_name;
  for (int i = 0; i < 100; ++i) wide_name += "\xE6\x96\x87";  // 100 units, 300 bytes
  // 100 units pass the first limit, but 34 + 300 bytes exceed the 255 that Linux file systems
  // commonly allow for one name.
  EXPECT_EQ(get_cache_file_path("/" + wide_name, "s", "l").size(), root.size() + 34);
}

TEST(CacheFolders, DriveCacheFolder) {
  zvtest::TempHome home;
  std::string dir;
  // An empty dir asks for the default, login@host below the cache root; a folder already given, as
  // further down, is kept as it is.
  ASSERT_EQ(get_vfs_cache_dir(dir, "portal.example", "bob"), 0);
  EXPECT_EQ(dir, home.root() + "/home/.cache/zv_disk_cache/bob@portal.example");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(home.root() + "/home/.cache/zv_disk_cache"), 0700u);

  std::string given = "/elsewhere";
  EXPECT_EQ(get_vfs_cache_dir(given, "h", "l"), 0);
  EXPECT_EQ(given, "/elsewhere");

  // Login and host become part of one folder name, so an empty text, a dot name or anything with a
  // slash is refused for either. Otherwise ../x could lead out of the cache folder.
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
    std::string d;
    EXPECT_EQ(get_vfs_cache_dir(d, "host", bad), EINVAL) << bad;
    EXPECT_EQ(get_vfs_cache_dir(d, bad, "bob"), EINVAL) << bad;
    EXPECT_TRUE(d.empty());
  }
}

class EnumDirectory : public ::testing::Test {
 protected:
  struct Event {
    char kind;  // 'f' file, 'd' folder
    std::string path;
  };
  // Records the callbacks in the order they come, with the temporary root cut off. A negative
  // budget selects the walk without a depth limit, because enum_directory_depth itself does
  // nothing when given -1.
  std::vector<Event> walk(const std::string& folder, int budget = -1, bool* ok = nullptr) {
    std::vector<Event> events;
    auto on_file = [&](const std::string& p) { events.push_back({'f', p.substr(home.root().size())}); };
    auto on_folder = [&](const std::string& p) { events.push_back({'d', p.substr(home.root().size())}); };
    bool r = budget < 0 ? enum_directory(folder, on_file, on_folder)
                        : enum_directory_depth(folder, on_file, on_folder, budget);
    if (ok) *ok = r;
    return events;
  }
  // An absent event gives SIZE_MAX, which would pass as the right side of a less-than check, so
  // the caller has to compare the set of events too.
  static size_t index_of(const std::vector<Event>& ev, char kind, const std::string& path) {
    for (size_t i = 0; i < ev.size(); ++i)
      if (ev[i].kind == kind && ev[i].path == path) return i;
    return SIZE_MAX;
  }
  zvtest::TempHome home;
};

TEST_F(EnumDirectory, ContentsBeforeTheirFolderAndLinksNotFollowed) {
  const std::string r = home.path("r");
  ASSERT_TRUE(zvtest::write_file(r + "/sub/a", "a"));
  ASSERT_TRUE(zvtest::write_file(r + "/sub/deep/b", "b"));
  ASSERT_TRUE(zvtest::write_file(r + "/f", "f"));
  ASSERT_TRUE(zvtest::write_file(home.path("outside/secret"), "s"));
  ASSERT_EQ(symlink("sub", (r + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (r + "/outlink").c_str()), 0);
  // A link to its own folder: a walk that followed links would not come to an end here by itself.
  ASSERT_EQ(symlink(".", (r + "/sub/loop").c_str()), 0);
  ASSERT_EQ(symlink("f", (r + "/filelink").c_str()), 0);

  bool ok = false;
  const auto ev = walk(r, -1, &ok);
  ASSERT_TRUE(ok);
  std::set<std::string> seen;
  for (const auto& e : ev) seen.insert(std::string(1, e.kind) + e.path);
  // Every link is reported as a file, also those that point to a folder, and nothing of
  // outside/secret appears.
  const std::set<std::string> want = {"f/r/sub/a",      "f/r/sub/deep/b", "d/r/sub/deep", "d/r/sub",
                                      "f/r/f",          "f/r/dirlink",    "f/r/outlink",  "f/r/sub/loop",
                                      "f/r/filelink"};
  EXPECT_EQ(seen, want);
  // The set hides duplicates; equal counts show that each entry was reported once.
  EXPECT_EQ(ev.size(), want.size());
  // A folder is reported after all it contains, so a caller can remove entries as they come and
  // find the folder empty.
  EXPECT_LT(index_of(ev, 'f', "/r/sub/deep/b"), index_of(ev, 'd', "/r/sub/deep"));
  EXPECT_LT(index_of(ev, 'd', "/r/sub/deep"), index_of(ev, 'd', "/r/sub"));
  EXPECT_LT(index_of(ev, 'f', "/r/sub/a"), index_of(ev, 'd', "/r/sub"));
}

TEST_F(EnumDirectory, DepthBudgetAndFailures) {
  ASSERT_TRUE(zvtest::write_file(home.path("d/a/b/c/file"), "x"));
  // With budget 1 the walk lists d and then a. There the budget is used up, so a/b is named but c
  // and the file below it are not seen.
  const auto ev = walk(home.path("d"), 1);
  ASSERT_EQ(ev.size(), 2u);  // a/b is reported but not listed
  EXPECT_EQ(ev[0].path, "/d/a/b");
  EXPECT_EQ(ev[1].path, "/d/a");

  // The message is compared whole, with its error number and line ending, so it has to be
  // captured.
  testing::internal::CaptureStdout();
  bool ok = true;
  EXPECT_TRUE(walk(home.path("missing"), -1, &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Enum directory failed, err=2, dir=" + home.path("missing") + "\r\n");

  EXPECT_TRUE(enum_directory_depth(home.path("missing"), nullptr, nullptr, -1));  // no budget: nothing to do
  EXPECT_TRUE(enum_directory(home.path("d"), nullptr, nullptr));                 // callbacks are optional
}

// Each entry's folder is open for calls relative to it, also after a
// subfolder was walked in between (the walk lets go of it meanwhile) and for
// the folder itself once its contents are done; a folder's entries come in
// name order (the queue takes a scan's rows in that order).
TEST_F(EnumDirectory, EntriesInNameOrderReachableThroughTheirFolder) {
  const std::string r = home.path("r");
  // Created out of order on purpose, so neither creation order nor luck can produce the expected
  // list.
  for (const char* f : {"/b", "/a/z", "/a/y/deep", "/c", "/a/x", "/d/e"}) ASSERT_TRUE(zvtest::write_file(r + f, f));
  ASSERT_EQ(symlink("c", (r + "/link").c_str()), 0);
  std::vector<std::string> order;
  int mismatches = 0;
  const auto check = [&](const enum_entry& e) {
    order.push_back(e.path.substr(r.size()));
    const int fd = e.dirfd();
    zv::file_stamp by_path, by_folder;
    // Reads the stamp of the entry twice, by full path and by name relative to the open folder.
    // Equal stamps show that the descriptor belongs to the right folder; the last part checks that
    // the path ends in the name.
    if (fd < 0 || zv::read_stamp(e.path.c_str(), &by_path) != 0 || zv::read_stamp_at(fd, e.name, &by_folder) != 0 ||
        by_path != by_folder || e.path != e.path.substr(0, e.path.size() - std::strlen(e.name)) + e.name)
      ++mismatches;
  };
  ASSERT_TRUE(enum_directory_at(r, check, check));
  EXPECT_EQ(mismatches, 0);
  // A subfolder's contents stand where its name sorts: y/deep and y come between x and z, and /a
  // itself follows once all of them are done.
  const std::vector<std::string> want = {"/a/x", "/a/y/deep", "/a/y", "/a/z", "/a", "/b", "/c", "/d/e", "/d", "/link"};
  EXPECT_EQ(order, want);
}

class DeleteOldLogs : public ::testing::Test {
 protected:
  // A fixed "now", in 100-ns units since 1970.
  static constexpr uint64_t kNow = 17000000000000000ULL;
  // 86400 seconds of ten million units each; a millisecond is 10000 of these units.
  static constexpr uint64_t kDay = 864000000000ULL;
  static constexpr uint64_t kMs = 10000;

  void make(const std::string& name, uint64_t age_100ns) {
    const std::string p = dir + "/" + name;
    ASSERT_TRUE(zvtest::write_file(p, "log"));
    set_age(p, age_100ns);
  }
  // Splits the count into whole seconds and a rest in nanoseconds. For an age of seven days and 1
  // ms the rest is 9990000 units, times 100 gives 999000000 ns. The flag dates a symbolic link
  // itself and not its target.
  static void set_age(const std::string& p, uint64_t age_100ns) {
    const uint64_t t = kNow - age_100ns;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t / 10000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(t % 10000000 * 100);
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  zvtest::TempHome home;
  std::string dir = home.path("cfg");
};

// Ages count in whole milliseconds and seven days are 604800000 of them. 9999 units more still
// round down to that and the file stays; 10000 more make 604800001 and it goes.
TEST_F(DeleteOldLogs, SevenDaysAndOneMillisecond) {
  make("fendo_exact.log", 7 * kDay);                      // kept
  make("fendo_limit.log", 7 * kDay + kMs - 1);             // kept: not more than the limit
  make("fendo_over.log", 7 * kDay + kMs);                  // deleted
  make("fendo_sync_bob@h_1.log", 7 * kDay + 2 * kMs);      // deleted
  make("fendo_new.log", kDay);                             // kept
  make("other.log", 30 * kDay);                            // not ours
  make("fendo_notes.txt", 30 * kDay);                      // not a log
  make("Fendo_upper.log", 30 * kDay);                      // not our prefix
  ASSERT_TRUE(zvtest::write_file(dir + "/fendo_future.log", "x"));
  {
    // For a time ahead of now, an unsigned difference would wrap to a huge age; the file has to
    // stay all the same.
    const uint64_t t = kNow + kDay;  // dated ahead of the clock
    struct timespec times[2] = {{static_cast<time_t>(t / 10000000), 0}, {static_cast<time_t>(t / 10000000), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/fendo_future.log").c_str(), times, 0), 0);
  }
  // The folder and the link below have matching names and are old enough, so only their kind keeps
  // them from being deleted.
  ASSERT_EQ(mkdir((dir + "/fendo_folder.log").c_str(), 0700), 0);
  set_age(dir + "/fendo_folder.log", 30 * kDay);
  ASSERT_TRUE(zvtest::write_file(home.path("target.txt"), "keep me"));
  ASSERT_EQ(symlink(home.path("target.txt").c_str(), (dir + "/fendo_link.log").c_str()), 0);
  set_age(dir + "/fendo_link.log", 30 * kDay);

  testing::internal::CaptureStdout();
  delete_old_logs_at(dir, kNow);
  const std::string out = testing::internal::GetCapturedStdout();

  for (const char* kept : {"fendo_exact.log", "fendo_limit.log", "fendo_new.log", "other.log", "fendo_notes.txt",
                           "Fendo_upper.log", "fendo_future.log", "fendo_folder.log", "fendo_link.log"})
    EXPECT_TRUE(exists(dir + "/" + kept)) << kept;
  EXPECT_FALSE(exists(dir + "/fendo_over.log"));
  EXPECT_FALSE(exists(dir + "/fendo_sync_bob@h_1.log"));
  EXPECT_EQ(zvtest::read_file_text(home.path("target.txt")), "keep me");
  // The number in brackets is the age in milliseconds, and the 0 at the end is the result of the
  // deletion.
  EXPECT_NE(out.find("Delete old log: (604800001) fendo_over.log - 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Delete old log: (604800002) fendo_sync_bob@h_1.log - 0\n"), std::string::npos) << out;
}

TEST_F(DeleteOldLogs, NothingToDoIsSilent) {
  ASSERT_TRUE(zvtest::write_file(dir + "/notes.txt", "x"));
  testing::internal::CaptureStdout();
  delete_old_logs(dir);
  // A missing folder is passed over without a message, unlike in enum_directory, which prints one.
  delete_old_logs(home.path("missing"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(exists(dir + "/notes.txt"));
}

}  // namespace
