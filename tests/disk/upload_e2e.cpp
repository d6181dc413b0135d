// The write chain against the portal emulator: upload_file with its folders,
// parts and commit, and update_remote_item with every answer the reply
// handling reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "encoding.h"
#include "file_info_db.h"
#include "file_info_upd.h"
#include "file_status.h"
#include "file_win.h"
#include "fs_event2_db.h"
#include "http_upload.h"
#include "log_line.h"
#include "upload.h"
#include "support/client_account.h"
#include "support/files_db.h"

namespace {

using nlohmann::json;
using zvtest::Part;
using zvtest::path_exists;
using zvtest::read_file_text;

constexpr uint64_t kOldMtime = 1700000000000;

class UploadE2E : public zvtest::FolderE2E {
 protected:
  void SetUp() override {
    FolderE2E::SetUp();
    zvtest::seed_initialized(*ann, "");
  }
  void TearDown() override {
    set_upload_read_hook(nullptr);
    FolderE2E::TearDown();
  }

  void file(const std::string& rel, const std::string& content, uint64_t mtime = kOldMtime) {
    ASSERT_TRUE(zvtest::write_file(local(rel), content));
    ASSERT_TRUE(zvtest::set_mtime_ms(local(rel), mtime));
  }
  struct Up {
    int result = -1;
    int error = -1;
    uint64_t version = 0;
    std::string reply;
  };
  Up up(const std::string& rel, const char* full = nullptr) {
    Up u;
    u.result = upload_file(*ann, db, rel.c_str(), full, &u.reply, 100, &u.error, &u.version);
    return u;
  }
  size_t calls(const std::string& action) { return zvtest::journal_count(emu, action); }
  struct Row {
    bool found = false;
    file_info remote{}, local{};
    item_strings rs;
  };
  Row row(const std::string& rel) {
    Row r;
    item_parts parts;
    r.found = FI_Find2(db, rel, &parts, "test").has_value();
    if (parts.remote_info) r.remote = *parts.remote_info;
    if (parts.local_info) r.local = *parts.local_info;
    if (parts.remote_blob) FI_GetStrings(*parts.remote_blob, &r.rs);
    return r;
  }
  std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(UploadE2E, NewFileInNewFoldersReachesThePortalWithItsParents) {
  file("/a/b/c.txt", "hello");
  Up u = up("/a/b/c.txt");
  ASSERT_EQ(u.result, 0);
  EXPECT_EQ(u.error, 0);
  EXPECT_EQ(emu.file("/a/b/c.txt"), "hello");
  const json item = emu.item("/a/b/c.txt");
  EXPECT_EQ(u.reply, item.value("id", ""));
  EXPECT_EQ(u.version, std::stoull(item.value("version", "0")));
  EXPECT_EQ(item.value("originalTimestamp", ""), std::to_string(kOldMtime));
  EXPECT_EQ(calls("Directory"), 2u);
  EXPECT_EQ(calls("Update"), 1u);

  // The records: the file and both folders know their portal ids; the file's
  // stream names the version it now is.
  EXPECT_EQ(row("/a/b/c.txt").rs.id, item.value("id", ""));
  EXPECT_EQ(row("/a/b/c.txt").remote.version, u.version);
  EXPECT_EQ(row("/a").rs.id, emu.item("/a").value("id", ""));
  EXPECT_EQ(row("/a/b").rs.id, emu.item("/a/b").value("id", ""));
  EXPECT_EQ(FS_get_id(local("/a/b/c.txt").c_str()).value_or(""), item.value("id", ""));
  EXPECT_TRUE(notice_with("disk_file_stop", "\"/a/b/c.txt\""));
  EXPECT_TRUE(notice_with("disk_dir_create", "\"/a/b\""));

  // A second file goes into the folders the records know: no new folder.
  file("/a/b/d.txt", "");
  emu.clear_journal();
  ASSERT_EQ(up("/a/b/d.txt").result, 0);
  EXPECT_EQ(calls("Directory"), 0u);
  EXPECT_EQ(emu.item("/a/b/d.txt").value("size", ""), "0");

  // Unchanged since its commit: nothing is sent again.
  emu.clear_journal();
  ASSERT_EQ(up("/a/b/c.txt").result, 0);
  EXPECT_EQ(calls("Upload") + calls("Update"), 0u);

  // A folder of its own is created, not transferred.
  ASSERT_TRUE(std::filesystem::create_directories(local("/e/f")));
  ASSERT_EQ(up("/e/f").result, 0);
  EXPECT_EQ(emu.item("/e/f").value("isDirectory", false), true);
}

// Names with quotes, apostrophes and backslash-free odd bytes travel in
// notices whose JSON part stays valid.
TEST_F(UploadE2E, NoticesOfOddNamesAreValidJson) {
  const std::string rel = "/it's \"q\" {x}.txt";
  file(rel, "q");
  ASSERT_EQ(up(rel).result, 0);
  EXPECT_EQ(emu.file(rel), "q");
  ASSERT_TRUE(notice_with("disk_file_start", "`q`"));
  ASSERT_TRUE(notice_with("disk_file_stop", "`q`"));
  size_t checked = 0;
  for (const std::string& text : app.texts()) {
    const zvtest::Notice n = zvtest::parse_notice(text);
    if (n.name != "disk_file_start" && n.name != "disk_file_stop") continue;
    // The quoted path holds no double quote (they become backquotes).
    const size_t end = n.payload.find('"', n.payload.find('"') + 1);
    ASSERT_NE(end, std::string::npos) << n.payload;
    const json j = json::parse(n.payload.substr(end + 2), nullptr, false);
    EXPECT_TRUE(j.is_object()) << n.payload;
    EXPECT_EQ(j.value("path", ""), rel);
    ++checked;
  }
  EXPECT_EQ(checked, 2u);
}

TEST_F(UploadE2E, ChangedFileCommitsANewVersionOfTheSameItem) {
  file("/doc.txt", "one");
  ASSERT_EQ(up("/doc.txt").result, 0);
  const json first = emu.item("/doc.txt");
  file("/doc.txt", "two, longer", kOldMtime + 5000);
  Up u = up("/doc.txt");
  ASSERT_EQ(u.result, 0);
  const json second = emu.item("/doc.txt");
  EXPECT_EQ(emu.file("/doc.txt"), "two, longer");
  EXPECT_EQ(second.value("id", ""), first.value("id", ""));
  EXPECT_GT(std::stoull(second.value("version", "0")), std::stoull(first.value("version", "0")));
  EXPECT_EQ(second.value("revision", ""), "2");
  EXPECT_EQ(row("/doc.txt").remote.version, u.version);
}

// Parts of a small chunk size: a file of many parts, and a part that ends
// exactly at the file's end.
TEST_F(UploadE2E, FilesOfManyPartsArriveWhole) {
  ASSERT_EQ(write_account_str(ann->server, ann->login, "/.defaultChunkSize", "1000"), 0);
  std::string big(4500, '\0'), exact(3000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>(i * 13);
  file("/big.bin", big);
  file("/exact.bin", exact);
  ASSERT_EQ(up("/big.bin").result, 0);
  ASSERT_EQ(up("/exact.bin").result, 0);
  EXPECT_EQ(emu.file("/big.bin"), big);
  EXPECT_EQ(emu.file("/exact.bin"), exact);
  EXPECT_EQ(calls("Upload"), 5u + 3u);
}

TEST_F(UploadE2E, PortalMovedOnGivesAConflictCopyAndThePortalsVersion) {
  ASSERT_EQ(write_account_str(ann->server, ann->login, "/.userInfo", R"({"name":"Ann"})"), 0);
  file("/report.txt", "base");
  ASSERT_EQ(up("/report.txt").result, 0);
  emu.put("/report.txt", "changed on the portal");
  file("/report.txt", "changed here", kOldMtime + 9000);
  Up u = up("/report.txt");
  EXPECT_EQ(u.result, WRITE_CONFLICT);
  EXPECT_EQ(read_file_text(local("/report (Ann).txt")), "changed here");
  EXPECT_EQ(read_file_text(local("/report.txt")), "changed on the portal");
  EXPECT_EQ(emu.file("/report.txt"), "changed on the portal");
  EXPECT_TRUE(notice_with("disk_conflict", "\"/report (Ann).txt\""));
  // The copy is the program's own rename.
  EXPECT_EQ(zvtest::local_actions("C"), (std::vector<std::string>{"C /report (Ann).txt"}));
}

TEST_F(UploadE2E, LockedOnThePortalKeepsTheLocalFileBeforeItComesDown) {
  ASSERT_EQ(write_account_str(ann->server, ann->login, "/.userInfo", R"({"name":"Ann"})"), 0);
  file("/locked.txt", "base");
  ASSERT_EQ(up("/locked.txt").result, 0);
  ASSERT_EQ(emu.post("/_emu/lock?path=%2Flocked.txt&by=2&can_unlock=false").status, 200);
  file("/locked.txt", "mine", kOldMtime + 9000);
  EXPECT_EQ(up("/locked.txt").result, WRITE_LOCKED);
  EXPECT_EQ(read_file_text(local("/locked (Ann).txt")), "mine");
  EXPECT_EQ(read_file_text(local("/locked.txt")), "base");

  // A name too long for its copy: the copy cannot be made, so nothing is
  // fetched over the file and it stays as it is, pending.
  const std::string rel = "/" + std::string(248, 'n') + ".txt";
  file(rel, "base");
  ASSERT_EQ(up(rel).result, 0);
  ASSERT_EQ(emu.post("/_emu/lock?path=" + url_encode(rel) + "&by=2&can_unlock=false").status, 200);
  file(rel, "mine too", kOldMtime + 9000);
  emu.clear_journal();
  EXPECT_EQ(up(rel).result, WRITE_LOCKED);
  EXPECT_EQ(read_file_text(local(rel)), "mine too");
  EXPECT_EQ(calls("Download"), 0u);
  // Not blocked: the lock goes away and the file goes up (the unlock moved
  // the portal's version on: the first try learns it and asks for another).
  ASSERT_EQ(emu.post("/_emu/unlock?path=" + url_encode(rel)).status, 200);
  EXPECT_EQ(up(rel).result, WRITE_RETRY);
  EXPECT_EQ(up(rel).result, 0);
  EXPECT_EQ(emu.file(rel), "mine too");
}

TEST_F(UploadE2E, RefusedItemsAreKeptAndTold) {
  // A folder the user may not write to: the file goes to the saved-files
  // folder with its path.
  emu.mkdir("/ro");
  ASSERT_EQ(emu.post("/_emu/attr?path=%2Fro&permission=R").status, 200);
  file("/ro/x.txt", "keep me");
  EXPECT_EQ(up("/ro/x.txt").result, WRITE_DENIED);
  EXPECT_EQ(read_file_text(local("/Stored files/ro/x.txt")), "keep me");
  EXPECT_FALSE(path_exists(local("/ro/x.txt")));
  EXPECT_EQ(zvtest::local_actions("R"), (std::vector<std::string>{"R /Stored files/ro/x.txt"}));
  // Refused again with the same name: the second one gets its time.
  file("/ro/x.txt", "me too");
  EXPECT_EQ(up("/ro/x.txt").result, WRITE_DENIED);
  EXPECT_EQ(names_in(local("/Stored files/ro")),
            (std::vector<std::string>{"x " + file_time_str(kOldMtime) + ".txt", "x.txt"}));

  // A name the portal forbids: an error, and the file stays.
  file("/tab\there.txt", "odd name");
  EXPECT_EQ(up("/tab\there.txt").result, WRITE_ERROR);
  EXPECT_EQ(read_file_text(local("/tab\there.txt")), "odd name");
  EXPECT_TRUE(notice_with("disk_file_error", "name should not have"));

  // A read-only file of the folder is not sent.
  file("/r.txt", "r");
  utf8_set_ro(local("/r.txt").c_str());
  emu.clear_journal();
  EXPECT_EQ(up("/r.txt").result, WRITE_DENIED);
  EXPECT_EQ(calls("Upload"), 0u);
  EXPECT_EQ(up("/missing.txt").result, WRITE_NOT_FOUND);
}

// On this file system /Docs and /docs are two folders: the portal's /docs
// is not taken for /Docs, and the portal refuses a second one.
TEST_F(UploadE2E, LetterCaseTwinFolderIsNotReused) {
  file("/docs/a.txt", "a");
  ASSERT_EQ(up("/docs/a.txt").result, 0);
  file("/Docs/b.txt", "b");
  EXPECT_EQ(up("/Docs/b.txt").result, WRITE_NO_FOLDER);
  EXPECT_FALSE(row("/Docs").found);
  const json tree = emu.tree();
  for (const json& it : tree) EXPECT_NE(it.value("path", ""), "/docs/b.txt");
  EXPECT_TRUE(notice_with("disk_dir_create_error", "\"/Docs\""));
  EXPECT_EQ(read_file_text(local("/Docs/b.txt")), "b");
}

TEST_F(UploadE2E, FileChangingWhileSentIsNotCommitted) {
  ASSERT_EQ(write_account_str(ann->server, ann->login, "/.defaultChunkSize", "1000"), 0);
  file("/moving.bin", std::string(3500, 'm'));
  bool changed = false;
  set_upload_read_hook([&](http_request*, uint64_t pos) {
    if (!changed && pos >= 1000) {
      changed = true;
      zvtest::set_mtime_ms(local("/moving.bin"), kOldMtime + 60000);
    }
  });
  Up u = up("/moving.bin");
  EXPECT_TRUE(u.result == 42 || u.result == WRITE_RETRY) << u.result;
  EXPECT_EQ(calls("Update"), 0u);
  EXPECT_EQ(emu.get("/_emu/item?path=%2Fmoving.bin").status, 404);
}

// A commit whose reply was lost is sent again and finds its token taken:
// the write was accepted.
TEST_F(UploadE2E, LostCommitReplyIsTakenAsAccepted) {
  file("/lost.txt", "x");
  emu.fail("action=Update&lose=1");
  Up u = up("/lost.txt");
  EXPECT_EQ(u.result, 0);
  EXPECT_EQ(emu.file("/lost.txt"), "x");
  EXPECT_GE(zvtest::journal_count(emu, "Update"), 2u);
  EXPECT_TRUE(notice_with("disk_file_stop", "Not found file by token workaround"));
}

// Every answer of the commit, as the reply handling reads it: the result,
// the record's marker, and the notice.
TEST_F(UploadE2E, CommitAnswers) {
  struct Case {
    const char* what;
    std::string reply;
    int result;
    const char* marker;  // permission letters of the record afterwards; null: record gone
    const char* notice;  // a notice that must have been sent, or ""
  } cases[] = {
      {"no space (code)", R"({"status":"denied","message":"DISK_FILE_22006"})", WRITE_NO_SPACE, "R",
       "disk_file_error"},
      {"denied with a portal code", R"({"status":"denied","message":"DISK_FOLDER_1"})", WRITE_ERROR, "R",
       "disk_file_error"},
      {"name refused", R"({"status":"denied","message":"name should not have"})", WRITE_ERROR, "W0",
       "disk_file_error"},
      {"denied without a reason", R"({"status":"denied","message":"no"})", WRITE_DENIED, "W", "disk_file_stop"},
      {"old version, same time and size", R"({"status":"old_version","size":"4","originalTimestamp":"1700000000000"})",
       0, "W0", "disk_file_stop"},
      {"old version, same etag", R"({"status":"old_version","size":"9","etag":"e1"})", WRITE_RETRY, "W0",
       "disk_file_stop"},
      {"old version, other etag, no version", R"({"status":"old_version","size":"9","etag":"e2"})",
       WRITE_CONFLICT, "W0", "disk_file_stop"},
      {"error", R"({"status":"error","message":"boom"})", WRITE_ERROR, "W0", "disk_file_error"},
      {"token lost on the first send", R"({"status":"error","message":"Not found file by token"})", WRITE_ERROR,
       "W0", "disk_file_error"},
      {"move refused", R"({"status":"error","message":"Error in action move"})", WRITE_ERROR, "W0", ""},
      {"not found", R"({"status":"not_found"})", WRITE_RETRY, nullptr, ""},
      {"no space", R"({"status":"no_space"})", WRITE_NO_SPACE, "R", "disk_file_error"},
      {"unknown status", R"({"status":"later"})", WRITE_ERROR, "W0", "disk_file_error"},
      {"no status", R"({"id":"x"})", WRITE_RETRY, "W0", ""},
      {"no JSON", "<html>", WRITE_RETRY, "W0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app.clear();
    const std::string rel = "/c.txt";
    Part part;
    part.size = 4;
    part.etag = "e1";
    part.perms = "W0";
    part.cmd_params = "id=st27%7C501%7Cf1&storageId=101&version=5000";
    const std::string r = part.bytes(false), l = part.bytes(true);
    ASSERT_EQ(db_put2(db, DB_FILES, rel, FI_MakeState(&r, &l), "id1", 0, 0, "test"), 0);
    file(rel, "data");
    remote_write w;
    w.path = rel;
    w.full_path = local(rel);
    w.upload_token = "t";
    w.known_etag = "e1";
    w.size = 4;
    w.original_ts = kOldMtime;
    w.files_db = db;
    emu.fail("action=Update&body=" + url_encode(c.reply));
    std::string reply;
    EXPECT_EQ(update_remote_item(*ann, &w, &r, nullptr, nullptr, &reply, 100), c.result);
    Row after = row(rel);
    if (c.marker) {
      ASSERT_TRUE(after.found);
      EXPECT_EQ(fi_permissions(after.remote), c.marker);
    } else {
      EXPECT_FALSE(after.found);
    }
    if (*c.notice) {
      EXPECT_TRUE(notice_with(c.notice, "\"/c.txt\""));
    }
    EXPECT_EQ(read_file_text(local(rel)), "data");
    utf8_unlink(local(rel).c_str());
  }
  // Failed writes other than a lock block the file until it changes.
  EXPECT_NE(has_fatal_upload_errors("/c.txt", kOldMtime), 0u);
}

// A duplicate, and a name the portal holds in another letter case: the
// written file is kept as a conflict copy, never lost; a twin with the same
// content leaves the file where it is, refused.
TEST_F(UploadE2E, DuplicateAndLetterCaseTwinKeepTheFile) {
  ASSERT_EQ(write_account_str(ann->server, ann->login, "/.userInfo", R"({"name":"Ann"})"), 0);
  const std::string twin_reply = R"({"status":"denied","message":"exists","code":"DISK_OBJ_22000"})";
  struct Case {
    const char* what;
    std::string reply;
    const char* twin;  // content of "/C.txt", recorded on the portal; null: none
    int result;
    bool copied;
  } cases[] = {
      {"duplicate entry", R"({"status":"error","message":"Duplicate entry 'c.txt'"})", nullptr, WRITE_ERROR, true},
      {"twin with other content", twin_reply, "other", WRITE_CASE_TWIN, true},
      {"twin with the same content", twin_reply, "data", WRITE_ERROR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app.clear();
    zvtest::remove_tree(ann->sync_dir);
    if (c.twin) {
      file("/C.txt", c.twin);
      Part twin;
      twin.id = "st27|501|f77";
      const std::string r = twin.bytes(false), l = twin.bytes(true);
      ASSERT_EQ(db_put2(db, DB_FILES, "/C.txt", FI_MakeState(&r, &l), twin.id.c_str(), 0, 0, "test"), 0);
    }
    file("/c.txt", "data");
    remote_write w;
    w.path = "/c.txt";
    w.full_path = local("/c.txt");
    w.size = 4;
    w.original_ts = kOldMtime;
    w.files_db = db;
    emu.fail("action=Update&body=" + url_encode(c.reply));
    EXPECT_EQ(update_remote_item(*ann, &w, nullptr, nullptr, nullptr, nullptr, 0), c.result);
    EXPECT_EQ(read_file_text(local(c.copied ? "/c (Ann).txt" : "/c.txt")), "data");
    EXPECT_EQ(path_exists(local("/c.txt")), !c.copied);
    if (c.twin) {
      EXPECT_EQ(read_file_text(local("/C.txt")), c.twin);
      if (c.copied) {
        EXPECT_TRUE(notice_with("disk_conflict", "c (Ann).txt"));
      }
    }
    db_del(db, DB_FILES, "/C.txt", std::nullopt);
  }
}

// Bodies as the portal reads them: the new-item form below 15 characters of
// command parameters, the existing-item form above, the restore, the cut
// of a repeated extra id, and no request for a deep item without a folder.
TEST_F(UploadE2E, CommitBodies) {
  remote_write deep;
  deep.path = "/x/y.txt";
  deep.full_path = local("/x/y.txt");
  deep.files_db = db;
  EXPECT_EQ(update_remote_item(*ann, &deep, nullptr, nullptr, nullptr, nullptr, 0), WRITE_NO_FOLDER);
  EXPECT_EQ(calls("Update"), 0u);

  EXPECT_EQ(update_new_item_body("101", "a b.txt", 5, "", "27", "501", true),
            "storageId=101&name=a%20b.txt&originalTimestamp=5&storageExtra%5BiblockId%5D=27&"
            "storageExtra%5BsectionId%5D=501&update=false&inRoot=true");
  EXPECT_EQ(update_existing_item_body("a&b", 5, "T", false, "id=1"),
            "name=a%26b&originalTimestamp=5&token=T&update=true&inRoot=false&id=1");
  std::string body = "id=1&extra%5Bid%5D=2&x=1&extra%5Bid%5D=3&y";
  cut_duplicate_extra_id(body);
  EXPECT_EQ(body, "id=1&extra%5Bid%5D=2&x=1&");

  const json doc = emu.put("/in-root.txt", "x");
  const std::string params = zvtest::PortalClient::cmd_params(emu.item("/in-root.txt"));
  struct Case {
    const char* what;
    std::string params;
    bool deleted;
    std::string token;
    const char* expect;  // in the journal's Update: "update=..." read back from the name written
  } cases[] = {
      {"short parameters: a new item", "id=1", false, "", "new"},
      {"long parameters: the item itself", params, false, "", "existing"},
      {"restore with a token: a new item", params, true, "tok", "new"},
      {"restore without a token: the item itself", params, true, "", "existing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remote_write w;
    w.path = "/in-root.txt";
    w.full_path = local("/in-root.txt");
    w.cmd_params = c.params;
    w.upload_token = c.token;
    w.files_db = db;
    Part remote;
    remote.deleted = c.deleted;
    const file_info R = *FI_Fetch(remote.bytes(false));
    std::string reply;
    update_remote_item(*ann, &w, nullptr, &R, nullptr, &reply, 100);
    EXPECT_EQ(w.restore_attempt, c.deleted && (c.token.size() > 0));
    const json last = emu.journal().back();
    EXPECT_EQ(last.value("action", ""), "Update");
    // The existing-item form names the item's version; the new-item form none.
    EXPECT_EQ(last.value("version", 0) != 0, std::string(c.expect) == "existing");
  }
  (void)doc;
}

}  // namespace
