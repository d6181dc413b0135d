// The watcher's intake: recorded notices against a stated file system (no
// real files), the rows they queue and what goes to the edit and pull
// tasks.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "account.h"
#include "config.h"
#include "fs_event2_db.h"
#include "ipc.h"
#include "placing.h"
#include "support/files_db.h"
#include "support/udp_recorder.h"

namespace {

// One notice and the state of its path when it is handled.
struct Notice {
  // Table entries are filled by position, so this field order matters: in {"/S2/x", 0x100, true,
  // false, 1, 1, 0, 4} the last value is the expected result, 4.
  std::string path;
  int flags;
  bool exists = true;
  bool isdir = false;
  // Milliseconds. A modification whose stream_version equals this time is expected to queue
  // nothing, because it is the write of the stream itself.
  uint64_t mtime = 1700000000000;
  uint64_t size = 10;
  uint64_t stream_version = 0;  // 0: no metadata stream
  int result = 0;               // expected result
};

// Clears time and size along with the existence, so the probe answers as for a path that has left
// the disk by the time its notice is handled.
Notice gone(std::string path, int flags) {
  Notice n{std::move(path), flags};
  n.exists = false;
  n.mtime = n.size = 0;
  return n;
}

// Replaces the file system by a map, so each case decides what the intake finds at a path. The
// edit and pull tasks are stood in for by local recorders whose ports go into the account's
// settings.
struct IntakeTest : zvtest::FilesDbTest {
  // What the probe answers for each path; a path without an entry gets a default monitor_probe.
  std::map<std::string, monitor_probe> files;
  zvtest::UdpRecorder edit, pull;

  void SetUp() override {
    FilesDbTest::SetUp();
    // The length must match "/S": cutting two characters off "/S/a/x" leaves the "/a/x" that the
    // rows hold.
    account->sync_dir = account->sync_dir_slash = "/S";
    account->sync_dir_len = 2;
    set_account_setting(account->server, account->login, FENDO_EDIT_IPC, std::to_string(edit.port()));
    set_account_setting(account->server, account->login, FENDO_PULL_IPC, std::to_string(pull.port()));
    pending_fs_events_reset();
    // The probe reads the map at each call, so a state set between two notices is seen by the
    // second. It captures this fixture, which is why TearDown unsets it before the fixture is
    // gone.
    set_monitor_probe([this](const std::string& path, const std::string&) {
      auto it = files.find(path);
      return it == files.end() ? monitor_probe{} : it->second;
    });
  }
  void TearDown() override {
    set_monitor_probe(nullptr);
    pending_fs_events_reset();
    FilesDbTest::TearDown();
  }

  // Sets the path's state right before its notice and leaves earlier paths as they were. So when
  // the second half of a move is handled, the first path still reads as gone, or as present if its
  // own notice said so.
  void deliver(const Notice& n) {
    monitor_probe p;
    p.exists = n.exists;
    p.isdir = n.isdir;
    p.mtime = n.mtime;
    p.size = n.size;
    // Version 0 stands for no stream. Otherwise the stream's size equals the file's, which leaves
    // the version against mtime as the thing the cases vary.
    p.has_stream = n.stream_version != 0;
    p.stream_version = n.stream_version;
    p.stream_size = n.size;
    if (p.has_stream) p.id = "id-" + n.path;
    files[n.path] = p;
    EXPECT_EQ(fs_monitor_callback_ev(n.path.c_str(), n.flags, account.get()), n.result) << n.path;
  }

  // Queued rows as "<path> 0x<type> <action> <param> e=<exist>".
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    // Takes queued and finished rows alike, with no limit; the 0 from the callback keeps the walk
    // going.
    for_each_event(
        [&](uint64_t, const fs_event& ev, const char*) {
          char type[16];
          snprintf(type, sizeof type, "0x%x", ev.ev_type);
          std::string row = std::string(ev.src) + " " + ev.pathname + " " + type;
          if (*ev.action) row += std::string(" ") + ev.action + " " + ev.param;
          row += ev.exist ? " e=1" : " e=0";
          out.push_back(row);
          return 0;
        },
        ev_filter::all, 0, nullptr, nullptr);
    return out;
  }
};

// One round: the notices go in by order, then the whole queue is compared, so a row too many fails
// the case as much as a missing one.
struct IntakeCase {
  const char* name;
  std::vector<Notice> notices;
  std::vector<std::string> rows;
  std::vector<std::string> to_edit = {};  // datagrams to fendo_edit_ipc
  bool pull = false;                 // a pull asked for
};

