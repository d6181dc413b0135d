// The down-sync against the portal emulator: the pull and the down-sync
// tasks running on their own threads keep a local folder in step with the
// portal (creates, changes, renames, deletes); a local delete reaches the
// portal; counting and working passes send what they should.
#include "sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "config.h"
#include "delete.h"
#include "file_info_db.h"
#include "file_info_upd.h"
#include "file_win.h"
#include "path_rules.h"
#include "fs_event2_db.h"
#include "fs_enum.h"
#include "ipc.h"
#include "log_line.h"
#include "notify.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/trash.h"
#include "pull.h"
#include "sdb.h"
#include "support/client_account.h"
#include "support/files_db.h"
#include "support/udp_recorder.h"
#include "sync_internal.h"

namespace zvtest {
namespace {

// Polls the condition until it holds or 30 seconds have passed (a bound
// for a loaded machine; a passing test never waits it out).
bool eventually(const std::function<bool()>& condition) {
  const uint64_t deadline = zv::mono_ms() + 30000;
  for (;;) {
    if (condition()) return true;
    if (zv::mono_ms() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct SyncE2E : FolderE2E {
  void SetUp() override {
    FolderE2E::SetUp();
    ASSERT_EQ(zv::make_dirs(ann->sync_dir), 0);
    set_pull_endpoint_base(0);
    set_sync_endpoint_base(0);
    set_enum_endpoint_base(0);
  }
  void TearDown() override {
    set_pull_endpoint_base(-1);
    set_sync_endpoint_base(-1);
    set_enum_endpoint_base(-1);
    FolderE2E::TearDown();
  }

  std::string text(const std::string& rel) const { return read_file_text(local(rel)); }
  std::vector<std::string> downloads_of(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : emu.journal())
      if (e.value("action", "") == "Download" && e.value("path", "") == path) out.push_back(path);
    return out;
  }
  // A pull pass that has ended, then two more down-sync passes (a counting
  // and a working one) that saw what it brought.
  void settle() {
    ASSERT_EQ(request_pull(*ann), 0);
    wait_for_pull_cycle();
    const uint64_t seen = sync_passes_done();
    ASSERT_TRUE(eventually([&] { return sync_passes_done() >= seen + 3; }));
  }
  std::optional<file_info> side(const std::string& path, bool local_side) {
    item_parts parts;
    if (!FI_Read(db, path, &parts, nullptr)) return std::nullopt;
    return local_side ? parts.local_info : parts.remote_info;
  }
};

TEST_F(SyncE2E, FolderFollowsThePortal) {
  emu.put("/docs/a.txt", "alpha");
  emu.put("/docs/sub/b.txt", "beta");
  emu.put("/c.txt", "gamma");
  emu.mkdir("/empty");

  int pull_rc = -1, sync_rc = -1;
  std::thread pull([&] { pull_rc = PullTask(ann.get()); });
  std::thread down([&] { sync_rc = SyncTask(ann.get()); });

  // Creates.
  EXPECT_TRUE(eventually([&] {
    return text("/docs/a.txt") == "alpha" && text("/docs/sub/b.txt") == "beta" && text("/c.txt") == "gamma" &&
           utf8_IsDirectory(local("/empty").c_str());
  }));

  // A change and a new file.
  emu.put("/c.txt", "gamma, second version");
  emu.put("/new.txt", "new");
  ASSERT_EQ(request_pull(*ann), 0);
  EXPECT_TRUE(eventually([&] { return text("/c.txt") == "gamma, second version" && text("/new.txt") == "new"; }));

  // Renames of a file and of a folder are carried out, not downloaded again.
  emu.clear_journal();
  emu.rename("/docs/a.txt", "/docs/a2.txt");
  emu.rename("/docs/sub", "/docs/sub2");
  ASSERT_EQ(request_pull(*ann), 0);
  EXPECT_TRUE(eventually([&] {
    return text("/docs/a2.txt") == "alpha" && !path_exists(local("/docs/a.txt")) && text("/docs/sub2/b.txt") == "beta" &&
           !path_exists(local("/docs/sub"));
  }));
  EXPECT_TRUE(downloads_of("/docs/a2.txt").empty());
  EXPECT_TRUE(downloads_of("/docs/sub2/b.txt").empty());

  // Deletes go to the trash, a folder with everything in it.
  emu.remove("/c.txt");
  emu.remove("/docs");
  ASSERT_EQ(request_pull(*ann), 0);
  EXPECT_TRUE(eventually([&] { return !path_exists(local("/c.txt")) && !path_exists(local("/docs")); }));
  EXPECT_EQ(read_file_text(zv::home_trash_dir() + "/files/c.txt"), "gamma, second version");
  EXPECT_EQ(read_file_text(zv::home_trash_dir() + "/files/docs/sub2/b.txt"), "beta");

  // A file changed here after the portal deleted it stays.
  const uint64_t ots = side("/new.txt", false).value_or(file_info{}).original_ts;
  ASSERT_TRUE(write_file(local("/new.txt"), "my own edit"));
  ASSERT_TRUE(set_mtime_ms(local("/new.txt"), ots + 60000));
  emu.remove("/new.txt");
  settle();
  EXPECT_EQ(text("/new.txt"), "my own edit");
  EXPECT_TRUE(side("/new.txt", false).value_or(file_info{}).is_deleted);
  EXPECT_FALSE(side("/new.txt", true).value_or(file_info{}).is_deleted);

  ASSERT_EQ(send_to_endpoint(ann->server, ann->login, FENDO_SYNC_IPC, "stop", ""), 0);
  ASSERT_EQ(send_to_endpoint(ann->server, ann->login, FENDO_PULL_IPC, "stop", ""), 0);
  down.join();
  pull.join();
  EXPECT_EQ(sync_rc, 0);
  EXPECT_EQ(pull_rc, 0);
}

// A file deleted here, long enough ago and with no new place: the working
// pass deletes it on the portal.
TEST_F(SyncE2E, LocalDeleteReachesThePortal) {
  emu.put("/gone.txt", "bye");
  emu.put("/stays.txt", "hi");
  std::thread pull([&] { PullTask(ann.get()); });
  std::thread down([&] { SyncTask(ann.get()); });
  // Placed and marked as synced: the mark comes after the file, and would
  // undo a delete recorded before it.
  ASSERT_TRUE(eventually([&] {
    const auto l = side("/gone.txt", true);
    return text("/gone.txt") == "bye" && l && l->version != 0 &&
           l->version == side("/gone.txt", false).value_or(file_info{}).version;
  }));

  // What the watcher and the up-sync would record for the user's delete.
  ASSERT_EQ(unlink(local("/gone.txt").c_str()), 0);
  {
    auto lock = db_lock_rows(db);
    int err = 0;
    mark_snapshot_db_item_as_deleted(db, "/gone.txt", now_ms(), 1, &err, 1, nullptr);
    ASSERT_EQ(err, 0);
    item_parts parts;
    ASSERT_TRUE(FI_Read(db, "/gone.txt", &parts, nullptr));
    file_info l = *parts.local_info;
    l.record_ts = now_ms() - SYNC_DELETE_SETTLE_MS - 1000;
    ASSERT_TRUE(FI_Store(*parts.local_blob, l));
    const std::string state = FI_MakeState(&*parts.remote_blob, &*parts.local_blob);
    item_strings s;
    FI_GetStrings(*parts.remote_blob, &s);
    ASSERT_EQ(db_put2(db, DB_FILES, "/gone.txt", state, s.id.c_str(), 0, 0, "test"), 0);
  }
  ASSERT_EQ(send_to_endpoint(ann->server, ann->login, FENDO_SYNC_IPC, "local_update", "/gone.txt"), 0);
  EXPECT_TRUE(eventually([&] {
    for (const auto& t : emu.tree())
      if (t.value("path", "") == "/gone.txt") return false;
    return true;
  }));
  EXPECT_TRUE(eventually([&] { return side("/gone.txt", false).value_or(file_info{}).is_deleted != 0; }));
  EXPECT_EQ(text("/stays.txt"), "hi");

  ASSERT_EQ(send_to_endpoint(ann->server, ann->login, FENDO_SYNC_IPC, "stop", ""), 0);
  ASSERT_EQ(send_to_endpoint(ann->server, ann->login, FENDO_PULL_IPC, "stop", ""), 0);
  down.join();
  pull.join();
}

// A file moved here into a folder the portal does not have: the old name
// marked deleted, the new one waiting for its upload with the item's stream.
// The down-sync finds the new place and moves the item on the portal: the
// folder is made, the item keeps its id, nothing is uploaded or deleted.
TEST_F(SyncE2E, LocalMoveFoundByTheDownSyncMovesThePortalsItem) {
  emu.put("/docs/a.txt", "alpha");
  std::thread pull([&] { PullTask(ann.get()); });
  std::thread down([&] { SyncTask(ann.get()); });
  ASSERT_TRUE(eventually([&] { return text("/docs/a.txt") == "alpha"; }));
  const std::string id = emu.item("/docs/a.txt").value("id", "");
  emu.clear_journal();

  ASSERT_EQ(zv::make_dirs(local("/other")), 0);
  ASSERT_EQ(rename(local("/docs/a.txt").c_str(), local("/other/a.txt").c_str()), 0);
  uint64_t mt = 0;
  int64_t size = 0;
  ASSERT_EQ(get_mtime_size(local("/other/a.txt").c_str(), &mt, &size), 0);
  {
    auto lock = db_lock_rows(db);
    int err = 0;
    mark_snapshot_db_item_as_deleted(db, "/docs/a.txt", now_ms(), 1, &err, 1, nullptr);
    ASSERT_EQ(err, 0);
    Part fresh;
    fresh.version = 0;
    fresh.ots = 0;
    fresh.size = static_cast<uint64_t>(size);
    fresh.id = "";
    const std::string r = fresh.bytes(false), l = fresh.with_ots(mt).bytes(true);
    ASSERT_EQ(db_put2(db, DB_FILES, "/other/a.txt", FI_MakeState(&r, &l), "", 0, 0, "test"), 0);
  }
  ASSERT_EQ(send_to_endpoint(ann->server, ann->login, FENDO_SYNC_IPC, "local_update", "/docs/a.txt"), 0);
  auto id_at = [&](const std::string& path) {
    for (const auto& t : emu.tree())
      if (t.value("path", "") == path) return t.value("id", "");
    return std::string();
  };
  EXPECT_TRUE(eventually([&] { return id_at("/other/a.txt") == id; }));
  EXPECT_TRUE(eventually([&] { return side("/docs/a.txt", false).value_or(file_info{}).is_renamed != 0; }));
  settle();
  EXPECT_EQ(text("/other/a.txt"), "alpha");
  EXPECT_FALSE(path_exists(local("/docs/a.txt")));
  for (const std::string& call : journal_calls(emu)) {
    EXPECT_EQ(call.rfind("Upload", 0), std::string::npos) << call;
    EXPECT_EQ(call.rfind("Delete", 0), std::string::npos) << call;
  }
  EXPECT_EQ(journal_count(emu, "Update"), 1u);

  ASSERT_EQ(send_to_endpoint(ann->server, ann->login, FENDO_SYNC_IPC, "stop", ""), 0);
  ASSERT_EQ(send_to_endpoint(ann->server, ann->login, FENDO_PULL_IPC, "stop", ""), 0);
  down.join();
  pull.join();
}

// Counting passes send no progress or status notices; the working pass
// after one that found downloads announces the counts and closes with the
// status notices.
TEST_F(SyncE2E, PassParity) {
  emu.put("/a.txt", "12345");
  emu.put("/b.txt", "1234567");
  ASSERT_EQ(get_snapshot(HTTP_SLOT_PULL, ann.get(), update_snapshot_db, db), 1);
  const std::string db_path = account_path(ann->server, ann->login, "/files.mdb");
  auto names = [&] {
    Notify(ann->server, "marker", "end");
    EXPECT_TRUE(notice("marker", "end"));
    std::vector<std::string> out;
    for (const auto& t : app.texts()) {
      const Notice n = parse_notice(t);
      if (n.name == "marker") break;
      if (n.name == "disk_start" || n.name == "disk_list_stop" || n.name == "disk_stop")
        out.push_back(n.name);
      else if (n.name == "disk_list_start" || (n.name == "disk" && n.payload.rfind("Drive", 0) == 0))
        out.push_back(n.name + " " + n.payload);
    }
    app.clear();
    return out;
  };
  names();  // what the snapshot pass sent
  // The full-scan task: asked once per run, by the first pass that ends
  // with nothing to do or no endpoint of its own.
  UdpRecorder enum_task;
  ASSERT_TRUE(enum_task.ok());
  ASSERT_EQ(set_account_setting(ann->server, ann->login, FENDO_ENUM_IPC, std::to_string(enum_task.port())), 0);
  const bool scan_expected = !down_sync().scan_requested;

  set_sync_pass_counter(0);
  ASSERT_EQ(SyncTaskTick(ann.get(), db_path), 0);
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_EQ(sync_last_counts().downloads, 2u);
  EXPECT_EQ(read_account_file(ann->server, ann->login, "/.zvd_st_size"), "12");
  EXPECT_EQ(read_account_file(ann->server, ann->login, "/.zvd_st_files"), "2");

  set_sync_pass_counter(1);
  ASSERT_EQ(SyncTaskTick(ann.get(), db_path), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"disk_start", "disk_list_start 2 12 0 2", "disk_list_stop", "disk_stop",
                                               "disk Drive is connected and synced"}));
  EXPECT_EQ(text("/a.txt"), "12345");
  EXPECT_EQ(text("/b.txt"), "1234567");

  // Nothing left: the pair announces nothing; another task's open list
  // still gets the status line.
  set_sync_pass_counter(2);
  ASSERT_EQ(SyncTaskTick(ann.get(), db_path), 0);
  EXPECT_EQ(names(), std::vector<std::string>{});
  NotifyListStart(ann->server, 0, 0, 0, 0);
  names();
  set_sync_pass_counter(3);
  ASSERT_EQ(SyncTaskTick(ann.get(), db_path), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"disk Drive is connected and synced"});
  NotifyStop(ann->server);
  EXPECT_EQ(enum_task.texts(), scan_expected ? std::vector<std::string>{"scan_now "} : std::vector<std::string>{})
      << "one full scan asked per run";
}

// A pair of passes that found nothing to do lets the next passes skip the
// walk while no record changed; a new version pulled after them is counted
// and downloaded by the next pair.
TEST_F(SyncE2E, QuietPassesSkipTheWalkUntilARecordChanges) {
  emu.put("/a.txt", "first");
  ASSERT_EQ(get_snapshot(HTTP_SLOT_PULL, ann.get(), update_snapshot_db, db), 1);
  const std::string db_path = account_path(ann->server, ann->login, "/files.mdb");
  auto pass = [&](uint64_t n) {
    set_sync_pass_counter(n);
    testing::internal::CaptureStdout();
    EXPECT_EQ(SyncTaskTick(ann.get(), db_path), 0);
    return testing::internal::GetCapturedStdout().find(": no walk") == std::string::npos;
  };
  EXPECT_TRUE(pass(0));
  EXPECT_TRUE(pass(1));
  ASSERT_EQ(text("/a.txt"), "first");
  EXPECT_TRUE(pass(2));  // the records changed by the download are walked once more
  EXPECT_FALSE(pass(3));
  EXPECT_FALSE(pass(4));
  EXPECT_FALSE(pass(5));
  EXPECT_EQ(sync_last_counts().files_total, 1u) << "the totals of the last walk stay";

  emu.put("/a.txt", "second version");
  ASSERT_EQ(get_snapshot(HTTP_SLOT_PULL, ann.get(), update_snapshot_db, db), 1);
  EXPECT_TRUE(pass(6));
  EXPECT_EQ(sync_last_counts().downloads, 1u);
  EXPECT_TRUE(pass(7));
  EXPECT_EQ(text("/a.txt"), "second version");

  // A pass that a pause kept from looking at the records found nothing,
  // but not that nothing is to do: the first pass after the pause walks.
  emu.put("/a.txt", "third version");
  ASSERT_EQ(get_snapshot(HTTP_SLOT_PULL, ann.get(), update_snapshot_db, db), 1);
  set_sync_paused(1);
  EXPECT_TRUE(pass(9));
  set_sync_paused(0);
  EXPECT_TRUE(pass(11));
  EXPECT_EQ(text("/a.txt"), "third version");
}

}  // namespace
}  // namespace zvtest
