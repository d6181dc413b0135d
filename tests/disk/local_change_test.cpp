// The change test of the local side: the exact stamp kept beside the
// record, the racily clean rule and the hash that decides, against the
// edits whole-second times cannot see.
#include "local_change.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "log_line.h"
#include "md5.h"
#include "support/files_db.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kVersion = 5000;

void set_mtime_ns(const std::string& path, uint64_t ns) {
  struct timespec t[2];
  t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(ns / 1000000000ULL);
  t[0].tv_nsec = t[1].tv_nsec = static_cast<long>(ns % 1000000000ULL);
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

uint64_t mtime_ns(const std::string& path) {
  zv::file_stamp st;
  zv::read_stamp(path.c_str(), &st);
  return st.mtime_ns;
}

class LocalChangeTest : public zvtest::FolderDbTest {
 public:
  const std::string rel = "/a.txt";
  std::string full() const { return local(rel); }

  // The file as synchronised: its record (time in whole seconds, as the
  // portal keeps it) and, unless legacy, the exact stamp beside it.
  void synced(const std::string& content, bool old, bool legacy = false) {
    fs::create_directories(account->sync_dir);
    ASSERT_TRUE(zvtest::write_file(full(), content));
    // An old file is not racily clean: its time lies before the record's.
    if (old) set_mtime_ns(full(), (now_ms() - 3600 * 1000) * 1000000ULL + 123456789);
    zvtest::Part p;
    p.version = kVersion;
    p.ots = mtime_ns(full()) / 1000000000ULL * 1000;
    p.size = content.size();
    put_synced(rel, p);
    if (!legacy) local_stat_take(env, rel, full(), kVersion);
  }

  bool unchanged(std::string* why) {
    const zvtest::Row row = get(rel);
    return local_file_unchanged(*account, env, rel, full(), row.local(), why);
  }
};

TEST_F(LocalChangeTest, EditsWholeSecondsMissAreChangesAndUntouchedBytesAreNot) {
  struct Case {
    const char* what;
    bool old;      // synced long ago (not racily clean)
    bool legacy;   // a record from before stamps were kept
    std::function<void(LocalChangeTest&)> act;
    bool unchanged;
  } cases[] = {
      {"untouched, synced long ago", true, false, [](LocalChangeTest&) {}, true},
      {"untouched, synced within its second", false, false, [](LocalChangeTest&) {}, true},
      {"edit of the same size at the same time",
       true,
       false,
       [](LocalChangeTest& t) {
         const uint64_t was = mtime_ns(t.full());
         ASSERT_TRUE(zvtest::write_file(t.full(), "version 2"));
         set_mtime_ns(t.full(), was);  // cp -p of an older file of the same size
       },
       false},
      {"edit of the same size within the second",
       false,
       false,
       [](LocalChangeTest& t) {
         const uint64_t was = mtime_ns(t.full());
         ASSERT_TRUE(zvtest::write_file(t.full(), "version 2"));
         set_mtime_ns(t.full(), was / 1000000000ULL * 1000000000ULL + 999999999);
       },
       false},
      {"edit of another size within the second",
       false,
       false,
       [](LocalChangeTest& t) { ASSERT_TRUE(zvtest::write_file(t.full(), "version two, longer")); },
       false},
      {"touched, the same bytes", true, false,
       [](LocalChangeTest& t) { set_mtime_ns(t.full(), mtime_ns(t.full()) + 5000000000ULL); }, true},
      {"replaced by a copy of the same bytes", true, false,
       [](LocalChangeTest& t) {
         const uint64_t was = mtime_ns(t.full());
         ASSERT_TRUE(zvtest::write_file(t.full() + ".new", "version 1"));
         fs::rename(t.full() + ".new", t.full());
         set_mtime_ns(t.full(), was);
       },
       true},
      {"a link in its place", true, false,
       [](LocalChangeTest& t) {
         fs::remove(t.full());
         fs::create_symlink("/etc/hostname", t.full());
       },
       false},
      {"gone", true, false, [](LocalChangeTest& t) { fs::remove(t.full()); }, false},
      {"legacy record, untouched", true, true, [](LocalChangeTest&) {}, true},
      {"legacy record, a newer time", true, true,
       [](LocalChangeTest& t) {
         ASSERT_TRUE(zvtest::write_file(t.full(), "version 2"));
       },
       false},
      {"legacy record, racily clean without a hash", false, true, [](LocalChangeTest&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(account->sync_dir);
    db_stat_del(env, rel);
    synced("version 1", c.old, c.legacy);
    c.act(*this);
    std::string why;
    EXPECT_EQ(unchanged(&why), c.unchanged) << why;
  }
}

// A download's record is taken after its body took the file's name. A
// user's write in between (same size, as an editor saving the file it just
// saw appear) must stay a change: the record may not vouch for those bytes
// as the portal's.
TEST_F(LocalChangeTest, WriteBetweenAPlacingAndItsRecordStaysAChange) {
  struct Case {
    const char* what;
    size_t size;
    bool written;
  } cases[] = {
      {"small file, untouched", 9, false},
      {"small file, written over", 9, true},
      {"large file, untouched", LOCAL_HASH_ALWAYS_BELOW + 10, false},
      {"large file, written over", LOCAL_HASH_ALWAYS_BELOW + 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(account->sync_dir);
    db_stat_del(env, rel);
    const std::string portal(c.size, 'p');
    synced(portal, true, true);  // the body in place at the portal's old time, no stamp yet
    std::string md5;
    if (c.size < LOCAL_HASH_ALWAYS_BELOW) {
      ASSERT_EQ(md5_file(full(), md5), 0);
    }
    const uint64_t placed_ms = now_ms();
    if (c.written) {
      ASSERT_TRUE(zvtest::write_file(full(), std::string(c.size, 'u')));
    }
    local_stat_confirm(*account, env, rel, full(), kVersion, md5, placed_ms);
    std::string why;
    EXPECT_EQ(unchanged(&why), !c.written) << why;
  }
}

// A racily clean file found unchanged by its hash gets its record taken
// anew: once its second has passed it is not hashed again.
TEST_F(LocalChangeTest, RacilyCleanFileIsHashedOnceThenItsRecordIsTakenAgain) {
  synced("version 1", false);
  const uint64_t first = db_stat_get(env, rel)->taken_ms;
  ASSERT_TRUE(racily_clean(mtime_ns(full()), first));
  while (now_ms() / 1000 == first / 1000) usleep(20000);
  std::string why;
  EXPECT_TRUE(unchanged(&why));
  EXPECT_EQ(why, "hash");
  EXPECT_FALSE(racily_clean(mtime_ns(full()), db_stat_get(env, rel)->taken_ms));
  EXPECT_TRUE(unchanged(&why));
  EXPECT_EQ(why, "stamp");
}

TEST(LocalChange, LinksOnTheWayBelowTheRootOnly) {
  zvtest::TempHome home;
  const std::string root = home.path("root");
  fs::create_directories(root + "/real/deep");
  fs::create_symlink(root + "/real", root + "/link");
  fs::create_symlink("..", root + "/real/back");
  EXPECT_EQ(link_on_the_way(root, root + "/real/deep/x.txt"), "");
  EXPECT_EQ(link_on_the_way(root, root + "/link/deep/x.txt"), root + "/link");
  EXPECT_EQ(link_on_the_way(root, root + "/real/back/real/x"), root + "/real/back");
  EXPECT_EQ(link_on_the_way(root, root + "/link"), root + "/link");
  // The root itself may be a link.
  fs::create_symlink(root, home.path("root2"));
  EXPECT_EQ(link_on_the_way(home.path("root2"), home.path("root2") + "/real/x"), "");
}

}  // namespace