TEST_F(IntakeTest, NoticesBecomeRows) {
  // The flags are 0x100 created, 0x200 removed, 0x800 renamed and 0x1000 modified. A rename
  // arrives as two separate notices, so the cases pin down when the second may name the first: the
  // first path is gone and the second exists. For /S/a and /S/b, both present or both gone gives
  // two plain rows.
  const IntakeCase cases[] = {
      {"a move inside the folder: both halves, the second carries it",
       {gone("/S/a/x", 0x800), {"/S/b/x", 0x800}},
       {"M /a/x 0x800 e=0", "M /b/x 0x800 RENAME_FROM /a/x e=1"}},
      {"a folder renamed",
       {gone("/S/a", 0x800), {"/S/c", 0x800, true, true}},
       {"M /a 0x800 e=0", "M /c 0x800 RENAME_FROM /a e=1"}},
      {"a delete and an unrelated create are no move",
       {gone("/S/a/x", 0x200), {"/S/b/y", 0x100}},
       {"M /a/x 0x200 e=0", "M /b/y 0x100 e=1"}},
      {"moved in from outside the folder",
       {gone("/elsewhere/x", 0x800), {"/S/x", 0x800}},
       {"M /x 0x800 CREATE_FROM /elsewhere/x e=1"}},
      {"moved out of the folder",
       {gone("/S/x", 0x800), {"/elsewhere/x", 0x800}},
       {"M /x 0x800 e=0", "M /x 0x800 DELETE_TO /elsewhere/x e=1"}},
      {"the second half moved on again: no pair",
       {gone("/S/a", 0x800), gone("/S/b", 0x800)},
       {"M /a 0x800 e=0", "M /b 0x800 e=0"}},
      {"the old name is back before the new one is handled: no pair",
       {{"/S/a", 0x800}, {"/S/b", 0x800}},
       {"M /a 0x800 e=1", "M /b 0x800 e=1"}},
      {"the same notice twice queues one row", {{"/S/f", 0x1000}, {"/S/f", 0x1000}}, {"M /f 0x1000 e=1"}},
      {"a later change of the same size and a new time is no repeat",
       {{"/S/f", 0x1000, true, false, 1700000000000}, {"/S/f", 0x1000, true, false, 1700000005000}},
       {"M /f 0x1000 e=1", "M /f 0x1000 e=1"}},
      {"a removal of a path that exists is a move with overwrite", {{"/S/f", 0x200}}, {}},
      {"writing the metadata stream is no change",
       {{"/S/f", 0x1000, true, false, 1700000000000, 10, 1700000000000}},
       {}},
      {"a created file whose stream matches is still new",
       {{"/S/f", 0x100, true, false, 1700000000000, 10, 1700000000000}},
       {"M /f 0x100 e=1"}},
      {"ignored names queue nothing", {{"/S/.hidden", 0x1000}, {"/S/d/desktop.ini", 0x100}}, {}},
      {"the down-sync's download put in place: one row from the ignored name",
       {gone("/S/d/.x.txt.5000.part", 0x800), {"/S/d/x.txt", 0x800}},
       {"M /d/x.txt 0x800 RENAME_FROM /d/.x.txt.5000.part e=1"}},
      {"removing /.update asks for a pull", {gone("/S/.update", 0x200)}, {}, {}, true},
      {"the edit task's folder",
       {{"/S/.tmp/t1/report.docx", 0x1000},
        {"/S/.tmp/t1/.dl", 0x1000},
        {"/S/.tmp/t1/.report.docx.part", 0x1000},
        {"/S/.tmp/t1/noext", 0x1000},
        {"/S/.tmp/t1/added.docx", 0x100}},
       {},
       {"updated /S/.tmp/t1/report.docx", "edit_file /S/.tmp/t1/.dl"}},
      {"a sibling that continues the folder's name",
       {{"/S2/x", 0x100, true, false, 1, 1, 0, 4}, {"/S", 0x1000, true, true}},
       {}},
      {"a change of a metadata stream", {{"/S/f:com.rurovozudu.disk", 0x1000, true, false, 1, 1, 0, 5}}, {}},
  };
  for (const IntakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing also closes the queue, so it has to be opened again before the notices come.
    clear_ev_db();
    ASSERT_EQ(open_ev_db1(*account), 0);
    // A notice remembered from the case before could pass for a repeat of the same path or for the
    // first half of a move.
    pending_fs_events_reset();
    files.clear();
    edit.clear();
    pull.clear();
    for (const Notice& n : c.notices) deliver(n);
    EXPECT_EQ(rows(), c.rows);
    // What was sent has arrived once a marker sent after it has.
    ASSERT_EQ(edit.send_to(edit.port(), "marker"), 0);
    ASSERT_TRUE(edit.wait_text("marker"));
    std::vector<std::string> got = edit.texts();
    // The marker was sent last, so dropping the last text leaves what the notices caused.
    got.pop_back();
    EXPECT_EQ(got, c.to_edit);
    EXPECT_TRUE(c.pull ? pull.wait_count(1) : pull.texts().empty());
  }
}

