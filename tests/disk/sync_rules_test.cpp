/*
 * Pins down the per-item answers the sync engine asks for: does a local change go up, does a
 * remote version come down, does a delete apply. The first three tests are tables of plain record
 * pairs, remote side R and local side L, each turned into a file_info and handed to one rule
 * function. The context tests use the form of download_required that also looks at the disk, the
 * stored records and the registered events, so they write files, rows and events before asking. In
 * that form a work counter runs on across the calls of a test, and the expected totals depend on
 * the order of the calls.
 */
#include "sync_rules.h"

#include <gtest/gtest.h>

#include <cstring>

#include "account.h"
#include "file_win.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "support/files_db.h"

namespace {

// A file_info as a case states it; everything else 0.
struct Fi {
  // A case names just the fields that matter to it and inherits the rest, so changing a default
  // shifts many cases at once. Designated initialisers must follow this declaration order; a new
  // field placed between others has to respect the ones already used together.
  uint64_t version = 5000, ots = 4000000, size = 10, deleted_ts = 0, renamed_ts = 0, record_ts = 0, revision = 0;
  uint8_t dir = 0, deleted = 0, renamed = 0;
  uint32_t locked_by = 0;
  // Holds a pointer, not a copy, so the text must outlive the Fi; the cases pass string literals.
  const char* perms = "";

