// The pull against the portal emulator: passes over several pages (stored
// whole, several in one transaction, the page state sent back), the version
// asked for, the
// empty last page, pages that are no snapshot, items that cannot be stored,
// hostile paths, portal-side changes, and the task on its endpoint.
#include "pull.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <thread>

#include "config.h"
#include "encoding.h"
#include "file_info_db.h"
#include "ipc.h"
#include "log_line.h"
#include "notify.h"
#include "platform/clock.h"
#include "sdb.h"
#include "support/client_account.h"
#include "support/files_db.h"

namespace zvtest {
namespace {

using Paths = std::vector<std::string>;

struct PullE2E : ClientE2E {
  db_env* db = nullptr;
  // Rows of the files table written by each committed transaction.
  std::vector<int> commits;
  int pending_rows = 0;

  void SetUp() override {
    ClientE2E::SetUp();
    set_pull_endpoint_base(0);
    db = db_open(account_path(ann->server, ann->login, "/files.mdb"), ann.get(), "test");
    ASSERT_NE(db, nullptr);
  }
  void TearDown() override {
    set_pull_batch_items(0);
    watch_commits(false);
    db_env_close();
    set_pull_endpoint_base(-1);
    ClientE2E::TearDown();
  }

  void watch_commits(bool on) {
    std::lock_guard<std::recursive_mutex> lock(db->lock);
    if (!db->connection) return;
    sqlite3_update_hook(db->connection, on ? &PullE2E::on_update : nullptr, this);
    sqlite3_commit_hook(db->connection, on ? &PullE2E::on_commit : nullptr, this);
    sqlite3_rollback_hook(db->connection, on ? &PullE2E::on_rollback : nullptr, this);
  }
  static void on_update(void* self, int, const char*, const char* table, sqlite3_int64) {
    if (std::string(table) == "files") ++static_cast<PullE2E*>(self)->pending_rows;
  }
  static int on_commit(void* self) {
    auto* t = static_cast<PullE2E*>(self);
    if (t->pending_rows) t->commits.push_back(t->pending_rows);
    t->pending_rows = 0;
    return 0;
  }
  static void on_rollback(void* self) { static_cast<PullE2E*>(self)->pending_rows = 0; }

