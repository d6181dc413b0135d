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
#include "support/tree_snapshot.h"
#include "upload.h"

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

// Deletes: each answer of the portal; the row after a refused one still
// goes, and so does the row after one that may pass (no reply, a server
// error), which stays pending for a later pass.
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
      {"no reply", "action=Delete&drop=1&count=-1", 0, "pending", true},
      {"a server error", "action=Delete&status=503&count=-1", 0, "pending", true},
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

// --- renames and moves ------------------------------------------------------------

// The watcher's paired rows of local moves, carried to the portal as moves.
struct UpSyncRenameE2E : UpSyncE2E {
  // A new item sent up by a pass of the walk.
  void sent(const std::string& rel, const std::string& content) {
    file(rel, content);
    const uint64_t ev_id = queue(rel, EV_ItemCreated, true);
    ASSERT_EQ(walk(), 0);
    ASSERT_EQ(outcome(ev_id), "/1/0") << rel;
  }
  // Moves the local item and queues the row the watcher makes of the pair:
  // the new path, the old one as its param, the stream's id and version.
  uint64_t moved(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(local(to)).parent_path());
    fs::rename(local(from), local(to));
    const std::string full = local(to);
    const std::string id = FS_get_id(full.c_str()).value_or("");
    uint64_t version = 0, mt = 0;
    std::string md5;
    FS_get_version_mt_hash(full.c_str(), fs_account_text(ann->login.c_str(), ann->host.c_str()).c_str(), &version,
                           &mt, &md5);
    const bool dir = fs::is_directory(full);
    uint64_t ev_id = 0;
    EXPECT_EQ(register_event(now_ms() - 5000, to.c_str(), EV_ItemRenamed, fs_event_flags_str(EV_ItemRenamed).c_str(),
                             dir, true, kMtime, 0, "", id.c_str(), version, &ev_id, "RENAME_FROM", from.c_str(), "M",
                             "test"),
              0);
    return ev_id;
  }
  std::string id_at(const std::string& path) { return portal_id(emu, path); }
  std::vector<std::string> writes() { return journal_writes(emu); }
  std::string record_id(const std::string& path) {
    item_parts parts;
    if (!FI_Find2(db, path, &parts, "test") || !parts.remote_blob) return "";
    item_strings rs;
    FI_GetStrings(*parts.remote_blob, &rs);
    return rs.id;
  }
};

