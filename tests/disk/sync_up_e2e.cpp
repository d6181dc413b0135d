// The up-sync walk against the portal emulator: uploads with the rules of
// the dispatch, and deletes with every kind of answer. A change the portal
// refuses for good is finished with its reason and never holds back the
// rows after it; only a temporary failure leaves a row pending.
#include "sync_up.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "file_info_db.h"
#include "file_status.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "notify.h"
#include "support/client_account.h"
#include "support/files_db.h"

namespace zvtest {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMtime = 1700000000000;

struct UpSyncE2E : FolderE2E {
  void SetUp() override {
    FolderE2E::SetUp();
    seed_initialized(*ann, "");
    fs::create_directories(ann->sync_dir);
  }

  void file(const std::string& rel, const std::string& content, uint64_t mtime = kMtime) {
    ASSERT_TRUE(write_file(local(rel), content));
    ASSERT_TRUE(set_mtime_ms(local(rel), mtime));
  }
  // A watcher row, queued long enough ago to be taken at once.
  uint64_t queue(const std::string& path, int type, bool exist, uint64_t modtime = kMtime) {
    uint64_t ev_id = 0;
    EXPECT_EQ(register_event(now_ms() - 5000, path.c_str(), type, fs_event_flags_str(type).c_str(), false, exist,
                             modtime, 0, "", "", 0, &ev_id, "", "", "M", "test"),
              0);
    return ev_id;
  }
  // One pass of the walk over the queued rows, as the task runs it: the
  // result that ended it (0: every row was looked at).
  int walk() {
    int result = 0;
    for_each_event(
        [&](uint64_t index, const fs_event& row, const char*) {
          fs_event ev = row;
          return events_iterator1(index, ev, *ann);
        },
        ev_filter::queued, 0, nullptr, &result);
    return result;
  }
  // "pending", or "<status>/<processed>/<ior>".
  std::string outcome(uint64_t ev_id) {
    std::string out = "missing";
    for_each_event(
        [&](uint64_t, const fs_event& ev, const char*) {
          if (ev.ev_id == ev_id)
            out = *ev.processed_by == 0 ? "pending"
                                        : std::string(ev.status) + "/" + (ev.processed ? "1" : "0") + "/" +
                                              std::to_string(ev.ior);
          return 0;
        },
        ev_filter::all, 0, nullptr, nullptr);
    return out;
  }
  // The record of an item the portal holds, with a local side in step.
  void known(const std::string& path) {
    const Part p = portal_part(path);
    const std::string r = p.bytes(false), l = p.bytes(true);
    ASSERT_EQ(db_put2(db, DB_FILES, path, FI_MakeState(&r, &l), p.id.c_str(), p.dir, 0, "test"), 0);
    ASSERT_EQ(db_put2(db, DB_IDS, p.id, path, "", 0, 0, "test"), 0);
  }
  size_t calls(const std::string& action) { return journal_count(emu, action); }
  bool on_portal(const std::string& path) {
    for (const auto& e : emu.tree())
      if (e.value("path", "") == path) return true;
    return false;
  }
};

// Deletes: each answer of the portal, and the row after a refused one
// still goes.
TEST_F(UpSyncE2E, DeleteAnswersFinishOrKeepTheRow) {
  const struct {
    const char* name;
    const char* fault;  // armed on the first Delete; "" none
    int walk;           // the pass's result
    std::string first;  // the first row's outcome
    bool second_done;   // the row after it was carried out
  } cases[] = {
      {"deleted", "", 0, "/1/0", true},
      {"refused: access denied", "action=Delete&json=access_denied", 0, "/0/13", true},
      {"refused: the portal's error", "action=Delete&json=error", 0, "/0/22", true},
      {"no reply", "action=Delete&drop=1&count=-1", 5, "pending", false},
      {"a server error", "action=Delete&status=503&count=-1", 5, "pending", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = "/a" + std::to_string(n) + ".txt", b = "/b" + std::to_string(n) + ".txt";
    ++n;
    emu.put(a, "first");
    emu.put(b, "second");
    known(a);
    known(b);
    emu.clear_faults();
    if (*c.fault) emu.fail(std::string(c.fault) + "&path=" + a);
    const uint64_t first = queue(a, EV_ItemRemoved, false);
    const uint64_t second = queue(b, EV_ItemRemoved, false);
    EXPECT_EQ(walk(), c.walk);
    EXPECT_EQ(outcome(first), c.first);
    EXPECT_EQ(outcome(second), c.second_done ? "/1/0" : "pending");
    EXPECT_EQ(on_portal(b), !c.second_done);
    emu.clear_faults();
    // A pending row is carried out on a later pass.
    if (c.first == "pending") {
      EXPECT_EQ(walk(), 0);
      EXPECT_EQ(outcome(first), "/1/0");
      EXPECT_EQ(outcome(second), "/1/0");
    }
  }
}

TEST_F(UpSyncE2E, UploadsWithTheDispatchRules) {
  file("/new.txt", "new content");
  file("/~$draft.docx", "lock file");
  file("/bad|it's.txt", "forbidden character");
  const uint64_t fresh = queue("/new.txt", EV_ItemCreated, true);
  const uint64_t office = queue("/~$draft.docx", EV_ItemCreated, true);
  const uint64_t bad = queue("/bad|it's.txt", EV_ItemCreated, true);
  EXPECT_EQ(walk(), 0);

  EXPECT_EQ(outcome(fresh), "/1/0");
  EXPECT_EQ(emu.file("/new.txt"), "new content");
  // The row keeps the portal's id and version (from the file's stream).
  for_each_event(
      [&](uint64_t, const fs_event& ev, const char*) {
        if (ev.ev_id != fresh) return 0;
        EXPECT_EQ(std::string(ev.id), emu.item("/new.txt").value("id", ""));
        EXPECT_EQ(std::to_string(ev.version), emu.item("/new.txt").value("version", ""));
        return 0;
      },
      ev_filter::all, 0, nullptr, nullptr);

  EXPECT_EQ(outcome(office), "target_ignored/1/0");
  EXPECT_EQ(outcome(bad), "target_ignored/1/0");
  // The desktop application hears of the refused name, with its record
  // (single quotes turned into backquotes for its reader).
  ASSERT_TRUE(notice_with("disk_file_skip", "bad|it")) << testing::PrintToString(app.texts());
  size_t skips = 0;
  for (const std::string& t : app.texts()) {
    const Notice n = parse_notice(t);
    if (n.name != "disk_file_skip") continue;
    ++skips;
    EXPECT_NE(n.payload.find(R"("name":"bad|it`s.txt","status":"denied")"), std::string::npos) << n.payload;
  }
  EXPECT_EQ(skips, 1u);
  EXPECT_EQ(calls("Upload"), 1u);
}

TEST_F(UpSyncE2E, RefusedUploadIsNotTriedAgainUntilTheFileChanges) {
  file("/r.txt", "refused");
  emu.fail("action=Update&json=error&count=-1");
  const uint64_t first = queue("/r.txt", EV_ItemCreated, true);
  EXPECT_EQ(walk(), 0);
  EXPECT_EQ(outcome(first), "/0/22");

  emu.clear_faults();
  emu.clear_journal();
  const uint64_t again = queue("/r.txt", EV_ItemModified, true);
  EXPECT_EQ(walk(), 0);
  EXPECT_EQ(outcome(again), "previous_fatals/1/0");
  EXPECT_EQ(calls("Upload"), 0u);

  file("/r.txt", "changed since", kMtime + 60000);
  const uint64_t changed = queue("/r.txt", EV_ItemModified, true, kMtime + 60000);
  EXPECT_EQ(walk(), 0);
  EXPECT_EQ(outcome(changed), "/1/0");
  EXPECT_EQ(emu.file("/r.txt"), "changed since");
}

// Changed again right after its upload, before the down-sync settled the
// record: the new content goes up too.
TEST_F(UpSyncE2E, EditRightAfterTheUploadGoesUp) {
  file("/e.txt", "uploaded");
  const uint64_t first = queue("/e.txt", EV_ItemCreated, true);
  EXPECT_EQ(walk(), 0);
  ASSERT_EQ(outcome(first), "/1/0");
  file("/e.txt", "edited at once", kMtime + 2000);
  const uint64_t edit = queue("/e.txt", EV_ItemModified, true, kMtime + 2000);
  EXPECT_EQ(walk(), 0);
  EXPECT_EQ(outcome(edit), "/1/0");
  EXPECT_EQ(emu.file("/e.txt"), "edited at once");
}

// Temporary failures leave the row pending; a later pass sends the file.
TEST_F(UpSyncE2E, TemporaryUploadFailuresKeepTheRowPending) {
  const struct {
    const char* name;
    const char* fault;
  } cases[] = {
      {"no token twice: try again", "action=Upload&body=%7B%22status%22%3A%22success%22%7D&count=2"},
      {"a server error", "action=Upload&status=503&count=-1"},
      {"no reply", "action=Upload&drop=1&count=-1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "/t" + std::to_string(n++) + ".txt";
    file(rel, "some content");
    emu.clear_faults();
    emu.fail(c.fault);
    const uint64_t ev_id = queue(rel, EV_ItemCreated, true);
    EXPECT_EQ(walk(), 0);
    EXPECT_EQ(outcome(ev_id), "pending");
    emu.clear_faults();
    EXPECT_EQ(walk(), 0);
    EXPECT_EQ(outcome(ev_id), "/1/0");
    EXPECT_EQ(emu.file(rel), "some content");
  }
}

// A new folder is created and what it holds is queued for later passes.
TEST_F(UpSyncE2E, NewFolderIsCreatedAndItsContentsFollow) {
  fs::create_directories(local("/docs/sub"));
  file("/docs/a.txt", "a");
  file("/docs/sub/b.txt", "b");
  const uint64_t ev_id = queue("/docs", EV_ItemCreated, true);
  EXPECT_EQ(walk(), 0);
  EXPECT_EQ(outcome(ev_id), "/1/0");
  EXPECT_EQ(emu.item("/docs").value("isDirectory", false), true);
  std::vector<std::string> queued = local_actions("S");
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"S /docs/a.txt", "S /docs/sub", "S /docs/sub/b.txt"}));
  // The scan's rows settle for 2 s before a pass takes them.
  EXPECT_EQ(walk(), 0);
  EXPECT_FALSE(on_portal("/docs/a.txt"));
}

}  // namespace
}  // namespace zvtest
