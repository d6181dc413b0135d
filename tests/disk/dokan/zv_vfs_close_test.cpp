// The close-time decisions of the drive that need no portal: names the
// portal must not receive are recorded (with the denied notice for a
// refused name), an open without writes sends nothing, and the delete
// checks refuse a folder that still holds items, in the cache or on the
// portal only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/paths.h"
#include "config.h"
#include "ipc.h"
#include "support/drive_mount.h"
#include "support/files_db.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"
#include "vfs_copies.h"
#include "vfs_sync.h"
#include "zv_vfs.h"

namespace {

struct VfsCloseTest : zvtest::FilesDbTest {
  std::optional<zvtest::DriveMode> drive;

  void SetUp() override {
    FilesDbTest::SetUp();
    drive.emplace(*account, home);
    vfs_publish(account.get(), env);
  }
  void TearDown() override {
    vfs_publish(nullptr, nullptr);
    drive.reset();
    FilesDbTest::TearDown();
  }
  std::string at(const std::string& rel) const { return drive->cache + rel; }
};

TEST_F(VfsCloseTest, NamesThePortalMustNotReceiveAreRecordedNotSent) {
  const struct {
    const char* path;
    bool denied_notice;
  } cases[] = {
      {"/Docs/a:b.txt", true},    // a name the portal refuses
      {"/Docs/report.tmp", false},  // a temporary name
      {"/Docs/~$report.docx", false},  // an office lock file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(zvtest::write_file(at(c.path), "content"));
    ZvFileCtx ctx;
    ctx.write_count = 1;
    const std::string log = zvtest::captured_stdout([&] { CheckUpload(&ctx, c.path, at(c.path)); });
    EXPECT_TRUE(zvtest::contains(log, "Excluded from upload, creating new DB entry")) << log;
    EXPECT_FALSE(zvtest::contains(log, "Will UPLOAD")) << log;
    EXPECT_EQ(ctx.write_count.load(), 0u);
    const zvtest::Row row = get(c.path);
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.local().size, 7u);
    bool denied = false;
    for (const auto& n : drive->notices())
      if (n.payload.find("\"status\":\"denied\"") != std::string::npos) denied = true;
    EXPECT_EQ(denied, c.denied_notice);
  }
  EXPECT_TRUE(vfs_unsent_paths().empty());
}

