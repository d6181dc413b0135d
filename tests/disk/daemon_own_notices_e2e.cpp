// The watcher and the down-sync's own work, with the real daemon against
// the emulator: files the down-sync places leave no row in the local event
// queue, while the user's changes of those files right after the placing
// are still queued by the watcher and reach the portal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "binn.h"
#include "config.h"
#include "file_status.h"
#include "md5.h"
#include "support/daemon_sync.h"
#include "support/udp_recorder.h"

namespace {

namespace fs = std::filesystem;

// The watcher's rows ('M') of the account's event queue: path -> count.
std::multiset<std::string> watcher_rows(const std::string& db_file) {
  std::multiset<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT pathname FROM zv_fs_events WHERE src = 'M'", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

struct OwnNoticesE2E : zvtest::DaemonE2E {
  std::string full(const std::string& rel) const { return folder + rel; }
  std::string events_db() const { return account_path(emu->server(), "ann", "/.zvd_fs_events.db3"); }
  // The watcher has queued a row for the path: every notice before it has
  // been handled.
  bool watcher_queued(const std::string& rel) {
    return zvtest::wait_until([&] { return watcher_rows(events_db()).count(rel) > 0; });
  }
  // The down-sync has placed the path and recorded it (its notice to the
  // desktop application follows the records).
  bool placed(const std::string& rel) {
    return app.wait_for(
        [&](const std::vector<zvtest::Datagram>& got) {
          for (const auto& d : got) {
            const zvtest::Notice n = zvtest::parse_notice(d.data);
            if (n.name == "disk_file_stop" && n.payload.find(rel) != std::string::npos) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
  }
  bool portal_has(const std::string& rel, const std::string& content) {
    return zvtest::wait_until([&] { return emu->file_if_any(rel).value_or("\x01") == content; },
                              std::chrono::seconds(60));
  }
  bool portal_lacks(const std::string& rel) {
    return zvtest::wait_until([&] { return !emu->file_if_any(rel).has_value(); }, std::chrono::seconds(60));
  }
};

// Files placed by the first pass and by a later pull while the daemon runs
// leave no watcher row, though the bodies fetched ahead are being written
// while the pass renames (but for a few under load), nor do the folders the
// down-sync makes for them; a file or a folder the user makes does.
TEST_F(OwnNoticesE2E, PlacedFilesLeaveNoRowInTheQueue) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 30; ++i)
    files.emplace_back("d" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  files.emplace_back("top.txt", "top");
  start_portal(files);
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  ASSERT_TRUE(fendo->wait_output("DONE (")) << "the first full scan";

  // A later pull into folders that exist: replaced and new files.
  emu->put("/d0/f0.txt", "a new version of f0");
  emu->put("/d1/new.txt", "new in d1");
  emu->put("/late.txt", "late");
  emu->put("/new dir/deeper/x.txt", "in folders new to the drive");
  pull_now();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  for (const char* rel : {"/d0/f0.txt", "/d1/new.txt", "/late.txt"}) ASSERT_TRUE(placed(rel)) << rel;

  ASSERT_TRUE(placed("/new dir/deeper/x.txt"));
  ASSERT_TRUE(fs::create_directory(full("/my dir")));
  ASSERT_TRUE(watcher_queued("/my dir")) << fendo->out();
  ASSERT_TRUE(zvtest::write_file(full("/mine.txt"), "made here"));
  ASSERT_TRUE(watcher_queued("/mine.txt")) << fendo->out();
  const std::multiset<std::string> rows = watcher_rows(events_db());
  // A folder's creation is one notice, with no partner to wait for.
  for (const char* rel : {"/d0", "/d1", "/d2", "/new dir"})
    EXPECT_EQ(rows.count(rel), 0u) << rel << fendo->out();
  // Under load the watch of a folder the pass made can come after the first
  // files (or the folder below) were made in it; the folder's listing then
  // reports them as added (and the walk finds them synced).
  EXPECT_LE(rows.count("/new dir/deeper"), 1u) << fendo->out();
  std::vector<std::string> queued;
  for (const auto& [rel, content] : files)
    if (rows.count("/" + rel)) queued.push_back(rel);
  for (const char* rel : {"/d1/new.txt", "/late.txt"})
    if (rows.count(rel)) queued.push_back(rel);
  EXPECT_LE(queued.size(), files.size() / 4) << testing::PrintToString(queued) << fendo->out();
  EXPECT_TRUE(portal_has("/mine.txt", "made here")) << fendo->out();
  stop_fendo();
}

// The user's change of a file right after the down-sync placed it (the
// placing's record is fresh) reaches the portal. The full scan has ended
// and the down-sync's passes have settled before, so only the watcher can
// carry them.
TEST_F(OwnNoticesE2E, ChangesRightAfterAPlacingReachThePortal) {
  struct Case {
    const char* what;
    std::string rel;
    std::function<void(OwnNoticesE2E&, const std::string& rel)> change;
    std::function<bool(OwnNoticesE2E&, const std::string& rel)> arrived;
    const char* row;  // the watcher's row that carries the change
  };
  const std::vector<Case> cases = {
      {"an edit of another size", "/edit.txt",
       [](OwnNoticesE2E& t, const std::string& rel) {
         ASSERT_TRUE(zvtest::write_file(t.full(rel), "edited right after it was placed"));
       },
       [](OwnNoticesE2E& t, const std::string& rel) {
         return t.portal_has(rel, "edited right after it was placed");
       },
       "/edit.txt"},
      {"an edit of the same size", "/same.txt",
       [](OwnNoticesE2E& t, const std::string& rel) { ASSERT_TRUE(zvtest::write_file(t.full(rel), "USER'S BYTES")); },
       [](OwnNoticesE2E& t, const std::string& rel) { return t.portal_has(rel, "USER'S BYTES"); }, "/same.txt"},
      {"a rename", "/ren.txt",
       [](OwnNoticesE2E& t, const std::string& rel) { fs::rename(t.full(rel), t.full("/renamed.txt")); },
       [](OwnNoticesE2E& t, const std::string& rel) {
         return t.portal_has("/renamed.txt", "portal's ren") && t.portal_lacks(rel);
       },
       "/renamed.txt"},
      {"a move into a folder", "/mv.txt",
       [](OwnNoticesE2E& t, const std::string& rel) { fs::rename(t.full(rel), t.full("/sub/mv.txt")); },
       [](OwnNoticesE2E& t, const std::string& rel) {
         return t.portal_has("/sub/mv.txt", "portal's mv") && t.portal_lacks(rel);
       },
       "/sub/mv.txt"},
      {"a delete", "/del.txt", [](OwnNoticesE2E& t, const std::string& rel) { fs::remove(t.full(rel)); },
       [](OwnNoticesE2E& t, const std::string& rel) { return t.portal_lacks(rel); }, "/del.txt"},
      {"an edit, then a rename", "/both.txt",
       [](OwnNoticesE2E& t, const std::string& rel) {
         ASSERT_TRUE(zvtest::write_file(t.full(rel), "edited, then renamed"));
         fs::rename(t.full(rel), t.full("/both2.txt"));
       },
       [](OwnNoticesE2E& t, const std::string& rel) {
         return t.portal_has("/both2.txt", "edited, then renamed") && t.portal_lacks(rel);
       },
       "/both.txt"},
  };
  start_portal({{"seeded.txt", "seeded"}, {"sub/", ""}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  ASSERT_TRUE(fendo->wait_output("DONE (")) << "the first full scan";

  for (const Case& c : cases) emu->put(c.rel, "portal's " + c.rel.substr(1, c.rel.size() - 5));
  pull_now();
  for (const Case& c : cases) ASSERT_TRUE(placed(c.rel)) << c.what << fendo->out();
  // The down-sync's passes have settled (they no longer walk the records,
  // which would find an edit too): the changes are the watcher's alone.
  const size_t from = fendo->out().size();
  ASSERT_TRUE(zvtest::wait_until([&] { return fendo->out().find("found nothing to do: no walk", from) != std::string::npos; }))
      << fendo->out();
  // The streams of the placed files name the placed bytes' hash (taken from
  // the body's check when it was fetched ahead).
  for (const Case& c : cases) {
    const std::optional<std::string> stream = FS_get_attr_binn(full(c.rel).c_str());
    ASSERT_TRUE(stream) << c.rel;
    const char* md5 = binn_object_str(stream->data(), stream->size(), "md5");
    std::string content_md5;
    ASSERT_EQ(md5_file(full(c.rel), content_md5), 0);
    EXPECT_EQ(md5 ? std::string(md5).substr(0, 32) : std::string(), content_md5) << c.rel;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(*this, c.rel);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Carried by the watcher at once, not left for a later full scan.
    EXPECT_TRUE(watcher_queued(c.row)) << fendo->out();
    EXPECT_TRUE(c.arrived(*this, c.rel)) << fendo->out();
  }
  EXPECT_EQ(wait_portal(zvtest::local_tree(folder)), "") << fendo->out();
  stop_fendo();
}

// The watcher stores its rows a burst at a time. A kill right after a burst
// of new files (their notices not handled or their rows not stored yet, as
// a rule) loses nothing: the next start's full scan finds every file.
TEST_F(OwnNoticesE2E, KilledWithTheWatchersRowsNotStoredConverges) {
  start_portal({{"seeded.txt", "seeded"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  ASSERT_TRUE(fendo->wait_output("DONE (")) << "the first full scan";

  const int n = 40;
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(zvtest::write_file(full("/burst/f" + std::to_string(i) + ".txt"), "burst " + std::to_string(i)));
  fendo->stop(SIGKILL);
  EXPECT_EQ(fendo->wait_exit(), -1);
  const std::multiset<std::string> stored = watcher_rows(events_db());
  size_t kept = 0;
  for (int i = 0; i < n; ++i) kept += stored.count("/burst/f" + std::to_string(i) + ".txt") > 0 ? 1 : 0;
  std::printf("rows stored before the kill: %zu of %d files\n", kept, n);

  start_fendo();
  EXPECT_EQ(wait_portal(zvtest::local_tree(folder)), "") << fendo->out();
  stop_fendo();
}

}  // namespace
