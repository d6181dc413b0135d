// Every local change reaches the portal, with the real daemon against the
// emulator: edits whole-second times cannot see, changes made while the
// daemon was stopped, a stale queued row at the start, an edit here of what
// the portal deleted, failures that may pass, links, and pub.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "account.h"
#include "config.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "plink.h"
#include "support/client_account.h"
#include "support/daemon_sync.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

uint64_t mtime_ns(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec;
}

// The modification time, to the nanosecond.
void set_mtime_ns(const std::string& path, uint64_t ns) {
  struct timespec t[2];
  t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(ns / 1000000000ULL);
  t[0].tv_nsec = t[1].tv_nsec = static_cast<long>(ns % 1000000000ULL);
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Another time within the same whole second.
void same_second(const std::string& path, uint64_t was_ns) {
  const uint64_t sec = was_ns / 1000000000ULL * 1000000000ULL;
  set_mtime_ns(path, sec + (was_ns % 1000000000ULL < 500000000ULL ? 900000000ULL : 100000000ULL));
}

void sqlite_write(const std::string& path, const std::string& value) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // No journal file beside it: one file that changes in place.
  sqlite3_exec(db, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t (v TEXT)", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, value.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

struct ChangeDaemonE2E : zvtest::DaemonE2E {
  std::string full(const std::string& rel) const { return folder + rel; }
  void write(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(zvtest::write_file(full(rel), content));
  }
  zvtest::Tree wanted(const std::vector<std::string>& leave_out = {}) {
    zvtest::Tree t = zvtest::local_tree(folder);
    for (const std::string& p : leave_out) t.erase(p);
    return t;
  }
  bool portal_has(const std::string& rel, const std::string& content,
                  std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return zvtest::wait_until([&] { return emu->file_if_any(rel).value_or("\x01") == content; }, deadline);
  }
  std::map<std::string, int> counts(const std::string& action) {
    std::map<std::string, int> out;
    for (const auto& e : journal_of(action)) ++out[e.value("path", "")];
    return out;
  }
  std::map<std::string, std::string> ids() {
    std::map<std::string, std::string> out;
    for (const auto& e : emu->tree()) out[e.value("path", "")] = e.value("id", "");
    return out;
  }
  // The upload of the path was recorded (its reply taken in).
  bool uploaded(const std::string& rel, size_t times = 1) {
    return zvtest::wait_until([&] {
      const std::string out = fendo->out();
      size_t n = 0;
      for (size_t at = out.find("#UP_RES 0 0 ["); at != std::string::npos; at = out.find("#UP_RES 0 0 [", at + 1)) {
        const size_t end = out.find('\n', at);
        if (end != std::string::npos && end - at > rel.size() && out.compare(end - rel.size(), rel.size(), rel) == 0)
          ++n;
      }
      return n >= times;
    });
  }
  size_t log_count(const std::string& text) {
    const std::string out = fendo->out();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // Every row queued before it has been walked once the sentinel is up.
  void sentinel(const std::string& name) {
    write("/" + name, name);
    ASSERT_TRUE(portal_has("/" + name, name)) << fendo->out();
  }
};

// Edits whole-second times cannot see: the second version has the time of
// the first, to the second (an edit within the second of the last sync),
// or an older one (cp -p). Each reaches the portal while the daemon runs,
// and again when it was made while the daemon was stopped.
TEST_F(ChangeDaemonE2E, EditsWithinTheSecondOfTheLastSyncReachThePortal) {
  struct Case {
    const char* what;
    std::string rel;
    std::function<void(ChangeDaemonE2E&, const std::string&, int round)> first, second;
  };
  const auto text = [](const std::string& v) {
    return [v](ChangeDaemonE2E& t, const std::string& rel, int round) {
      t.write(rel, v + std::to_string(round));
    };
  };
  const std::vector<Case> cases = {
      {"an edit of the same size within the second", "/same_size.txt", text("version A "),
       [](ChangeDaemonE2E& t, const std::string& rel, int round) {
         const uint64_t was = mtime_ns(t.full(rel));
         t.write(rel, "version B " + std::to_string(round));
         same_second(t.full(rel), was);
       }},
      {"an edit of another size within the second", "/other_size.txt", text("short "),
       [](ChangeDaemonE2E& t, const std::string& rel, int round) {
         const uint64_t was = mtime_ns(t.full(rel));
         t.write(rel, "a longer second version " + std::to_string(round));
         same_second(t.full(rel), was);
       }},
      {"cp -p of an older file of the same size", "/cp_p.txt", text("the portal's bytes "),
       [](ChangeDaemonE2E& t, const std::string& rel, int round) {
         const std::string older = t.home.path("older.txt");
         ASSERT_TRUE(zvtest::write_file(older, "an older file bytes " + std::to_string(round)));
         set_mtime_ns(older, mtime_ns(t.full(rel)) - 7200ULL * 1000000000ULL);
         const zvtest::FendoRun cp = zvtest::run_program("/bin/cp", {"-p", older, t.full(rel)});
         ASSERT_EQ(cp.code, 0) << cp.err;
       }},
      {"an SQLite database written twice in a second", "/data.db",
       [](ChangeDaemonE2E& t, const std::string& rel, int round) {
         sqlite_write(t.full(rel), "first write " + std::to_string(round));
       },
       [](ChangeDaemonE2E& t, const std::string& rel, int round) {
         const uint64_t was = mtime_ns(t.full(rel));
         sqlite_write(t.full(rel), "second write " + std::to_string(round));
         same_second(t.full(rel), was);
       }},
  };
  start_portal({{"seeded.txt", "seeded"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();

  // While it runs: the first version goes up, then the second comes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.first(*this, c.rel, 1);
    ASSERT_TRUE(uploaded(c.rel)) << fendo->out();
    c.second(*this, c.rel, 1);
    EXPECT_TRUE(portal_has(c.rel, zvtest::read_file_text(full(c.rel)))) << fendo->out();
  }
  // While it is stopped: the next start's scan finds them.
  stop_fendo();
  for (const Case& c : cases) c.second(*this, c.rel, 2);
  start_fendo();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(portal_has(c.rel, zvtest::read_file_text(full(c.rel)))) << fendo->out();
  }
  EXPECT_EQ(wait_portal(wanted()), "") << fendo->out();
  stop_fendo();
}

// Changes made while the daemon did not run: deletes of a file and of a
// folder tree, a rename, a move, a folder renamed, an edit. The next start
// carries each: moves stay moves (the item keeps its id, nothing goes up
// again), each delete is one request.
TEST_F(ChangeDaemonE2E, ChangesMadeWhileStoppedReachThePortal) {
  start_portal({{"del.txt", "to delete"},
                {"deldir/a.txt", "a"},
                {"deldir/sub/b.txt", "b"},
                {"ren.txt", "to rename"},
                {"mv/x.txt", "to move"},
                {"other/keep.txt", "stays"},
                {"rendir/c.txt", "in a renamed folder"},
                {"edit.txt", "before"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  ASSERT_TRUE(fendo->wait_output("DONE (")) << "the first full scan";
  stop_fendo();
  const std::map<std::string, std::string> before = ids();
  emu->clear_journal();

  struct Change {
    const char* what;
    std::function<void()> make;
  } changes[] = {
      {"a file deleted", [&] { fs::remove(full("/del.txt")); }},
      {"a folder tree deleted", [&] { fs::remove_all(full("/deldir")); }},
      {"a file renamed", [&] { fs::rename(full("/ren.txt"), full("/renamed.txt")); }},
      {"a file moved", [&] { fs::rename(full("/mv/x.txt"), full("/other/x.txt")); }},
      {"a folder renamed", [&] { fs::rename(full("/rendir"), full("/rendir2")); }},
      {"a file edited", [&] { write("/edit.txt", "after, edited while stopped"); }},
  };
  for (const Change& c : changes) c.make();
  start_fendo();
  EXPECT_EQ(wait_portal(wanted()), "") << fendo->out();
  sentinel("sentinel.txt");
  stop_fendo();

  const std::map<std::string, std::string> now = ids();
  EXPECT_EQ(now.at("/renamed.txt"), before.at("/ren.txt"));
  EXPECT_EQ(now.at("/other/x.txt"), before.at("/mv/x.txt"));
  EXPECT_EQ(now.at("/rendir2"), before.at("/rendir"));
  EXPECT_EQ(now.at("/rendir2/c.txt"), before.at("/rendir/c.txt"));
  EXPECT_EQ(counts("Delete"), (std::map<std::string, int>{{"/del.txt", 1}, {"/deldir", 1}}));
  EXPECT_EQ(journal_of("Upload").size(), 2u) << "the edit and the sentinel only";
  EXPECT_EQ(counts("Update").count("/edit.txt"), 1u);
}

// A move into a folder whose sending waits (the portal answers 503) while
// the portal renames the folder twice and the down-sync follows both here:
// the move goes below the folder's last name, and no folder is made anew
// on the portal under an older one.
TEST_F(ChangeDaemonE2E, MoveIntoAFolderThePortalRenamedMeanwhileGoesToItsLastName) {
  start_portal({{"A/keep.txt", "stays"}, {"mv/x.txt", "to move"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  ASSERT_TRUE(fendo->wait_output("DONE (")) << "the first full scan";
  const std::map<std::string, std::string> before = ids();

  emu->fail("action=Update&status=503&count=-1");
  fs::rename(full("/mv/x.txt"), full("/A/x.txt"));
  ASSERT_TRUE(zvtest::wait_until([&] { return !journal_of("Update").empty(); })) << fendo->out();
  emu->rename("/A", "/B");
  pull_now();
  ASSERT_TRUE(zvtest::wait_until([&] { return fs::exists(full("/B/x.txt")); })) << fendo->out();
  emu->rename("/B", "/C");
  pull_now();
  ASSERT_TRUE(zvtest::wait_until([&] { return fs::exists(full("/C/x.txt")); })) << fendo->out();
  emu->clear_faults();

  EXPECT_TRUE(portal_has("/C/x.txt", "to move")) << fendo->out();
  sentinel("sentinel.txt");
  EXPECT_EQ(zvtest::tree_diff(zvtest::local_tree(folder), zvtest::portal_tree(*emu)), "") << fendo->out();
  EXPECT_EQ(ids().at("/C/x.txt"), before.at("/mv/x.txt"));
  stop_fendo();
}

// A row left queued by an earlier run does not swallow an edit made while
// the daemon was stopped: neither a removal row for the path nor a row of
// the item as it was (both walked at the start), also when the edit keeps
// the second of the last sync.
TEST_F(ChangeDaemonE2E, StaleQueuedRowAtTheStartDoesNotSwallowAnEdit) {
  struct Case {
    const char* what;
    bool exist;
    int type;
    const char* src;
  } cases[] = {
      {"a removal row", false, EV_ItemRemoved, "M"},
      {"a row of the item as it was", true, EV_ItemModified, "M"},
      {"a scan's row", true, EV_ItemIsFile, "F"},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < std::size(cases); ++i) files.emplace_back("stale" + std::to_string(i) + ".txt", "synced 0");
  start_portal(files);
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  ASSERT_TRUE(fendo->wait_output("DONE (")) << "the first full scan";
  stop_fendo();

  std::unique_ptr<Account> ann = account_new(emu->server(), "ann", "pw");
  ASSERT_EQ(open_ev_db1(*ann), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string rel = "/stale" + std::to_string(i) + ".txt";
    const uint64_t was = mtime_ns(full(rel));
    uint64_t ev_id = 0;
    ASSERT_EQ(register_event(now_ms() - 60000, rel.c_str(), c.type, fs_event_flags_str(c.type).c_str(), false, c.exist,
                             was / 1000000, 8, "", "", 0, &ev_id, "", "", c.src, "test"),
              0);
    write(rel, "edited " + std::to_string(i));  // the same size
    same_second(full(rel), was);
  }
  close_ev_db();
  start_fendo();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(portal_has("/stale" + std::to_string(i) + ".txt", "edited " + std::to_string(i))) << fendo->out();
  }
  stop_fendo();
}

// Edited here, deleted on the portal, while the daemon did not run: the
// edit is kept and goes up once as a new item; the portal's delete is not
// tried here again and again.
TEST_F(ChangeDaemonE2E, EditHereDeleteThereKeepsTheEditAndSendsItOnce) {
  start_portal({{"both.txt", "the first version"}, {"other.txt", "other"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  stop_fendo();
  write("/both.txt", "edited here");
  emu->remove("/both.txt");
  emu->clear_journal();
  start_fendo();
  pull_now();
  ASSERT_TRUE(portal_has("/both.txt", "edited here")) << fendo->out();
  // More passes of both tasks: nothing more happens to it.
  for (int i = 0; i < 3; ++i) {
    pull_now();
    sentinel("sentinel" + std::to_string(i) + ".txt");
  }
  EXPECT_EQ(zvtest::read_file_text(full("/both.txt")), "edited here");
  EXPECT_EQ(counts("Update").count("/both.txt") ? counts("Update").at("/both.txt") : 0, 1);
  EXPECT_TRUE(journal_of("Delete").empty());
  EXPECT_LE(log_count("SKIP DELETE"), 1u) << fendo->out();
  EXPECT_EQ(wait_portal(wanted()), "") << fendo->out();
  stop_fendo();
}

// A failure that may pass finishes nothing: the item waits and is tried
// again, and meanwhile the other items go on. Each fault stays armed until
// another item has reached the portal, then it is lifted.
TEST_F(ChangeDaemonE2E, FailuresThatMayPassAreLiftedAndTheRestGoesOn) {
  struct Case {
    const char* what;
    std::string fault;
    std::function<void(ChangeDaemonE2E&)> change;
    std::function<void(ChangeDaemonE2E&)> other;  // an item that must go on meanwhile
    bool down = false;  // the failing item comes down from the portal
  };
  const auto new_file = [](const std::string& rel) {
    return [rel](ChangeDaemonE2E& t) { t.write(rel, "content of " + rel); };
  };
  const std::vector<Case> cases = {
      {"a commit answered 503", "action=Update&path=/t1.txt&status=503&count=-1", new_file("/t1.txt"),
       new_file("/by1.txt")},
      {"a commit answered 429", "action=Update&path=/t2.txt&status=429&count=-1", new_file("/t2.txt"),
       new_file("/by2.txt")},
      {"a folder whose creation gets no reply", "action=Directory&path=/D3&drop=1&count=-1",
       [](ChangeDaemonE2E& t) {
         fs::create_directories(t.full("/D3"));
         t.write("/D3/f.txt", "in a folder made late");
       },
       new_file("/by3.txt")},
      {"a delete answered 503", "action=Delete&path=/t4.txt&status=503&count=-1",
       [](ChangeDaemonE2E& t) { fs::remove(t.full("/t4.txt")); }, new_file("/by4.txt")},
      {"a move answered 503", "action=Update&path=/t5.txt&status=503&count=-1",
       [](ChangeDaemonE2E& t) { fs::rename(t.full("/t5.txt"), t.full("/t5 moved.txt")); }, new_file("/by5.txt")},
      {"every upload part answered 503", "action=Upload&status=503&count=-1", new_file("/t6.txt"),
       [](ChangeDaemonE2E& t) { fs::remove(t.full("/by6.txt")); }},
      {"a download answered 503", "action=Download&path=/t7.txt&status=503&count=-1",
       [](ChangeDaemonE2E& t) { t.emu->put("/t7.txt", "from the portal"); },
       [](ChangeDaemonE2E& t) { t.emu->put("/by7.txt", "from the portal too"); }, true},
  };
  start_portal({{"t4.txt", "to delete"}, {"t5.txt", "to move"}, {"by6.txt", "to delete"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu->fail(c.fault);
    c.change(*this);
    c.other(*this);
    if (c.down) {
      pull_now();
      EXPECT_TRUE(zvtest::wait_until([&] { return zvtest::path_exists(full("/by7.txt")); }, std::chrono::seconds(60)))
          << fendo->out();
      EXPECT_FALSE(zvtest::path_exists(full("/t7.txt")));
    } else {
      // The other item arrives while the fault holds the first back.
      const zvtest::Tree want = wanted();
      ASSERT_TRUE(zvtest::wait_until(
          [&] {
            const std::string diff = zvtest::tree_diff(want, zvtest::portal_tree(*emu));
            return diff.find("/by") == std::string::npos;
          },
          std::chrono::seconds(60)))
          << fendo->out();
      EXPECT_NE(zvtest::tree_diff(want, zvtest::portal_tree(*emu)), "") << "the fault held nothing back";
    }
    emu->clear_faults();
    if (c.down) {
      pull_now();
      EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
    } else {
      EXPECT_EQ(wait_portal(wanted()), "") << fendo->out();
    }
  }
  stop_fendo();
}

// A link loop and links out of the folder: never followed, nothing of them
// goes up, each reported once (also across a restart), and the real items
// beside them are synchronised.
TEST_F(ChangeDaemonE2E, LinksAreNeverFollowedAndReportedOnce) {
  const std::string outside = home.path("outside");
  ASSERT_TRUE(zvtest::write_file(outside + "/secret.txt", "not for the portal"));
  start_portal({{"seeded.txt", "seeded"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  fs::create_directories(full("/loop"));
  write("/loop/real.txt", "real");
  write("/real2.txt", "real too");
  fs::create_symlink("..", full("/loop/back"));         // a loop
  fs::create_symlink(outside, full("/out"));           // a folder outside
  fs::create_symlink(full("/real2.txt"), full("/file_link.txt"));
  sentinel("sentinel.txt");
  stop_fendo();
  start_fendo();  // the start's full scan walks the links again
  sentinel("sentinel2.txt");
  const zvtest::Tree want = wanted({"/loop/back", "/out", "/file_link.txt"});
  EXPECT_EQ(zvtest::tree_diff(want, zvtest::portal_tree(*emu)), "");
  stop_fendo();
  size_t reported = 0;
  for (int run = 1; run <= runs; ++run) {
    const std::string out = zvtest::read_file_text(home.path("run" + std::to_string(run)) + "/fendo.out");
    for (size_t at = out.find("is not synchronised"); at != std::string::npos;
         at = out.find("is not synchronised", at + 1))
      ++reported;
  }
  EXPECT_EQ(reported, 3u) << "each link once";
  EXPECT_TRUE(app.wait_for([](const std::vector<zvtest::Datagram>& got) {
    int links = 0;
    for (const auto& d : got)
      if (d.data.find("disk_file_skip") != std::string::npos &&
          d.data.find("Symbolic links are not synchronised") != std::string::npos)
        ++links;
    return links == 3;
  }));
}

// pub reports what happened: it sends whatever differs from the portal's
// content (an older file of the same size too) and ends non-zero when it
// sent nothing; what it sent into the folder's tree comes down there.
TEST_F(ChangeDaemonE2E, PubSendsWhatDiffersAndTheFolderGetsItsVersion) {
  start_portal({{"Docs/a.txt", "the portal's a"}, {"Docs/b.txt", "same size b"}, {"Docs/c.txt", "unchanged c"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  stop_fendo();
  // The account's folder, as the desktop application notes it.
  write_account_str(emu->server(), "ann", "/.sync", folder);
  struct Case {
    const char* what;
    std::string name, content;
    bool older;
    int code;
    std::string portal;  // the portal's content afterwards
  } cases[] = {
      {"new content", "a.txt", "published a, longer", false, 0, "published a, longer"},
      {"an older file of the same size", "b.txt", "SAME SIZE B", true, 0, "SAME SIZE B"},
      {"the portal's own content", "c.txt", "unchanged c", false, PUB_RESULT_NOT_SENT, "unchanged c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = home.path("elsewhere/" + std::string(c.name));
    ASSERT_TRUE(zvtest::write_file(file, c.content));
    if (c.older) set_mtime_ns(file, mtime_ns(full("/Docs/" + c.name)) - 3600ULL * 1000000000ULL);
    emu->clear_journal();
    const zvtest::FendoRun r = zvtest::run_fendo({emu->server(), "ann", "pw", "pub", file, "/Docs"});
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_EQ(emu->file("/Docs/" + c.name), c.portal);
    EXPECT_EQ(journal_of("Upload").empty(), c.code != 0);
  }
  // The folder's copies end at the portal's versions.
  start_fendo();
  pull_now();
  EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  EXPECT_EQ(zvtest::read_file_text(full("/Docs/b.txt")), "SAME SIZE B");
  stop_fendo();
}

}  // namespace