// Renames, moves across folders, a folder of 200 files moved into folders
// the portal does not have yet, and a swap of two names: the portal sees
// moves only (and the missing folders), every item keeps its id, and the
// trees match.
TEST_F(UpSyncRenameE2E, MovesKeepTheItemsAndSendNothingAgain) {
  sent("/a.txt", "alpha");
  sent("/d/x.txt", "in d");
  fs::create_directories(local("/F"));
  std::vector<uint64_t> rows;
  for (int i = 0; i < 200; ++i) {
    const std::string rel = "/F/f" + std::to_string(i) + ".txt";
    file(rel, "file " + std::to_string(i));
    rows.push_back(queue(rel, EV_ItemCreated, true));
  }
  rows.push_back(queue("/F", EV_ItemCreated, true));
  sent("/s1.txt", "first");
  sent("/s2.txt", "second");
  ASSERT_EQ(walk(), 0);
  for (uint64_t r : rows) ASSERT_TRUE(outcome(r) == "/1/0" || outcome(r) == "synced/1/0") << outcome(r);
  const std::string a = id_at("/a.txt"), f = id_at("/F"), f7 = id_at("/F/f7.txt");
  const std::string s1 = id_at("/s1.txt"), s2 = id_at("/s2.txt");
  emu.clear_journal();

  const uint64_t rename = moved("/a.txt", "/b.txt");
  const uint64_t across = moved("/b.txt", "/d/b.txt");
  const uint64_t folder = moved("/F", "/new/deep/F");
  const uint64_t swap1 = moved("/s1.txt", "/tmp.txt");
  const uint64_t swap2 = moved("/s2.txt", "/s1.txt");
  const uint64_t swap3 = moved("/tmp.txt", "/s2.txt");
  EXPECT_EQ(walk(), 0);
  for (uint64_t r : {rename, across, folder, swap1, swap2, swap3}) EXPECT_EQ(outcome(r), "/1/0") << r;

  // Two folders made for the folder's new place, a move for each row.
  EXPECT_EQ(writes(), (std::vector<std::string>{"Update", "Update", "Directory", "Directory", "Directory", "Update",
                                                "Update", "Update"}));
  EXPECT_EQ(id_at("/d/b.txt"), a);
  EXPECT_EQ(id_at("/new/deep/F"), f);
  EXPECT_EQ(id_at("/new/deep/F/f7.txt"), f7);
  EXPECT_EQ(id_at("/s1.txt"), s2);
  EXPECT_EQ(id_at("/s2.txt"), s1);
  EXPECT_EQ(emu.file("/s1.txt"), "second");
  EXPECT_EQ(tree_diff(local_tree(ann->sync_dir), portal_tree(emu)), "");
  // The records follow: the old names are gone, the new ones carry the ids.
  EXPECT_EQ(record_id("/d/b.txt"), a);
  EXPECT_EQ(record_id("/a.txt"), "");
  EXPECT_EQ(record_id("/s1.txt"), s2);
  EXPECT_EQ(record_id("/s2.txt"), s1);
  EXPECT_EQ(record_id("/new/deep/F/f7.txt"), f7);
  EXPECT_TRUE(notice_with("disk_file_rename", "\"/d/b.txt\" \"/b.txt\""));
}

// Rows that need no move on the portal: the down-sync's download put in
// place, the echo of the program's own rename, a name that must not go up,
// a move from such a name, the old name unknown but named by the stream.
TEST_F(UpSyncRenameE2E, EchoesAndNameRules) {
  sent("/e.txt", "echo");
  sent("/k.txt", "known");
  const std::string k = id_at("/k.txt");
  file("/dl.txt.part", "downloaded");
  file("/~$draft.docx", "office");
  emu.clear_journal();

  const uint64_t part = moved("/dl.txt.part", "/dl.txt");
  // The down-sync moved /e.txt to /e2.txt itself and said so first.
  fs::rename(local("/e.txt"), local("/e2.txt"));
  const std::string eid = FS_get_id(local("/e2.txt").c_str()).value_or("");
  uint64_t ev_id = 0;
  uint64_t v = std::stoull(emu.item("/e.txt").value("version", "0"));
  ASSERT_EQ(register_action(now_ms(), "/e2.txt", 0x10800, "ItemIsFile ItemRenamed", false, true, kMtime, 4, "", "",
                            &ev_id, "", "/e.txt", 1, 0, eid.c_str(), "", "", v, "R", "test"),
            0);
  fs::rename(local("/e2.txt"), local("/e.txt"));
  const uint64_t echo = moved("/e.txt", "/e2.txt");
  const uint64_t ignored = moved("/k.txt", "/~$k.docx");
  const uint64_t from_ignored = moved("/~$draft.docx", "/draft.docx");
  EXPECT_EQ(walk(), 0);
  EXPECT_EQ(outcome(part), "synced/1/0");
  EXPECT_EQ(outcome(echo), "synced/1/0");
  EXPECT_EQ(outcome(ignored), "target_ignored/1/0");
  EXPECT_EQ(outcome(from_ignored), "/1/0");
  EXPECT_EQ(emu.file("/draft.docx"), "office");
  EXPECT_EQ(writes(), (std::vector<std::string>{"Upload", "Update"}));
  EXPECT_EQ(id_at("/k.txt"), k);

  // A move whose row names an old place the files database does not know:
  // the stream's name is where the portal has it.
  fs::rename(local("/~$k.docx"), local("/k.txt"));
  emu.clear_journal();
  fs::rename(local("/k.txt"), local("/k3.txt"));
  uint64_t wrong = 0;
  ASSERT_EQ(register_event(now_ms() - 5000, "/k3.txt", EV_ItemRenamed, "ItemRenamed", false, true, kMtime, 0, "",
                           k.c_str(), 0, &wrong, "RENAME_FROM", "/nowhere.txt", "M", "test"),
            0);
  EXPECT_EQ(walk(), 0);
  EXPECT_EQ(outcome(wrong), "/1/0");
  EXPECT_EQ(id_at("/k3.txt"), k);
  EXPECT_EQ(writes(), std::vector<std::string>{"Update"});
}

