// The drive's local-change decision: a changed cache object judged against
// its record and metadata stream (new item, upload, download, restore, no
// change), the record rewritten accordingly, and the down-sync endpoint told
// at most once per two seconds.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config.h"
#include "file_status.h"
#include "ipc.h"
#include "support/files_db.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"
#include "zv_vfs.h"

namespace {

int64_t g_now = 1000;
int64_t test_clock() { return g_now; }

struct VfsUpdateTest : zvtest::FilesDbTest {
  zvtest::UdpRecorder sync_endpoint;

  void SetUp() override {
    FilesDbTest::SetUp();
    account->user_id = 42;
    ASSERT_TRUE(sync_endpoint.ok());
    ASSERT_EQ(set_account_setting(account->server, account->login, FENDO_SYNC_IPC,
                                  std::to_string(sync_endpoint.port())),
              0);
    g_now = 1000;
    vfs_set_notice_clock(test_clock);
  }
  void TearDown() override {
    vfs_set_notice_clock(nullptr);
    FilesDbTest::TearDown();
  }

  std::string copy(const std::string& name) {
    const std::string path = home.path("cache" + name);
    EXPECT_TRUE(zvtest::write_file(path, "0123456789"));
    return path;
  }
  // UpdateDB as the drive calls it; the log lines it wrote.
  std::string update(const std::string& server_path, uint64_t mtime, uint64_t size, bool folder = false,
                     int* result = nullptr) {
    const std::string cache = copy(server_path);
    return zvtest::captured_stdout([&] {
      const int rc = UpdateDB(*account, env, server_path, cache, mtime, size, 1, folder ? 1 : 0, "VFS");
      if (result) *result = rc;
    });
  }
};

TEST_F(VfsUpdateTest, ChangesAreJudgedAndRecorded) {
  const zvtest::Part synced = zvtest::Part{}.with_ots(4000).with_cmd_params("id=id1");
  const struct {
    const char* name;
    std::optional<zvtest::Part> remote, local;
    uint64_t mtime, size;
    bool folder;
    const char* log;          // a line the decision logs
    bool written;             // the row was rewritten
    uint64_t local_version;   // after a write
    uint64_t remote_version;  // after a write
  } cases[] = {
      {"/new.txt", std::nullopt, std::nullopt, 7000, 10, false, "=> NEW ITEM", true, 0, 0},
      {"/later.txt", synced, synced, 9000, 10, false, "Need UPLOAD, ots:(4000 -> 9000)", true, 5000, 5000},
      {"/larger.txt", synced, synced, 4000, 99, false, "Need UPLOAD", true, 5000, 5000},
      {"/same.txt", synced, synced, 4000, 10, false, "", false, 0, 0},
      {"/older here.txt", synced.with_version(6000), synced, 4000, 10, false, "Need DOWNLOAD, ver:(5000 -> 6000)",
       true, 5000, 6000},
      {"/no id.txt", synced.with_id(""), synced, 4000, 10, false, "Need UPLOAD, (ID unknown)", true, 5000, 5000},
      {"/unversioned.txt", synced.with_version(0), synced.with_version(0), 4000, 10, false,
       "Need UPLOAD, (VERSION unknown)", true, 0, 0},
      // A folder's time says nothing of its content.
      {"/Folder", synced.as_dir(), synced.as_dir(), 9000, 0, true, "", false, 0, 0},
      // Gone on the portal, seen again, nothing else due: an echo.
      {"/echo.txt", synced.as_deleted(), synced, 4000, 10, false, " * echo (0, 1) /echo.txt (VFS)", false, 0, 0},
      {"/restore.txt", synced.as_deleted(), synced, 9000, 10, false, "Need RESTORE", true, 5000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remote || c.local) put(c.name, c.remote, c.local);
    const zvtest::Row before = get(c.name);
    int rc = -1;
    const std::string log = update(c.name, c.mtime, c.size, c.folder, &rc);
    if (*c.log) {
      EXPECT_TRUE(zvtest::contains(log, c.log)) << log;
    }
    const zvtest::Row after = get(c.name);
    ASSERT_TRUE(after.found || !c.written);
    if (!c.written) {
      EXPECT_EQ(rc, 0);
      EXPECT_FALSE(zvtest::contains(log, "* db updated")) << log;
      if (before.found) {
        EXPECT_EQ(after.local().original_ts, before.local().original_ts);
        EXPECT_EQ(after.local().size, before.local().size);
      }
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(zvtest::contains(log, "* db updated")) << log;
    EXPECT_EQ(after.local().original_ts, c.mtime);
    EXPECT_EQ(after.local().size, c.size);
    EXPECT_EQ(after.local().version, c.local_version);
    EXPECT_EQ(after.remote().version, c.remote_version);
    EXPECT_EQ(after.local().modified_by, 42u);
    EXPECT_EQ(fi_permissions(after.local()), "W");
  }
}

TEST_F(VfsUpdateTest, NewItemClosedAgainNeedsItsFirstUpload) {
  // An excluded file closed after writing: a new record with a remote side
  // of version 0, which a later close reads as "VERSION unknown".
  update("/notes.tmp", 7000, 10);
  const zvtest::Row row = get("/notes.tmp");
  ASSERT_TRUE(row.found);
  EXPECT_EQ(row.remote().version, 0u);
  EXPECT_TRUE(zvtest::contains(update("/notes.tmp", 8000, 10), "Need UPLOAD, (VERSION unknown)"));
}

TEST_F(VfsUpdateTest, DeletedOnThePortalWithThisAccountsStreamGetsAFreshRemoteSide) {
  const zvtest::Part gone = zvtest::Part{}.with_ots(4000).as_deleted(3000);
  put("/back.txt", gone, zvtest::Part{}.with_ots(4000));
  const std::string cache = copy("/back.txt");
  ASSERT_EQ(FS_set_attr(cache.c_str(), 0, 10, 0, 4000, 4000, 5000, "id1", "", "test", "", account->login.c_str(),
                        account->host.c_str(), 0),
            0);
  const std::string log = zvtest::captured_stdout(
      [&] { EXPECT_EQ(UpdateDB(*account, env, "/back.txt", cache, 4000, 10, 1, 0, "VFS"), 0); });
  EXPECT_TRUE(zvtest::contains(log, "xattr_version=5000")) << log;
  const zvtest::Row row = get("/back.txt");
  ASSERT_TRUE(row.found);
  EXPECT_EQ(row.remote().version, 0u);
  EXPECT_FALSE(row.remote().is_deleted);
  EXPECT_EQ(row.remote().deleted_ts, 3000u);
}

TEST_F(VfsUpdateTest, NoticesGoAtMostOncePerTwoSeconds) {
  update("/a.txt", 7000, 10);
  ASSERT_TRUE(sync_endpoint.wait_count(2));
  EXPECT_EQ(sync_endpoint.texts()[0], "local_update /a.txt");
  update("/b.txt", 7000, 10);  // the same second
  g_now += 1;
  update("/c.txt", 7000, 10);  // one second on
  g_now += 1;
  update("/d.txt", 7000, 10);  // two seconds after the first notice
  ASSERT_TRUE(sync_endpoint.wait_count(4));
  const auto texts = sync_endpoint.texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], "local_update /d.txt");
  EXPECT_EQ(texts[3], "local_update /d.txt");
}

}  // namespace