TEST_F(IntakeTest, RowsCarryTheNoticeAndItsStream) {
  // The stream's version 5000 differs from the file's time, so this counts as a change of the
  // file, and the row takes its id and version from the stream.
  deliver({"/S/docs/a b.txt", 0x1000, true, false, 1700000001000, 42, 5000});
  int seen = 0;
  for_each_event(
      [&](uint64_t, const fs_event& ev, const char*) {
        ++seen;
        EXPECT_STREQ(ev.descr, "ItemModified");
        EXPECT_EQ(ev.modtime, 1700000001000u);
        EXPECT_EQ(ev.size, 42u);
        EXPECT_STREQ(ev.id, "id-/S/docs/a b.txt");
        EXPECT_EQ(ev.version, 5000u);
        EXPECT_FALSE(ev.processed);
        EXPECT_STREQ(ev.fn, "fs_monitor_callback_ev");
        return 0;
      },
      ev_filter::all, 0, nullptr, nullptr);
  EXPECT_EQ(seen, 1);
  ASSERT_EQ(pending_fs_events().size(), 1u);
  // The remembered notice holds the id of the row it queued; 0 would mean that none was written.
  EXPECT_NE(pending_fs_events().back().ev_id, 0u);
}

TEST_F(IntakeTest, TheEleventhNoticeDropsTheOldest) {
  // Of /f0 to /f10 ten remain, so the front is /f1 and the limit checked below is ten.
  for (int i = 0; i < 11; ++i) deliver({"/S/f" + std::to_string(i), 0x100});
  const std::vector<pending_fs_event> kept = pending_fs_events();
  ASSERT_EQ(kept.size(), PENDING_FS_EVENTS_MAX);
  EXPECT_EQ(kept.front().name, "/f1");
  EXPECT_EQ(kept.back().name, "/f10");
}

// A folder's watch that came after the down-sync placed files in it lists
// them as added. The file as placed is ours; a file changed since the
// placing in any way its stamp shows, or a placing whose stamp was not
// known to be its own, is queued.
TEST_F(IntakeTest, AListingOfPlacedFilesQueuesOnlyTheirChanges) {
  zv::file_stamp placed;
  placed.kind = zv::file_stamp::file;
  placed.mtime_ns = 1700000000ULL * 1000000000ULL;
  placed.ctime_ns = 1700000123456789ULL;
  placed.size = 10;
  placed.ino = 77;
  placed.dev = 5;
  struct Case {
    const char* name;
    std::function<void(monitor_probe&)> since;  // what became of the file
    // False hands a null stamp to placing_done; then even an untouched file has to be queued.
    bool stamp_known = true;
    bool queued;
  };
  const Case cases[] = {
      {"unchanged", [](monitor_probe&) {}, true, false},
      {"written since (status change and time)", [](monitor_probe& p) { p.ctime_ns += 1; p.mtime_ns += 7; }, true, true},
      {"its status changed (chmod, stream)", [](monitor_probe& p) { p.ctime_ns += 1; }, true, true},
      {"another file put at its name", [](monitor_probe& p) { p.ino = 78; }, true, true},
      {"another size", [](monitor_probe& p) { p.size = 11; }, true, true},
      {"placed without a stamp of its own", [](monitor_probe&) {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string temp = "/S/d/.x.part", target = "/S/d/x";
    placing_begin(temp, target);
    placing_done(temp, target, c.stamp_known ? &placed : nullptr);
    monitor_probe p;
    p.exists = true;
    // Milliseconds from nanoseconds: 1700000000 seconds become 1700000000000.
    p.mtime = placed.mtime_ns / 1000000;
    p.mtime_ns = placed.mtime_ns;
    p.ctime_ns = placed.ctime_ns;
    p.size = placed.size;
    p.ino = placed.ino;
    p.dev = placed.dev;
    // Runs after the probe was filled from the stamp, so each case differs from it in just the
    // fields it touches.
    c.since(p);
    files[target] = p;
    clear_ev_db();
    ASSERT_EQ(open_ev_db1(*account), 0);
    pending_fs_events_reset();
    EXPECT_EQ(fs_monitor_callback_ev(target.c_str(), 0x100, account.get()), 0);
    EXPECT_EQ(rows(), c.queued ? std::vector<std::string>{"M /d/x 0x100 e=1"} : std::vector<std::string>{});
    // Taken once: a second listing of it is queued.
    clear_ev_db();
    ASSERT_EQ(open_ev_db1(*account), 0);
    pending_fs_events_reset();
    files[target].mtime_ns += 1;  // not a repeat of the notice before
    EXPECT_EQ(fs_monitor_callback_ev(target.c_str(), 0x100, account.get()), 0);
    EXPECT_EQ(rows().size(), 1u);
    // The cases share one temp and target, so the pair is taken here before the next round begins
    // its own placing.
    placing_take_own_move(temp, target);
  }
}

TEST_F(IntakeTest, NoAccountOrFolder) {
  // Each missing precondition has its own result, 1 for the account and 2 for the folder, while a
  // handled notice gives 0.
  EXPECT_EQ(fs_monitor_callback_ev("/S/x", 0x100, nullptr), 1);
  account->sync_dir.clear();
  EXPECT_EQ(fs_monitor_callback_ev("/S/x", 0x100, account.get()), 2);
}

}  // namespace