  void exec_sql(const char* sql) {
    std::lock_guard<std::recursive_mutex> lock(db->lock);
    ASSERT_EQ(sqlite3_exec(db->connection, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  int pass() { return get_snapshot(HTTP_SLOT_PULL, ann.get(), update_snapshot_db, db); }

  // The Snapshot requests of the journal since it was last cleared.
  struct Request {
    uint64_t version;
    int items;
    std::string reply;
  };
  std::vector<Request> snapshots() {
    std::vector<Request> out;
    for (const auto& e : emu.journal())
      if (e.value("action", "") == "Snapshot")
        out.push_back({e.value("version", uint64_t{0}), e.value("items", 0), e.value("reply", "")});
    return out;
  }

  Paths rows() {
    Paths out;
    db_iterate(
        db, DB_FILES, std::nullopt, 0,
        [&](db_env*, int, uint64_t, std::string_view key, std::string_view) {
          out.emplace_back(key);
          return 0;
        },
        nullptr);
    return out;
  }
  std::optional<file_info> remote(const std::string& path, item_strings* strings = nullptr) {
    item_parts parts;
    if (!FI_Find2(db, path, &parts, "test")) return std::nullopt;
    if (strings && parts.remote_blob) FI_GetStrings(*parts.remote_blob, strings);
    return parts.remote_info;
  }
  uint64_t lsv2(uint64_t* lsvc = nullptr) { return load_max_version(ann->server, ann->login, lsvc, nullptr, nullptr); }
  void set_config(const std::string& query) { ASSERT_EQ(emu.post("/_emu/config?" + query).status, 200); }
  // The next Snapshot reply is this body (status 200).
  void next_snapshot_body(const std::string& body, const std::string& type = "application/json") {
    emu.fail("action=Snapshot&body=" + url_encode(body) + "&type=" + url_encode(type));
  }
  uint64_t portal_max_version() {
    uint64_t v = 0;
    for (const auto& t : emu.tree()) v = std::max(v, t.value("version", uint64_t{0}));
    return v;
  }
};

TEST_F(PullE2E, MultiPagePassStoresWholePagesInTransactions) {
  set_config("page_size=3");
  for (int i = 1; i <= 7; ++i) emu.put("/d/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  // Pages of 3, 3 and 2 items; received pages wait until the batch holds
  // enough items (or the pass has no page left) and go in one transaction,
  // never split.
  const struct {
    size_t batch_items;  // 0: the default
    std::vector<int> commits;
  } cases[] = {{0, {8}}, {1, {3, 3, 2}}, {4, {6, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch_items);
    ASSERT_EQ(db_delete_all(db), 0);
    save_max_version(ann->server, ann->login, 0, 0);
    set_pull_batch_items(c.batch_items);
    emu.clear_journal();
    commits.clear();
    watch_commits(true);

    EXPECT_EQ(pass(), 1);
    watch_commits(false);

    // Three pages asked for the full snapshot; each page continued where the
    // page state of the one before pointed, so nothing came twice.
    std::vector<Request> req = snapshots();
    ASSERT_EQ(req.size(), 3u);
    for (const Request& r : req) EXPECT_EQ(r.version, 0u);
    EXPECT_EQ(req[0].items, 3);
    EXPECT_EQ(req[1].items, 3);
    EXPECT_EQ(req[2].items, 2);
    EXPECT_EQ(commits, c.commits);

    Paths want{"/d"};
    for (int i = 1; i <= 7; ++i) want.push_back("/d/f" + std::to_string(i) + ".txt");
    EXPECT_EQ(rows(), want);
    for (const auto& t : emu.tree()) {
      item_strings s;
      auto fi = remote(t["path"], &s);
      ASSERT_TRUE(fi) << t.dump();
      EXPECT_EQ(fi->version, t["version"].get<uint64_t>());
      EXPECT_EQ(s.id, t["id"].get<std::string>());
      EXPECT_EQ(s.cmd_params.rfind("id=" + url_encode(t["id"].get<std::string>()) + "&", 0), 0u);
    }
    // The pass moved on: the highest version stored is the next start.
    uint64_t count = 0;
    EXPECT_EQ(lsv2(&count), portal_max_version());
    EXPECT_EQ(count, 1u);
  }
  EXPECT_TRUE(notice("disk_snapshot_start", ""));
  EXPECT_TRUE(notice("disk_snapshot_stop", ""));
}

TEST_F(PullE2E, VersionAskedIsTheSmallerOfSavedAndStored) {
  emu.put("/a.txt", "a");
  emu.put("/b.txt", "b");
  ASSERT_EQ(pass(), 1);
  const uint64_t stored = portal_max_version();
  ASSERT_EQ(get_max_snapshot_version(db, nullptr), stored);

  const struct {
    uint64_t saved;
    uint64_t asked;
  } cases[] = {{5000, 5000}, {stored + 1000000, stored}, {stored, stored}};
  for (const auto& c : cases) {
    save_max_version(ann->server, ann->login, c.saved, 2);
    emu.clear_journal();
    EXPECT_EQ(pass(), 1);
    std::vector<Request> req = snapshots();
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req[0].version, c.asked) << c.saved;
  }
}

TEST_F(PullE2E, EmptyLastPageSavesNowAndAsksForTheFirstScanOnce) {
  UdpRecorder enum_task;
  ASSERT_TRUE(enum_task.ok());
  set_account_setting(ann->server, ann->login, FENDO_ENUM_IPC, std::to_string(enum_task.port()));
  emu.put("/a.txt", "a");
  ASSERT_EQ(pass(), 1);  // a page with the item: not empty
  EXPECT_EQ(lsv2(), portal_max_version());
  const bool scan_expected = first_scan_requested() == 0;

  const uint64_t before = now_sec() * 1000;
  ASSERT_EQ(pass(), 1);  // nothing newer: one empty last page
  const uint64_t after = now_sec() * 1000;
  uint64_t count = 0;
  const uint64_t saved = lsv2(&count);
  EXPECT_GE(saved, before);
  EXPECT_LE(saved, after);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(first_scan_requested(), 1u);
  if (scan_expected) {
    EXPECT_TRUE(enum_task.wait_text("scan_now "));
    EXPECT_NE(ann->first_scan_ms.load(), 0u);
  }
  ASSERT_EQ(pass(), 1);
  Notify(ann->server, "marker", "");
  ASSERT_TRUE(notice("marker", ""));
  EXPECT_EQ(enum_task.texts().size(), scan_expected ? 1u : 0u);  // never a second scan_now
}

TEST_F(PullE2E, PagesThatAreNoSnapshotFailWithoutResendOrVersionMove) {
  emu.put("/a.txt", "a");
  emu.put("/b.txt", "b");
  ASSERT_EQ(pass(), 1);
  const uint64_t stored = portal_max_version();
  const struct {
    const char* name;
    std::string body;
    std::string type;
  } cases[] = {
      {"html page", "<html><body>Service unavailable</body></html>", "text/html"},
      {"error status", R"({"status":"error","message":"Storage failure"})", "application/json"},
      {"json array", "[1,2]", "application/json"},
      {"cut json", R"({"status":"success","snapshot":[{"id":"x")", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_max_version(ann->server, ann->login, stored - 1, 0);
    emu.clear_journal();
    next_snapshot_body(c.body, c.type);
    int rc = 0;
    std::string log = captured_stdout([&] { rc = pass(); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(snapshots().size(), 1u);  // failed once, not sent again
    uint64_t count = 0;
    EXPECT_EQ(lsv2(&count), stored - 1);  // asked-for version kept, never "now"
    EXPECT_EQ(count, 1u);
    EXPECT_NE(log.find("Snapshot ERROR"), std::string::npos);
  }
  EXPECT_EQ(rows(), (Paths{"/a.txt", "/b.txt"}));
}

TEST_F(PullE2E, ItemThatCannotBeStoredFailsItsPagesAndTheyComeAgain) {
  set_config("page_size=2");
  for (int i = 1; i <= 5; ++i) emu.put("/f" + std::to_string(i), "x");
  const uint64_t v2 = std::stoull(emu.item("/f2")["version"].get<std::string>());

  // Pages [/f1 /f2] [/f3 /f4] [/f5]. The row of /f4 is refused: /f3, stored
  // before it in the same transaction, must go too, and so must every page
  // of that transaction; the pass ends where the transaction began.
  const struct {
    size_t batch_items;  // 0: the default (all three pages in one)
    size_t requests;     // no page asked after the failed transaction
    std::vector<int> commits;
    Paths stored;
    uint64_t version;  // saved, and asked for by the next pass
  } cases[] = {{1, 2, {2}, {"/f1", "/f2"}, v2}, {0, 3, {}, {}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch_items);
    ASSERT_EQ(db_delete_all(db), 0);
    save_max_version(ann->server, ann->login, 0, 0);
    set_pull_batch_items(c.batch_items);
    exec_sql("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.pathname = '/f4' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    emu.clear_journal();
    commits.clear();
    watch_commits(true);
    EXPECT_EQ(pass(), 1);
    watch_commits(false);

    EXPECT_EQ(snapshots().size(), c.requests);
    EXPECT_EQ(commits, c.commits);
    EXPECT_EQ(rows(), c.stored);
    EXPECT_EQ(lsv2(), c.version);
    EXPECT_EQ(db->max_version.load(), c.version);

    exec_sql("DROP TRIGGER refuse");
    emu.clear_journal();
    EXPECT_EQ(pass(), 1);
    std::vector<Request> req = snapshots();
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req[0].version, c.version);  // from where the failed transaction began
    EXPECT_EQ(rows(), (Paths{"/f1", "/f2", "/f3", "/f4", "/f5"}));
    EXPECT_EQ(lsv2(), portal_max_version());
  }
}

// Pages handed to the page handler one by one, as the transport does: a
// reply that is no snapshot page after pages that wait in the batch stores
// them first, and the pass ends at the version they reached.
TEST_F(PullE2E, BadReplyAfterWaitingPagesStoresThemAndEndsThere) {
  const auto page = [](const std::string& path, uint64_t version, const std::string& next) {
    nlohmann::ordered_json j = {{"status", "success"},
                                {"snapshot",
                                 {{{"id", "st27|501|f" + std::to_string(version % 1000)},
                                   {"path", path},
                                   {"name", path.substr(1)},
                                   {"version", std::to_string(version)},
                                   {"size", "1"},
                                   {"etag", "e"}}}}};
    if (!next.empty()) j["nextPageState"] = next;
    return j.dump();
  };
  const uint64_t v1 = 1734567890001, v2 = 1734567890002;
  const struct {
    const char* name;
    std::string reply;
  } bad[] = {{"html page", "<html><body>Service unavailable</body></html>"},
             {"error status", R"({"status":"error","message":"Storage failure"})"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ASSERT_EQ(db_delete_all(db), 0);
    db->max_version.store(0);
    const std::vector<std::string> replies = {page("/a.txt", v1, "p2"), page("/b.txt", v2, "p3"), b.reply};
    std::string log = captured_stdout([&] {
      for (const std::string& text : replies) {
        http_request r;
        r.account = ann.get();
        r.http_status = 200;
        r.reply = text;
        EXPECT_EQ(update_snapshot_db(&r, nullptr, 0, db), HTTP_REPLY_DONE);
      }
    });
    EXPECT_EQ(rows(), (Paths{"/a.txt", "/b.txt"}));
    EXPECT_EQ(db->max_version.load(), v2);
    EXPECT_TRUE(db->next_page_state.empty());  // the pass ends here
    EXPECT_NE(log.find("Snapshot ERROR"), std::string::npos);
  }
}

TEST_F(PullE2E, HostilePathsFromThePortalAreRefused) {
  nlohmann::ordered_json page = {{"status", "success"}, {"snapshot", nlohmann::ordered_json::array()}};
  const Paths paths = {"/../evil.txt", "/docs/../../evil.txt", "/docs/..", "evil.txt", "/docs//evil.txt",
                       std::string("/ev\0il.txt", 10), "/ev\nil.txt", "/./evil.txt", "/ok.txt"};
  int n = 0;
  for (const auto& p : paths) {
    ++n;
    page["snapshot"].push_back({{"id", "st27|501|f9" + std::to_string(n)},
                                {"path", p},
                                {"name", p.substr(p.rfind('/') + 1)},
                                {"version", std::to_string(1734567890000ULL + n)},
                                {"size", "1"},
                                {"etag", "e"}});
  }
  next_snapshot_body(page.dump());
  int rc = 0;
  std::string log = captured_stdout([&] { rc = pass(); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(rows(), (Paths{"/ok.txt"}));
  size_t refused = 0;
  for (size_t at = log.find("unsafe path refused"); at != std::string::npos;
       at = log.find("unsafe path refused", at + 1))
    ++refused;
  EXPECT_EQ(refused, paths.size() - 1);
}

TEST_F(PullE2E, PortalChangesReachTheRecordsInTheNextPass) {
  emu.put("/d/a.txt", "a");
  emu.put("/d/b.txt", "b");
  emu.put("/d/c.txt", "c");
  ASSERT_EQ(pass(), 1);
  item_strings before;
  ASSERT_TRUE(remote("/d/a.txt", &before));

  emu.rename("/d/a.txt", "/e/a.txt");
  emu.remove("/d/b.txt");
  ASSERT_EQ(emu.post("/_emu/lock?path=/d/c.txt&by=2&can_unlock=false").status, 200);
  ASSERT_EQ(emu.post("/_emu/settings?lockAllowed=false").status, 200);
  ASSERT_EQ(pass(), 1);

  item_strings moved;
  auto a = remote("/e/a.txt", &moved);
  ASSERT_TRUE(a);
  EXPECT_EQ(moved.id, before.id);  // same id at the new path
  auto old = remote("/d/a.txt");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->is_renamed, 1);
  auto b = remote("/d/b.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->is_deleted, 1);
  auto c = remote("/d/c.txt");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->locked_by, 2u);
  EXPECT_NE(c->locked_ts, 0u);
  EXPECT_EQ(get_account_setting(ann->server, ann->login, "lock_enabled"), "true");  // lockEnabled comes last
  ASSERT_EQ(emu.post("/_emu/settings?lockEnabled=false").status, 200);
  ASSERT_EQ(pass(), 1);
  EXPECT_EQ(get_account_setting(ann->server, ann->login, "lock_enabled"), "false");
}

TEST_F(PullE2E, SkipRuleAndStuckUploadDoNotBlockAPass) {
  const struct {
    uint64_t lsvc, lspt, lst;
    bool skipped;
  } cases[] = {{6, 100, 200, true}, {6, 0, 200, false}, {5, 100, 200, false}, {6, 300, 200, false}};
  for (const auto& c : cases) {
    save_max_version(ann->server, ann->login, 0, c.lsvc);
    set_account_setting(ann->server, ann->login, "lspt", std::to_string(c.lspt));
    set_account_setting(ann->server, ann->login, "lst", std::to_string(c.lst));
    emu.clear_journal();
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(snapshots().empty(), c.skipped) << c.lsvc << " " << c.lspt;
  }
  // A transfer that never clears upload_busy delays a page, never stops it.
  set_account_setting(ann->server, ann->login, "lspt", "0");
  emu.put("/late.txt", "x");
  ann->upload_busy.store(1);
  EXPECT_EQ(pass(), 1);
  ann->upload_busy.store(0);
  EXPECT_TRUE(remote("/late.txt"));
}

TEST_F(PullE2E, TaskPassesOnWordsWakesDownSyncAndStops) {
  UdpRecorder down_sync;
  ASSERT_TRUE(down_sync.ok());
  set_account_setting(ann->server, ann->login, FENDO_SYNC_IPC, std::to_string(down_sync.port()));
  auto updates = [&](size_t n) {
    return down_sync.wait_for([n](const std::vector<Datagram>& got) {
      size_t k = 0;
      for (const auto& d : got) k += d.data == "remote_update ";
      return k >= n;
    });
  };
  wait_for_pull_cycle();  // no task: returns after the (shortened) bound

  emu.put("/one.txt", "1");
  int rc = -1;
  std::thread task([&] { rc = PullTask(ann.get()); });
  ASSERT_TRUE(updates(1));  // the first pass runs at once
  EXPECT_TRUE(pull_task_running());
  EXPECT_TRUE(remote("/one.txt"));
  EXPECT_NE(ann->pull_thread.load(), 0u);

  // "pull" announces an update and runs a pass that sees the new item.
  emu.put("/two.txt", "2");
  ASSERT_EQ(send_to_endpoint(ann->server, ann->login, FENDO_PULL_IPC, "pull", "17"), 0);
  EXPECT_TRUE(notice("disk_update_time", ""));
  ASSERT_TRUE(updates(2));
  EXPECT_TRUE(remote("/two.txt"));

  // request_pull + wait_for_pull_cycle: the wait ends only after the pass.
  emu.put("/three.txt", "3");
  zv::set_wait_scale(1.0);
  const size_t asked = journal_count(emu, "Snapshot");
  ASSERT_EQ(request_pull(*ann), 0);
  wait_for_pull_cycle();
  EXPECT_GT(journal_count(emu, "Snapshot"), asked);
  EXPECT_TRUE(remote("/three.txt"));
  zv::set_wait_scale(0.001);
  ASSERT_TRUE(updates(3));

  // "sync_now" right after a down-sync pass began: a pass, but no notice.
  set_down_sync_pass_start(now_ms());
  app.clear();
  ASSERT_EQ(send_to_endpoint(ann->server, ann->login, FENDO_PULL_IPC, "sync_now", "1"), 0);
  ASSERT_TRUE(updates(4));
  Notify(ann->server, "marker", "");
  ASSERT_TRUE(notice("marker", ""));
  EXPECT_FALSE(has_notice("disk_update_time"));

  std::string log = captured_stdout([&] {
    ASSERT_EQ(send_to_endpoint(ann->server, ann->login, FENDO_PULL_IPC, "stop", ""), 0);
    task.join();
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(pull_task_running());
  EXPECT_EQ(ann->pull_busy.load(), 0);
  EXPECT_NE(log.find("Pull loop exit"), std::string::npos);
  EXPECT_NE(log.find("Closing pull API endpoint"), std::string::npos);
  EXPECT_NE(log.find("PullTask (1): exit code 0"), std::string::npos);
  EXPECT_NE(captured_stdout([] { PullTaskFree(); }).find("PTF"), std::string::npos);
}

}  // namespace
}  // namespace zvtest