// A copy of such a name marked unsent at its create is no pending upload:
// the periodic retry leaves it in the cache and drops the mark, even when
// it comes before the open's close (rsync's temporary files).
TEST_F(VfsCloseTest, TheRetryOfPendingUploadsNeverSendsNamesThePortalMustNotReceive) {
  for (const char* path : {"/Docs/.r2.txt.RfxJ3w", "/Docs/report.tmp", "/Docs/~$report.docx"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(zvtest::write_file(at(path), "content"));
    ASSERT_EQ(vfs_copy_mark_unsent(path, vfs_base{}), 0);
    const std::string log = zvtest::captured_stdout([&] { vfs_retry_pending_uploads(*account); });
    EXPECT_FALSE(zvtest::contains(log, "Will UPLOAD")) << log;
    EXPECT_TRUE(zvtest::path_exists(at(path)));
  }
  EXPECT_TRUE(vfs_unsent_paths().empty());
}

// A document of the edit area saved through the drive is never uploaded
// here: the edit task is told, and sends it back itself.
TEST_F(VfsCloseTest, ADocumentOfTheEditAreaGoesToTheEditTask) {
  zvtest::UdpRecorder edit_task;
  ASSERT_TRUE(edit_task.ok());
  ASSERT_EQ(set_account_setting(account->server, account->login, FENDO_EDIT_IPC, std::to_string(edit_task.port())),
            0);
  const std::string path = "/.tmp/task1/report.docx";
  ASSERT_TRUE(zvtest::write_file(at(path), "edited"));
  ZvFileCtx ctx;
  ctx.write_count = 1;
  const std::string log = zvtest::captured_stdout([&] { CheckUpload(&ctx, path, at(path)); });
  EXPECT_TRUE(zvtest::contains(log, "Excluded from upload, creating new DB entry")) << log;
  EXPECT_TRUE(zvtest::eventually([&] {
    for (const std::string& t : edit_task.texts())
      if (t == "updated .tmp/task1/report.docx") return true;
    return false;
  })) << testing::PrintToString(edit_task.texts());
}

TEST_F(VfsCloseTest, AnOpenWithoutWritesSendsNothing) {
  ASSERT_TRUE(zvtest::write_file(at("/read.txt"), "content"));
  ZvFileCtx ctx;
  const std::string log = zvtest::captured_stdout([&] { CheckUpload(&ctx, "/read.txt", at("/read.txt")); });
  EXPECT_TRUE(zvtest::contains(log, "Uploaded elsewhere, skip (/read.txt)")) << log;
  EXPECT_FALSE(get("/read.txt").found);
}

TEST_F(VfsCloseTest, DeleteChecksRefuseFoldersThatHoldItems) {
  const zvtest::Part p{};
  ASSERT_TRUE(zvtest::write_file(at("/Full/in cache.txt"), "x"));
  ASSERT_EQ(zv::make_dirs(at("/Empty")), 0);
  ASSERT_EQ(zv::make_dirs(at("/Online")), 0);
  put("/Online/on portal only.txt", p, p);
  ASSERT_EQ(zv::make_dirs(at("/Gone")), 0);
  put("/Gone/deleted on portal.txt", p.as_deleted(), p);
  const struct {
    const char16_t* name;
    bool delete_on_close;
    NTSTATUS want;
  } cases[] = {
      {u"\\Full", true, STATUS_DIRECTORY_NOT_EMPTY},
      {u"\\Full", false, STATUS_SUCCESS},  // not asked to delete: nothing looked at
      {u"\\Empty", true, STATUS_SUCCESS},
      {u"\\Online", true, STATUS_DIRECTORY_NOT_EMPTY},
      {u"\\Gone", true, STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    DOKAN_FILE_INFO info{};
    info.DeleteOnClose = c.delete_on_close;
    EXPECT_EQ(MirrorDeleteDirectory(c.name, &info), c.want) << static_cast<int>(c.delete_on_close);
  }
  DOKAN_FILE_INFO info{};
  EXPECT_EQ(MirrorDeleteFile(u"\\Full", &info), STATUS_ACCESS_DENIED);
  EXPECT_EQ(MirrorDeleteFile(u"\\Full\\in cache.txt", &info), STATUS_SUCCESS);
  EXPECT_EQ(MirrorSetFileAttributes(u"\\Full\\in cache.txt", 0, &info), STATUS_SUCCESS);
}

}  // namespace

namespace {

// Which records the keep-local loop downloads.
TEST_F(VfsCloseTest, KeepLocalQueuesOnlyLiveItemsOlderInTheCache) {
  const zvtest::Part p = zvtest::Part{}.with_id("abcdef").with_ots(1700000000000);
  ASSERT_TRUE(zvtest::write_file(at("/fresh.txt"), "x"));
  ASSERT_TRUE(zvtest::set_mtime_ms(at("/fresh.txt"), 1700000000000));
  const struct {
    const char* path;
    zvtest::Part remote, local;
    bool queued;
  } cases[] = {
      {"/missing.txt", p, p, true},
      {"/fresh.txt", p, p, false},  // the copy is as new as the portal's
      {"/low version.txt", p.with_version(1000), p, false},
      {"/short id.txt", p.with_id("abcd"), p, false},
      {"/deleted here.txt", p, p.as_deleted(), false},
      {"/renamed there.txt", p.as_renamed("/x"), p, false},
  };
  for (const auto& c : cases) {
    put(c.path, c.remote, c.local);
    const std::string state = *db_get(env, DB_FILES, c.path, nullptr);
    const std::string_view view(state);
    const std::string log = zvtest::captured_stdout([&] { vfs_dl_sync_item(c.path, &view); });
    EXPECT_EQ(zvtest::contains(log, std::string("Download required (") + c.path), c.queued) << c.path << log;
  }
}

// A postponed rename, once done, is reported with the paths as they are:
// the notice's JSON carries quotes and apostrophes escaped once, as the
// drive's own rename notices do.
TEST_F(VfsCloseTest, ADoneHeldRenameIsReportedWithThePathsAsTheyAre) {
  const std::string from = "/Q/it's \"quoted\".txt";
  const std::string to = "/R/it's \"quoted\".txt";
  ASSERT_TRUE(zvtest::write_file(at(from), "x"));
  ASSERT_TRUE(zvtest::write_file(at("/R"), "a file where a folder goes"));
  EXPECT_NE(vfs_cache_rename(from, to, "id1", "e1"), 0);
  drive->notices();
  ASSERT_EQ(unlink(at("/R").c_str()), 0);
  // Closed, and the wait after the close passed (5 ms at this scale).
  zv::set_wait_scale(0.001);
  vfs_postponed_closed(from);
  EXPECT_TRUE(zvtest::eventually([&] {
    vfs_retry_postponed("/Q", -1);
    return zvtest::path_exists(at(to));
  }, std::chrono::seconds(5)));
  zv::set_wait_scale(1.0);
  bool seen = false;
  for (const auto& n : drive->notices()) {
    if (n.name != "disk_file_rename") continue;
    const std::string json = n.payload.substr(n.payload.find('{'));
    const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    ASSERT_TRUE(j.is_object()) << n.payload;
    EXPECT_EQ(j.value("path", ""), to);
    EXPECT_EQ(j.value("old_path", ""), from);
    EXPECT_EQ(j.value("name", ""), "it's \"quoted\".txt");
    seen = true;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
