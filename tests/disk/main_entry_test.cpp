// The daemon's start-up checks of the synchronised folder: links, the
// backup of a folder whose device is gone, the streams probe.
#include "main_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config.h"
#include "file_info_db.h"
#include "fs_event2_db.h"
#include "support/child_process.h"
#include "support/files_db.h"
#include "support/temp_home.h"

namespace {

TEST(SyncDirLink, LinksAreAcceptedOnlyToExistingFolders) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path("real/f.txt"), "x"));
  ASSERT_TRUE(zvtest::write_file(home.path("Volume{1234}/f.txt"), "x"));
  struct Case {
    const char* link;    // nullptr: the folder itself, no link
    const char* target;
    int code;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, nullptr},
      {"abs", nullptr, 0, "symlink ->"},  // target: the real folder, absolute
      {"rel", "real", 0, "symlink -> real"},  // relative to the link's folder, not the current one
      {"chain", "abs", 0, "symlink -> abs"},
      {"dangling", "gone", 2, "Sync dir link target doesn't exists (gone)"},
      {"to_file", "real/f.txt", 2, "Sync dir link target doesn't exists (real/f.txt)"},
      {"volume", "Volume{1234}", 22, "Sync dir must not be a virtual volume"},  // even though it exists
  };
  for (const Case& c : cases) {
    std::string dir = home.path("real");
    if (c.link) {
      dir = home.path(c.link);
      const std::string target = c.target ? c.target : home.path("real");
      ASSERT_EQ(symlink(target.c_str(), dir.c_str()), 0) << c.link;
    }
    int code = -1;
    const std::string out = zvtest::captured_stdout([&] { code = check_sync_dir_link(dir); });
    EXPECT_EQ(code, c.code) << dir;
    if (c.line) {
      EXPECT_TRUE(zvtest::contains(out, c.line)) << out;
    } else {
      EXPECT_TRUE(out.empty()) << out;
    }
  }
}

struct UnavailableFolder : zvtest::FilesDbTest {
  std::string drive;
  void SetUp() override {
    FilesDbTest::SetUp();
    drive = home.path("Drive");
    account->sync_dir = drive;
    ASSERT_TRUE(zvtest::write_file(drive + "/docs/a.txt", "a"));
    ASSERT_EQ(write_account_str("p.example", "bob", "/.upgrade8", "8"), 0);
    put_synced("/docs/a.txt", zvtest::Part());
    uint64_t ev = 0;
    ASSERT_EQ(register_event(1, "/docs/a.txt", 0, "", false, true, 0, 0, "", "", 0, &ev, "", "", "M", "test"), 0);
  }
  std::vector<std::string> siblings() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home.root()))
      if (e.path().filename().string().rfind("Drive", 0) == 0) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(UnavailableFolder, MovedAsideAndMadeAgainEmptyWithTheRecordsReset) {
  int code = -1;
  const std::string out = zvtest::captured_stdout([&] { code = backup_unavailable_sync_dir(*account); });
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(zvtest::contains(out, "Device not configured! (" + drive + ")")) << out;
  // "Drive" again, empty, and "Drive YYYY-MM-DD HH-MM-SS" with the old content.
  const std::vector<std::string> names = siblings();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "Drive");
  EXPECT_EQ(names[1].size(), std::string("Drive 2026-01-01 00-00-00").size()) << names[1];
  EXPECT_TRUE(std::filesystem::is_empty(drive));
  EXPECT_EQ(zvtest::read_file_text(home.path(names[1]) + "/docs/a.txt"), "a");
  EXPECT_FALSE(std::filesystem::exists(drive + "/.created"));

  // The records of the moved folder go at the database's preparation: the
  // empty folder is no list of deletes for the portal, the next passes
  // download the drive again.
  EXPECT_EQ(get_account_setting("p.example", "bob", "reset"), "true");
  close_ev_db();
  db_env_close();
  int err = -1;
  zvtest::captured_stdout([&] { env = db_prepare(*account, &err); });
  ASSERT_NE(env, nullptr);
  EXPECT_TRUE(paths().empty());
  ASSERT_EQ(open_ev_db1(*account), 0);
  EXPECT_TRUE(zvtest::local_actions().empty());
  EXPECT_EQ(load_max_version("p.example", "bob", nullptr, nullptr, nullptr), 0u);
}

TEST_F(UnavailableFolder, AFailedMoveChangesNothing) {
  set_account_setting("p.example", "bob", "reset", "false");
  // The folder that holds the synchronised folder refuses changes.
  ASSERT_EQ(chmod((home.root()).c_str(), 0500), 0);
  const int rc = zvtest::run_in_child([&] { return backup_unavailable_sync_dir(*account); }, true);
  chmod((home.root()).c_str(), 0700);
  EXPECT_EQ(rc, 22);
  EXPECT_EQ(siblings(), std::vector<std::string>{"Drive"});
  EXPECT_EQ(zvtest::read_file_text(drive + "/docs/a.txt"), "a");
  EXPECT_EQ(get_account_setting("p.example", "bob", "reset"), "false") << "no reset for a folder left in place";
}

TEST(SyncDirStreams, ProbesUserAttributesOnTheFolder) {
  zvtest::TempHome home;
  ASSERT_TRUE(zvtest::write_file(home.path("Drive/x"), "x"));
  std::string out = zvtest::captured_stdout([&] { check_sync_dir_streams(home.path("Drive")); });
  // The temporary home's file system decides; either answer is logged.
  EXPECT_TRUE(zvtest::contains(out, "XATTR using NTFS ADS.") || zvtest::contains(out, "NTFS ADS not supported!"))
      << out;
  out = zvtest::captured_stdout([&] { check_sync_dir_streams(home.path("missing")); });
  EXPECT_TRUE(zvtest::contains(out, "NTFS ADS not supported!")) << out;
}

}  // namespace

namespace {

// Server texts go into every portal URL and name the account's folder: one
// that is no host (and port) is refused before any request.
TEST(ServerText, OnlyHostAndPort) {
  struct Case {
    const char* server;
    bool ok;
  } cases[] = {
      {"portal.example.com", true},
      {"127.0.0.1:8443", true},
      {"my_portal-1.example:1", true},
      {"пример.рф:65535", true},
      {"127.0.0.1:", false},
      {":443", false},
      {"", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:80a", false},
      {"127.0.0.1:8:9", false},
      {"host/path", false},
      {"user@host", false},
      {"host?x=1", false},
      {"host name", false},
      {"host\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(server_text_ok(c.server), c.ok) << c.server;
}

}  // namespace
