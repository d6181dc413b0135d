// The full local scan: which items get an 'F' row, and the scan loop on its
// endpoint.
#include "fs_enum.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "config.h"
#include "file_status.h"
#include "file_win.h"
#include "fs_event2_db.h"
#include "ipc.h"
#include "log_line.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "pull.h"
#include "subscr.h"
#include "support/files_db.h"

namespace {

using zvtest::Part;

constexpr uint64_t kOts = 1700000000000;

struct Row {
  std::string path, id, descr;
  int type;
  uint64_t version;
};

std::vector<Row> scan_rows() {
  std::vector<Row> out;
  for_each_event(
      [&](uint64_t, const fs_event& ev, const char*) {
        if (std::string(ev.src) == "F") out.push_back({ev.pathname, ev.id, ev.descr, ev.ev_type, ev.version});
        return 0;
      },
      ev_filter::all, 0, nullptr, nullptr);
  return out;
}

class ScanTest : public zvtest::FolderDbTest {
 protected:
  void SetUp() override {
    FolderDbTest::SetUp();
    ctx.account = account.get();
    ctx.db_path = account_path("p.example", "bob", "/files.mdb");
  }
  void file(const std::string& rel, uint64_t mtime_ms) {
    ASSERT_TRUE(zvtest::write_file(local(rel), "12345"));
    ASSERT_TRUE(zvtest::set_mtime_ms(local(rel), mtime_ms));
  }
  void add(const std::string& rel, bool dir) { ed_add_item(dir ? 1 : 0, local(rel), &ctx); }

  scan_context ctx;
};

TEST_F(ScanTest, WhichItemsAreQueued) {
  Part known = Part().with_ots(kOts).with_version(kOts + 5000);
  known.size = 5;  // the files' size
  const struct {
    const char* path;
    bool dir;
    std::optional<Part> remote;  // the record's remote side (none: no record)
    uint64_t mtime;
    bool queued;
  } cases[] = {
      {"/known.txt", false, known, kOts, false},
      {"/older.txt", false, known, kOts - 5000, false},
      {"/changed.txt", false, known, kOts + 2000, true},
      {"/resized.txt", false, [&] { Part p = known; p.size = 9; return p; }(), kOts, true},  // same time, other size
      {"/folder", true, known.as_dir(), kOts + 9000000, false},
      {"/marker.txt", false, known.with_version(1000), kOts, true},
      {"/deleted.txt", false, known.as_deleted(kOts + 6000), kOts, true},
      {"/renamed.txt", false, known.as_renamed("/x.txt"), kOts, true},
      {"/new.txt", false, std::nullopt, kOts, true},
      {"/new folder", true, std::nullopt, kOts, true},
      {"/draft.tmp", false, std::nullopt, kOts, false},
      {"/~$report.docx", false, std::nullopt, kOts, false},
      {"/a\\b.txt", false, std::nullopt, kOts, false},
      {"/link.lnk", false, std::nullopt, kOts, false},
  };
  for (const auto& c : cases) {
    if (c.dir) {
      ASSERT_EQ(zv::make_dirs(local(c.path)), 0) << c.path;
    } else {
      file(c.path, c.mtime);
    }
    if (c.remote) put(c.path, c.remote, c.remote);
    add(c.path, c.dir);
  }
  std::vector<std::string> got;
  for (const Row& r : scan_rows()) got.push_back(r.path);
  std::vector<std::string> expect;
  for (const auto& c : cases)
    if (c.queued) expect.push_back(c.path);
  EXPECT_EQ(got, expect);
  EXPECT_EQ(ctx.items, std::size(cases));

  const std::vector<Row> rows = scan_rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].type, 0x10000);
  EXPECT_EQ(rows[0].descr, "ItemIsFile");
  const Row& folder = rows[rows.size() - 1];
  EXPECT_EQ(folder.path, "/new folder");
  EXPECT_EQ(folder.type, 0x20000);
  EXPECT_EQ(folder.descr, "ItemIsDir");
}