  file_info get() const {
    file_info fi;
    // Clears the fields a case cannot state. Without it they would hold leftover stack bytes, and
    // a rule reading one of them could answer differently from run to run.
    std::memset(&fi, 0, sizeof fi);
    fi.version = version;
    fi.original_ts = ots;
    fi.size = size;
    fi.deleted_ts = deleted_ts;
    fi.renamed_ts = renamed_ts;
    fi.record_ts = record_ts;
    fi.revision = revision;
    fi.is_dir = dir;
    fi.is_deleted = deleted;
    fi.is_renamed = renamed;
    fi.locked_by = locked_by;
    fi_set_permissions(fi, perms);
    return fi;
  }
};

// Far enough back that the age of a change does not decide the case, and in whole seconds, so
// offsets such as + 2000 or + 3600500 are the exact differences under test.
const uint64_t kOld = 1600000000000;  // a local time long past

struct UploadCase {
  const char* name;
  Fi R, L;
  const char* id;
  bool expect;
  // The flag upload_required reports beside its answer. The two are independent: a locked file
  // with a time 2000 ms later is shifted yet not uploaded, while an unknown item with equal times
  // is uploaded yet not shifted.
  bool shifted;
};

TEST(UploadRequired, DecisionTable) {
  auto account = account_new("p.example", "bob", "pw");
  // The lock cases hang on this number: locked_by 1 is the account's own lock and lets the upload
  // through, 7 is somebody else's and stops it.
  account->user_id = 1;
  // Taken once, so both sides of a case share the same base. The future case puts the local time
  // 102 seconds ahead, which leaves it in the future for as long as the table takes to run.
  const uint64_t kNow = now_sec() * 1000;
  const Fi base{.version = 5000, .ots = kOld};
  // Keeps the version equal to that of base, so the times alone differ.
  auto local = [](uint64_t ots) { return Fi{.version = 5000, .ots = ots}; };
  // Takes the Fi by value and returns the changed copy, so base stays as it is for the next case.
  auto with = [](Fi f, auto change) { change(f); return f; };
  const UploadCase cases[] = {
      {"daylight-saving shift of one hour", base, local(kOld + 3600000), "x", false, false},
      {"one hour and 500 ms", base, local(kOld + 3600500), "x", false, false},
      {"two seconds later, long ago", base, local(kOld + 2000), "x", true, true},
      {"a second later is no change", base, local(kOld + 1000), "x", false, false},
      {"local time behind the remote one", base, local(kOld - 2000), "x", false, false},
      {"younger than a second", with(base, [kNow](Fi& f) { f.ots = kNow - 2000; }), local(kNow), "x", false, true},
      {"local time in the future counts as old", with(base, [kNow](Fi& f) { f.ots = kNow + 100000; }),
       local(kNow + 102000), "x", true, true},
      {"no remote time: local above version + 1000", with(base, [](Fi& f) { f.ots = 0; }), local(6001), "x", true,
       true},
      {"no remote time: exactly version + 1000", with(base, [](Fi& f) { f.ots = 0; }), local(6000), "x", false,
       true},
      {"unknown item without change", with(base, [](Fi& f) { f.version = 0; }), Fi{.version = 0, .ots = kOld},
       "", true, false},
      {"locked by another user", with(base, [](Fi& f) { f.locked_by = 7; }), local(kOld + 2000), "x", false, true},
      {"locked by the account's user", with(base, [](Fi& f) { f.locked_by = 1; }), local(kOld + 2000), "x", true,
       true},
      {"read-only marker", with(base, [](Fi& f) { f.perms = "R"; }), local(kOld + 2000), "x", false, true},
      {"ETAG marker", with(base, [](Fi& f) { f.perms = "ETAG"; }), local(kOld + 2000), "x", false, true},
      {"writable", with(base, [](Fi& f) { f.perms = "W"; }), local(kOld + 2000), "x", true, true},
      {"local side deleted", base, with(local(kOld + 2000), [](Fi& f) { f.deleted = 1; }), "x", false, true},
      {"local side renamed", base, with(local(kOld + 2000), [](Fi& f) { f.renamed = 1; }), "x", false, true},
      {"remote newer than local", with(base, [](Fi& f) { f.version = 6000; }), local(kOld + 2000), "x", false, true},
      {"edited after the remote delete",
       with(base, [](Fi& f) { f.deleted = 1; f.deleted_ts = kOld; }), local(kOld + 2000), "x", true, true},
      {"folder deleted on the portal after its version",
       with(base, [](Fi& f) { f.dir = 1; f.deleted = 1; f.deleted_ts = 6000; }),
       with(local(kOld), [](Fi& f) { f.dir = 1; }), "", false, false},
      {"deleted folder with the restore marker",
       with(base, [](Fi& f) { f.dir = 1; f.deleted = 1; f.deleted_ts = 6000; f.ots = 1000; }),
       with(local(kOld), [](Fi& f) { f.dir = 1; }), "", true, true},
      {"remote renamed after the local record",
       with(base, [](Fi& f) { f.renamed = 1; f.renamed_ts = 9000; }),
       with(local(kOld), [](Fi& f) { f.record_ts = 8000; }), "x", false, false},
      {"local record newer than the remote rename",
       with(base, [](Fi& f) { f.renamed = 1; f.renamed_ts = 9000; }),
       with(local(kOld), [](Fi& f) { f.record_ts = 9500; }), "x", true, false},
      {"changed folder of a live remote folder is kept", with(base, [](Fi& f) { f.dir = 1; }),
       with(local(kOld + 2000), [](Fi& f) { f.dir = 1; }), "x", false, true},
  };
  for (const UploadCase& c : cases) {
    // Both outputs start fresh for each case, so a value left by the previous one cannot satisfy
    // the checks.
    int64_t td = 0;
    bool shifted = false;
    EXPECT_EQ(upload_required(*account, c.id, c.R.get(), c.L.get(), &td, &shifted), c.expect) << c.name;
    EXPECT_EQ(shifted, c.shifted) << c.name;
    // The difference is local minus remote and is expected whatever the answer was. The
    // subtraction is unsigned and wraps for a local time behind the remote one; the cast brings it
    // back, so kOld - 2000 against kOld gives -2000.
    EXPECT_EQ(td, static_cast<int64_t>(c.L.ots - c.R.ots)) << c.name;
  }
}

// Also serves the delete table below, where expect is the answer of delete_required.
struct DownloadCase {
  const char* name;
  Fi R, L;
  bool expect;
};

TEST(DownloadRequired, RecordFormTable) {
  const Fi local{.version = 5000};
  auto with = [](Fi f, auto change) { change(f); return f; };
  const DownloadCase cases[] = {
      {"newer remote version", Fi{.version = 6000}, local, true},
      {"same version", Fi{.version = 5000}, local, false},
      {"older remote version", Fi{.version = 4000}, local, false},
      {"same version, revision bump", Fi{.version = 5000, .revision = 2}, with(local, [](Fi& f) { f.revision = 1; }),
       true},
      {"same version and revision", Fi{.version = 5000, .revision = 2}, with(local, [](Fi& f) { f.revision = 2; }),
       false},
      {"version 1000 is a marker", Fi{.version = 1000}, Fi{.version = 0}, false},
      {"version 1001 is real", Fi{.version = 1001}, Fi{.version = 0}, true},
      {"local delete not older than the remote version", Fi{.version = 6000},
       with(local, [](Fi& f) { f.deleted = 1; f.deleted_ts = 6000; }), false},
      {"local delete older than the remote version", Fi{.version = 6000},
       with(local, [](Fi& f) { f.deleted = 1; f.deleted_ts = 5500; }), true},
      {"remote deleted", Fi{.version = 6000, .deleted = 1}, local, false},
      {"not found marker", Fi{.version = 6000}, with(local, [](Fi& f) { f.perms = "NF"; }), false},
      {"access denied marker", Fi{.version = 6000}, with(local, [](Fi& f) { f.perms = "AD"; }), false},
      {"unrecognised reply marker", Fi{.version = 6000}, with(local, [](Fi& f) { f.perms = "ERR"; }), false},
      {"read-only is no marker here", Fi{.version = 6000}, with(local, [](Fi& f) { f.perms = "R"; }), true},
  };
  for (const DownloadCase& c : cases) EXPECT_EQ(download_required(c.R.get(), c.L.get()), c.expect) << c.name;

  // Versions are equal here, so the revision alone decides. The line logs the local revision
  // first, then the remote one: 1->3 for L at 1 and R at 3.
  const std::string out = zvtest::captured_stdout(
      [] { download_required(Fi{.version = 5000, .revision = 3}.get(), Fi{.version = 5000, .revision = 1}.get()); });
  EXPECT_TRUE(zvtest::contains(out, "New revision: 1->3")) << out;
}

TEST(DeleteRequired, Table) {
  // Both have the same default version and times, leaving the deleted flags and markers to decide:
  // a delete is due when exactly one side is deleted. ERR does not hold a delete, although it
  // holds a download in the table above.
  const Fi live{}, gone{.deleted = 1};
  auto perms = [](Fi f, const char* p) { f.perms = p; return f; };
  const DownloadCase cases[] = {
      {"remote deleted", gone, live, true},
      {"local deleted", live, gone, true},
      {"both deleted", gone, gone, false},
      {"neither deleted", live, live, false},
      {"not found marker on the local side", gone, perms(live, "NF"), false},
      {"access denied marker on the remote side", perms(gone, "AD"), live, false},
      {"other markers do not hold it", gone, perms(live, "ERR"), true},
  };
  for (const DownloadCase& c : cases) EXPECT_EQ(delete_required(c.R.get(), c.L.get()), c.expect) << c.name;
}

// --- the context form --------------------------------------------------------

class DownloadRequiredContext : public zvtest::FilesDbTest {
 protected:
  void SetUp() override {
    FilesDbTest::SetUp();
    account->sync_dir = home.path("sync");
  }
  // Joins without a separator, so rel has to begin with a slash.
  std::string local(const std::string& rel) { return account->sync_dir + rel; }
  // Writes a local file with the given time (ms) and content.
  void write_local(const std::string& rel, const std::string& content, uint64_t mtime_ms) {
    // An ASSERT in a helper leaves the helper, not the test; after a failure here the test still
    // runs on to its own checks.
    ASSERT_TRUE(zvtest::write_file(local(rel), content));
    // Cut to whole seconds, so a test that needs an exact match must pass a multiple of 1000. The
    // time is set after the content because writing would move it to the present.
    utime_times t{static_cast<int64_t>(mtime_ms / 1000), static_cast<int64_t>(mtime_ms / 1000)};
    ASSERT_EQ(utf8_utime(local(rel).c_str(), &t), 0);
  }
  // Fixes the item's id to id1, which an event must carry to count as this item's own. The counter
  // behind work is added to, not reset.
  bool ask(const std::string& rel, const file_info& R, const file_info& L, bool counting, uint64_t* work) {
    return download_required(*account, env, rel, local(rel), R, L, "id1", "", counting, work);
  }
};

TEST_F(DownloadRequiredContext, NeverSyncedFileEqualToRemote) {
  const Fi R{.version = 7000, .ots = 1700000000000, .size = 5};
  const Fi L{.version = 0};
  write_local("/a.txt", "hello", R.ots);
  uint64_t work = 0;
  // Size 5 and the time both match the remote record, so a counting pass sees nothing to fetch and
  // adds one to work. The same question with counting off answers yes and leaves work at 1.
  EXPECT_FALSE(ask("/a.txt", R.get(), L.get(), true, &work));
  EXPECT_EQ(work, 1u);
  EXPECT_TRUE(ask("/a.txt", R.get(), L.get(), false, &work));
  EXPECT_EQ(work, 1u);

  // Another size or no file at all: a download.
  EXPECT_TRUE(ask("/a.txt", Fi{.version = 7000, .ots = R.ots, .size = 6}.get(), L.get(), true, &work));
  EXPECT_TRUE(ask("/missing.txt", R.get(), L.get(), true, &work));

  // The version stands for the time when the file carries it.
  const Fi Rv{.version = 1600000000000, .ots = 1500000000000, .size = 5};
  write_local("/b.txt", "hello", Rv.version);
  EXPECT_FALSE(ask("/b.txt", Rv.get(), L.get(), true, &work));
  // The two downloads asked for in between added nothing; just this match raised the total from 1
  // to 2.
  EXPECT_EQ(work, 2u);
}

TEST_F(DownloadRequiredContext, EchoOfOwnUploadIsMarkedInFolderModeOnly) {
  const zvtest::Part remote = zvtest::Part{}.with_version(7000);
  put("/up.txt", remote, zvtest::Part{}.with_version(5000));
  uint64_t ev = 0;
  // Registers the upload as the engine's own action, with the id that ask() passes and the version
  // 7000 of the remote record, which is how the later question can recognise the echo.
  ASSERT_EQ(register_action(now_ms(), "/up.txt", 0x10100, "ItemIsFile ItemCreated", false, true, 1, 1, nullptr, "",
                            &ev, nullptr, nullptr, 1, 0, "id1", nullptr, nullptr, 7000, "A", "test"),
            0);
  // Copies taken before the first question, so both modes are asked about the same pair, 7000
  // against 5000, whatever happens to the stored row.
  const file_info R = *get("/up.txt").parts.remote_info;
  const file_info L = *get("/up.txt").parts.local_info;

  account->mode = 1;
  uint64_t work = 0;
  EXPECT_TRUE(ask("/up.txt", R, L, false, &work));
  EXPECT_EQ(get("/up.txt").local().version, 5000u);

  // Work is still 0 at this point, so the 1 expected below also shows that mode 1 counted nothing.
  account->mode = 0;
  EXPECT_FALSE(ask("/up.txt", R, L, false, &work));
  EXPECT_EQ(work, 1u);
  EXPECT_EQ(get("/up.txt").local().version, 7000u) << "marked synced as after a download";
}

TEST_F(DownloadRequiredContext, PendingChangeAboveBlocksTheItem) {
  const Fi R{.version = 7000}, L{.version = 5000};
  uint64_t ev = 0;
  // The event's time 8000 lies between the remote versions asked about: 7000 is held back by it,
  // 9000 is not. The file sits two levels below /docs, so looking at its direct parent alone would
  // miss the event.
  ASSERT_EQ(register_event(8000, "/docs", 0x20100, "ItemIsDir", true, true, 0, 0, nullptr, nullptr, 0, &ev, nullptr,
                           nullptr, "M", "test"),
            0);
  uint64_t work = 0;
  EXPECT_FALSE(ask("/docs/sub/a.txt", R.get(), L.get(), false, &work));
  EXPECT_EQ(work, 1u);
  EXPECT_TRUE(ask("/other/a.txt", R.get(), L.get(), false, &work));
  // A change older than the remote version does not hold it.
  EXPECT_TRUE(ask("/docs/sub/a.txt", Fi{.version = 9000}.get(), L.get(), false, &work));
  // A renamed local side is always fetched.
  EXPECT_TRUE(ask("/docs/sub/a.txt", R.get(), Fi{.version = 5000, .renamed = 1}.get(), false, &work));
}

}  // namespace