// The new name is held on the portal by another item: a file there goes
// first (then the move), a folder is only noted; a move the portal refuses
// finishes its row with the reason and leaves both sides whole; one that
// got no reply stays pending, holds back the rows after it, and goes
// through on a later pass.
TEST_F(UpSyncRenameE2E, TakenNamesRefusalsAndRetries) {
  sent("/m.txt", "mine");
  sent("/taken.txt", "other");
  const std::string m = id_at("/m.txt");
  emu.clear_journal();
  const uint64_t over = moved("/m.txt", "/taken.txt");
  EXPECT_EQ(walk(), 0);
  EXPECT_EQ(outcome(over), "/1/0");
  EXPECT_EQ(writes(), (std::vector<std::string>{"Delete", "Update"}));
  EXPECT_EQ(id_at("/taken.txt"), m);
  EXPECT_EQ(emu.file("/taken.txt"), "mine");

  // Saved the way editors save: a new file renamed over the name. The
  // portal's file gets a new version; it is not deleted and sent anew.
  sent("/doc.txt", "version 1");
  const std::string doc = id_at("/doc.txt");
  file("/doc.txt.new", "version 2", kMtime + 60000);
  emu.clear_journal();
  const uint64_t save = moved("/doc.txt.new", "/doc.txt");
  EXPECT_EQ(walk(), 0);
  EXPECT_EQ(outcome(save), "/1/0");
  EXPECT_EQ(writes(), (std::vector<std::string>{"Upload", "Update"}));
  EXPECT_EQ(id_at("/doc.txt"), doc);
  EXPECT_EQ(emu.file("/doc.txt"), "version 2");

  emu.clear_journal();
  emu.fail("action=Update&json=access_denied");
  const uint64_t refused = moved("/taken.txt", "/r.txt");
  EXPECT_EQ(walk(), 0);
  EXPECT_EQ(outcome(refused), "/1/13");
  EXPECT_EQ(id_at("/taken.txt"), m);
  EXPECT_EQ(record_id("/taken.txt"), m);
  EXPECT_EQ(read_file_text(local("/r.txt")), "mine");
  emu.clear_faults();

  sent("/n.txt", "next");
  fs::rename(local("/r.txt"), local("/taken.txt"));
  emu.fail("action=Update&drop=1&count=-1");
  const uint64_t lost = moved("/taken.txt", "/t2.txt");
  const uint64_t after = moved("/n.txt", "/n2.txt");
  // A failure that may pass ends no pass: each move stays pending.
  EXPECT_EQ(walk(), 0);
  EXPECT_EQ(outcome(lost), "pending");
  EXPECT_EQ(outcome(after), "pending");
  EXPECT_EQ(id_at("/taken.txt"), m);
  emu.clear_faults();
  EXPECT_EQ(walk(), 0);
  EXPECT_EQ(outcome(lost), "/1/0");
  EXPECT_EQ(outcome(after), "/1/0");
  EXPECT_EQ(id_at("/t2.txt"), m);
  EXPECT_EQ(emu.file("/n2.txt"), "next");
}

}  // namespace
}  // namespace zvtest