TEST_F(ScanTest, QueuedChangeAndFatalUploadGetNoSecondRow) {
  file("/a.txt", kOts);
  file("/b.txt", kOts);
  uint64_t ev = 0;
  ASSERT_EQ(register_event(now_ms(), "/a.txt", 0x10000, "ItemIsFile", false, true, kOts, 5, "", "", 0, &ev, "", "", "M",
                           "test"),
            0);
  ASSERT_EQ(register_action(now_ms(), "/b.txt", 0x10000, "ItemIsFile", false, true, kOts, 5, "", "", &ev, "", "", 1, 4,
                            "", "error", "", 0, "M", "test"),
            0);
  add("/a.txt", false);
  add("/b.txt", false);
  EXPECT_TRUE(scan_rows().empty());
}

// A scan stores its rows in batches through its own connection: every item
// of a walk longer than a batch ends queued, and another thread's rows
// written meanwhile through the shared connection neither fail nor stall
// the scan.
TEST_F(ScanTest, ScanQueuesEveryItemBesideOtherWriters) {
  const size_t count = ENUM_PAUSE_EVERY + EV_BATCH_ROWS / 2;
  ASSERT_EQ(zv::make_dirs(local("/bulk")), 0);
  for (size_t i = 0; i < count; ++i) file("/bulk/f" + std::to_string(i) + ".txt", kOts);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, written{0};
  std::thread other([&] {
    while (!done.load()) {
      uint64_t ev = 0;
      if (register_event(now_ms(), "/elsewhere.txt", 0x10000, "ItemIsFile", false, true, kOts, 5, "", "", 0, &ev, "",
                         "", "M", "test") != 0 ||
          ev == 0)
        failures.fetch_add(1);
      written.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_EQ(scan_folder(*account, ctx), count + 1);
  done.store(true);
  other.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(written.load(), 0);
  EXPECT_EQ(scan_rows().size(), count + 1);
}

// The scan reads the ignore list when it starts and again at each of its
// pauses: an item listed from the start is never queued, a folder listed
// during the scan is left alone from the next pause on.
std::string g_ignore_list_path, g_late_folder;
bool g_listed_late = false;
void list_late_folder() {
  if (g_listed_late) return;
  g_listed_late = true;
  sqlite3* db = nullptr;
  if (sqlite3_open(g_ignore_list_path.c_str(), &db) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    const std::string sql = "INSERT INTO zvblacklist(pathname) VALUES('" + g_late_folder + "')";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}

TEST_F(ScanTest, IgnoreListReadAtStartAndAtEachPause) {
  ASSERT_EQ(zv::make_dirs(local("/listed")), 0);
  file("/listed/a.txt", kOts);
  file("/ignored.txt", kOts);
  ASSERT_EQ(zv::make_dirs(local("/late")), 0);
  const size_t late = ENUM_PAUSE_EVERY + 40;
  for (size_t i = 0; i < late; ++i) file("/late/f" + std::to_string(i) + ".txt", kOts);
  // The list's connection is the process's: this home's own.
  CloseGidb();
  InitGidb(*account);
  g_ignore_list_path = account_path("p.example", "bob", "/.zvd_ignored");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(g_ignore_list_path.c_str(), &db), SQLITE_OK);
    const std::string sql = "INSERT INTO zvblacklist(pathname) VALUES('" + local("/listed") + "'), ('" +
                            local("/ignored.txt") + "')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  g_late_folder = local("/late");
  g_listed_late = false;
  const zv::thread_wait_hook before = zv::set_thread_wait_hook(list_late_folder);
  scan_folder(*account, ctx);
  zv::set_thread_wait_hook(before);
  CloseGidb();
  EXPECT_TRUE(g_listed_late);
  size_t late_rows = 0;
  for (const Row& r : scan_rows()) {
    EXPECT_EQ(r.path.rfind("/listed", 0), std::string::npos) << r.path;
    EXPECT_NE(r.path, "/ignored.txt");
    EXPECT_NE(r.path, "/late");  // the folder comes after its entries
    if (r.path.rfind("/late/", 0) == 0) ++late_rows;
  }
  // Until the first pause (the item that reached it included, which is
  // judged after it) every item was queued; none after it.
  EXPECT_LT(late_rows, ENUM_PAUSE_EVERY);
  EXPECT_GT(late_rows, 0u);
}

// The stream's id and version go with the row only when the stream is this
// account's.
TEST_F(ScanTest, MetadataStreamOfThisAccountOnly) {
  file("/mine.txt", kOts);
  file("/theirs.txt", kOts);
  ASSERT_EQ(FS_set_attr(local("/mine.txt").c_str(), 0, 5, 0, kOts, kOts, kOts + 1, "st27|501|f9", "", "test", "", "bob",
                        "p.example", 0),
            0);
  ASSERT_EQ(FS_set_attr(local("/theirs.txt").c_str(), 0, 5, 0, kOts, kOts, kOts + 1, "st27|501|f8", "", "test", "",
                        "eve", "p.example", 0),
            0);
  add("/mine.txt", false);
  add("/theirs.txt", false);
  const std::vector<Row> rows = scan_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "st27|501|f9");
  EXPECT_EQ(rows[0].version, kOts + 1);
  EXPECT_EQ(rows[1].id, "");
  EXPECT_EQ(rows[1].version, 0u);
}

// The walk reaches each item through its folder (taken again after a
// subfolder was walked): the same streams are read, the same rows queued.
TEST_F(ScanTest, WalkReadsEachItemThroughItsFolder) {
  file("/d/mine.txt", kOts);
  file("/d/theirs.txt", kOts);
  file("/d/a/deep.txt", kOts);
  ASSERT_EQ(FS_set_attr(local("/d/mine.txt").c_str(), 0, 5, 0, kOts, kOts, kOts + 1, "st27|501|f9", "", "test", "",
                        "bob", "p.example", 0),
            0);
  ASSERT_EQ(FS_set_attr(local("/d/theirs.txt").c_str(), 0, 5, 0, kOts, kOts, kOts + 1, "st27|501|f8", "", "test", "",
                        "eve", "p.example", 0),
            0);
  ASSERT_EQ(FS_set_attr(local("/d/a").c_str(), 1, 0, 0, kOts, kOts, kOts + 2, "st27|501|d1", "", "test", "", "bob",
                        "p.example", 0),
            0);
  EXPECT_EQ(scan_folder(*account, ctx), 5u);
  std::vector<std::string> got;
  for (const Row& r : scan_rows()) got.push_back(r.path + " " + r.id + " " + std::to_string(r.version) + " " + r.descr);
  const std::vector<std::string> want = {
      "/d/a/deep.txt  0 ItemIsFile",
      "/d/a st27|501|d1 " + std::to_string(kOts + 2) + " ItemIsDir",
      "/d/mine.txt st27|501|f9 " + std::to_string(kOts + 1) + " ItemIsFile",
      "/d/theirs.txt  0 ItemIsFile",
      "/d  0 ItemIsDir",
  };
  EXPECT_EQ(got, want);
}

// The pull asked for the first scan before the task listened: it scans at
// once; later scans follow "scan_now"; "stop" ends the loop.
TEST_F(ScanTest, LoopScansFirstThenOnRequestAndStops) {
  set_enum_endpoint_base(0);
  save_max_version("p.example", "bob", kOts, 1);
  file("/one.txt", kOts);
  set_first_scan_requested();
  auto loop = std::async(std::launch::async, [&] { return fs_scan_loop(account.get()); });

  auto rows_with = [&](const std::string& path) {
    const uint64_t deadline = zv::mono_ms() + 10000;
    for (;;) {
      for (const Row& r : scan_rows())
        if (r.path == path) return true;
      if (zv::mono_ms() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  ASSERT_TRUE(rows_with("/one.txt"));
  file("/two.txt", kOts);
  // The endpoint is published once the loop waits on it.
  const uint64_t deadline = zv::mono_ms() + 10000;
  while (send_to_endpoint("p.example", "bob", FENDO_ENUM_IPC, "scan_now", "") != 0 && zv::mono_ms() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(rows_with("/two.txt"));
  EXPECT_EQ(scan_rows().size(), 2u) << "a row already queued is not queued again";

  ASSERT_EQ(send_to_endpoint("p.example", "bob", FENDO_ENUM_IPC, "stop", ""), 0);
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(loop.get(), 0);
  set_enum_endpoint_base(-1);
}

// The walk of the records after the folder's: what went while nobody
// watched is queued as a delete, or as a move where the item's stream
// names it under another name; a folder's delete or move carries what is
// below it; what the portal holds newer, or the disk never had, is not
// deleted (nor what a failed download marked and never placed). An item
// whose folder changed after the scan began went while the watcher ran:
// the watcher carries it.
TEST_F(ScanTest, RecordsOfItemsGoneAreDeletesOrMoves) {
  const Part synced = Part().with_ots(kOts).with_version(kOts + 5000);
  auto synced_file = [&](const std::string& rel, const std::string& id) {
    Part p = synced.with_id(id);
    p.size = 5;
    put_synced(rel, p);
  };
  auto stream = [&](const std::string& rel, const std::string& id, bool dir) {
    ASSERT_EQ(FS_set_attr(local(rel).c_str(), dir, 5, 0, kOts, kOts, kOts + 5000, id.c_str(), "", "test", "", "bob",
                          "p.example", 0),
              0);
  };
  ASSERT_EQ(zv::make_dirs(account->sync_dir), 0);
  // Gone.
  synced_file("/gone.txt", "g1");
  // Renamed: the stream names it at its new place.
  synced_file("/moved.txt", "m1");
  file("/new place.txt", kOts);
  stream("/new place.txt", "m1", false);
  // A folder renamed with what it holds.
  put_synced("/dir", synced.as_dir().with_id("d1"));
  synced_file("/dir/a.txt", "a1");
  ASSERT_EQ(zv::make_dirs(local("/dir2")), 0);
  file("/dir2/a.txt", kOts);
  stream("/dir2", "d1", true);
  stream("/dir2/a.txt", "a1", false);
  // A folder deleted with what it holds.
  put_synced("/deldir", synced.as_dir().with_id("dd"));
  synced_file("/deldir/x.txt", "x1");
  // Changed on the portal since the disk had it: not deleted.
  put("/newer.txt", synced.with_id("n1").with_version(kOts + 9000), synced.with_id("n1"));
  // Never on the disk (its download did not come yet).
  put("/pending.txt", synced.with_id("p1"), synced.with_id("p1").with_version(0));
  // Downloads that failed for good: the mark names the reason, the file
  // never came here.
  put("/not found.txt", synced.with_id("f1"), synced.with_id("f1").with_perms("NF"));
  put("/denied.txt", synced.with_id("f2"), synced.with_id("f2").with_perms("AD"));
  put("/odd reply.txt", synced.with_id("f3"), synced.with_id("f3").with_perms("ERR"));
  // A folder gone whose portal side holds what the disk never had.
  put_synced("/keepdir", synced.as_dir().with_id("k1"));
  synced_file("/keepdir/old.txt", "k2");
  put("/keepdir/new.txt", synced.with_id("k3"), synced.with_id("k3").with_version(0));
  // A copy that carries the stream of an item still in place.
  synced_file("/orig.txt", "o1");
  file("/orig.txt", kOts);
  file("/copy.txt", kOts);
  stream("/copy.txt", "o1", false);
  // Moved on the portal, not yet here: it still lies under its old name.
  synced_file("/portal moved/y.txt", "y1");
  put_synced("/here", synced.as_dir().with_id("h0"));
  synced_file("/here/y.txt", "y1");
  file("/here/y.txt", kOts);
  // Its removal is queued already.
  synced_file("/queued.txt", "q1");
  uint64_t ev = 0;
  ASSERT_EQ(register_event(now_ms(), "/queued.txt", EV_ItemRemoved, "ItemRemoved", false, false, 0, 0, "", "", 0, &ev,
                           "", "", "M", "test"),
            0);
  // Its folder changed while the scan ran.
  put_synced("/busy", synced.as_dir().with_id("b0"));
  synced_file("/busy/went.txt", "b1");
  ASSERT_EQ(zv::make_dirs(local("/busy")), 0);

  // Every change above was made while the daemon was stopped: the folders
  // changed long before the scan; but the one that changes during it.
  const uint64_t before_ms = now_ms() - 3600 * 1000;
  for (const std::string& dir : {std::string(), std::string("/dir2"), std::string("/here")})
    ASSERT_TRUE(zvtest::set_mtime_ms(local(dir), before_ms)) << dir;
  ASSERT_TRUE(zvtest::set_mtime_ms(local("/busy"), now_ms() + 3600 * 1000));
  ctx.reconcile = true;
  scan_folder(*account, ctx);
  std::vector<std::string> got;
  for_each_event(
      [&](uint64_t, const fs_event& e, const char*) {
        if (std::string(e.src) != "F") return 0;
        std::string row = std::string(e.pathname) + (e.exist ? "" : " gone");
        if (*e.action) row += std::string(" ") + e.action + " " + e.param;
        got.push_back(row);
        return 0;
      },
      ev_filter::all, 0, nullptr, nullptr);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/copy.txt", "/deldir gone", "/dir2 RENAME_FROM /dir", "/gone.txt gone",
                                           "/keepdir/old.txt gone", "/new place.txt RENAME_FROM /moved.txt"}));
}

// A delete made while the daemon was stopped, in a folder that changes
// while the first scan runs (the down-sync placing into it), is left to
// the watcher by that scan; the watcher never sees it, so a scan soon
// after carries it, not the hourly one; an item moved away from there
// while stopped is held for that scan and reaches it as a move.
TEST_F(ScanTest, ADeleteLeftToTheWatcherIsCarriedByAScanSoonAfter) {
  set_enum_endpoint_base(0);
  zv::set_wait_scale(0.01);
  save_max_version("p.example", "bob", kOts, 1);
  ASSERT_EQ(zv::make_dirs(local("/busy")), 0);
  Part went = Part().with_ots(kOts).with_version(kOts + 5000).with_id("w1");
  went.size = 5;
  put_synced("/busy/went.txt", went);
  // Moved away while stopped: its stream names it at its new place.
  Part moved = went.with_id("m1");
  put_synced("/busy/moved.txt", moved);
  ASSERT_EQ(zv::make_dirs(local("/calm")), 0);
  file("/calm/moved.txt", kOts);
  ASSERT_EQ(FS_set_attr(local("/calm/moved.txt").c_str(), false, 5, 0, kOts, kOts, kOts + 5000, "m1", "", "test", "",
                        "bob", "p.example", 0),
            0);
  // Changed "during" the scans of the next two seconds.
  ASSERT_TRUE(zvtest::set_mtime_ms(local("/busy"), now_ms() + 2000));
  set_first_scan_requested();
  auto loop = std::async(std::launch::async, [&] { return fs_scan_loop(account.get()); });

  bool carried = false;
  for (const uint64_t deadline = zv::mono_ms() + 15000; !carried && zv::mono_ms() < deadline;) {
    for (const Row& r : scan_rows()) carried = carried || (r.path == "/busy/went.txt" && (r.type & EV_ItemRemoved));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(carried) << "the delete waits for the hourly scan";
  // The move keeps the item: a move, never a new item and a delete.
  bool move = false, fresh = false;
  for (const uint64_t deadline = zv::mono_ms() + 10000; !move && zv::mono_ms() < deadline;) {
    for_each_event(
        [&](uint64_t, const fs_event& e, const char*) {
          if (std::string(e.pathname) == "/calm/moved.txt") {
            move = move || std::string(e.action) == "RENAME_FROM";
            fresh = fresh || !*e.action;
          }
          return 0;
        },
        ev_filter::all, 0, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(move);
  EXPECT_FALSE(fresh) << "queued as a new item";

  const uint64_t deadline = zv::mono_ms() + 10000;
  while (send_to_endpoint("p.example", "bob", FENDO_ENUM_IPC, "stop", "") != 0 && zv::mono_ms() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  zv::set_wait_scale(1.0);
  set_enum_endpoint_base(-1);
}

// Shutdown ends the loop's waits: the hour between scans and the wait for
// the first snapshot.
TEST_F(ScanTest, LoopEndsOnShutdown) {
  set_enum_endpoint_base(0);
  zv::set_wait_scale(1.0);
  auto loop = std::async(std::launch::async, [&] { return fs_scan_loop(account.get()); });
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  set_shutting_down(1);
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  set_shutting_down(0);
  set_enum_endpoint_base(-1);
}

}  // namespace
