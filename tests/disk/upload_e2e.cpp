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
#include "platform/trash.h"
#include "sync_rules.h"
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
  // As the down-sync sends it: the kept copy's description as the notice's
  // JSON, the text of the version that took the name encoded before it.
  bool ordered = false;
  for (const std::string& text : app.texts()) {
    const zvtest::Notice n = zvtest::parse_notice(text);
    if (n.name != "disk_conflict") continue;
    const size_t json_at = n.payload.find("\" {");
    ASSERT_NE(json_at, std::string::npos) << n.payload;
    const json copy = json::parse(n.payload.substr(json_at + 2), nullptr, false);
    const size_t b64 = n.payload.rfind('"', json_at - 1);
    const std::optional<std::string> portal = base64_decode(n.payload.substr(b64 + 1, json_at - b64 - 1));
    ASSERT_TRUE(portal.has_value()) << n.payload;
    EXPECT_EQ(copy.value("path", ""), "/report (Ann).txt") << n.payload;
    EXPECT_EQ(copy.value("size", 0), 12);
    EXPECT_NE(portal->find("old_version"), std::string::npos) << *portal;
    ordered = true;
  }
  EXPECT_TRUE(ordered);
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
    const char* sent_md5 = "";  // the hash of the bytes sent, when known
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
      {"old version, same time, size and bytes",
       R"({"status":"old_version","size":"4","originalTimestamp":"1700000000000","etag":"e8"})", 0, "W0",
       "disk_file_stop", "e8"},
      // Two edits of one size in one second: the bytes tell them apart.
      {"old version, same time and size, other bytes",
       R"({"status":"old_version","size":"4","originalTimestamp":"1700000000000","etag":"e9"})", WRITE_CONFLICT,
       "W0", "disk_file_stop", "e8"},
      {"old version, same etag", R"({"status":"old_version","size":"9","etag":"e1"})", WRITE_RETRY, "W0",
       "disk_file_stop"},
      // The portal moved the item meanwhile: nothing is taken under the
      // written path (the record keeps its marker), and the write waits.
      {"old version, the item moved", R"({"status":"old_version","size":"9","etag":"e1","path":"/moved.txt"})",
       WRITE_RETRY, "W0", ""},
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
    w.content_md5 = c.sent_md5;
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
// bytes is the same item: the portal's item takes the written name and the
// twin's identical local copy goes to the trash, so the two names do not
// take the item from each other.
TEST_F(UploadE2E, DuplicateAndLetterCaseTwinKeepTheFile) {
  ASSERT_EQ(write_account_str(ann->server, ann->login, "/.userInfo", R"({"name":"Ann"})"), 0);
  file("/d.txt", "data");
  emu.fail("action=Update&json=error&message=Duplicate%20entry");
  EXPECT_EQ(up("/d.txt").result, WRITE_ERROR);
  EXPECT_EQ(read_file_text(local("/d (Ann).txt")), "data");
  EXPECT_FALSE(path_exists(local("/d.txt")));

  file("/C.txt", "other");
  ASSERT_EQ(up("/C.txt").result, 0);
  file("/c.txt", "data");
  EXPECT_EQ(up("/c.txt").result, WRITE_CASE_TWIN);
  EXPECT_EQ(read_file_text(local("/c (Ann).txt")), "data");
  EXPECT_FALSE(path_exists(local("/c.txt")));
  EXPECT_EQ(read_file_text(local("/C.txt")), "other");
  EXPECT_EQ(emu.file("/C.txt"), "other");
  EXPECT_TRUE(notice_with("disk_conflict", "c (Ann).txt"));

  file("/S.txt", "same");
  ASSERT_EQ(up("/S.txt").result, 0);
  const std::string id = row("/S.txt").rs.id;
  file("/s.txt", "same");
  const Up u = up("/s.txt");
  EXPECT_EQ(u.result, 0);
  EXPECT_EQ(u.reply, id);
  EXPECT_EQ(emu.item("/s.txt").value("id", ""), id);
  EXPECT_EQ(emu.get("/_emu/item?path=%2FS.txt").status, 404);
  EXPECT_EQ(read_file_text(local("/s.txt")), "same");
  EXPECT_FALSE(path_exists(local("/S.txt")));
  EXPECT_EQ(read_file_text(zv::home_trash_dir() + "/files/S.txt"), "same");
  EXPECT_FALSE(row("/S.txt").found);
  EXPECT_EQ(row("/s.txt").rs.id, id);
}

// Writes that meet another version on the portal keep both: the local bytes
// in the conflict copy, the portal's under the file's name; a copy that is
// identical to what came down is removed again. The copy's name carries the
// user's name, or the login and host without "/.userInfo"; a name that
// already is a copy gets a numbered one.
TEST_F(UploadE2E, ConflictCopiesKeepBothVersions) {
  const std::string login_piece = "_ann@127.0.0.1";
  struct Case {
    const char* what;
    const char* path;
    bool user_info;
    bool known;          // the file was synced before both sides changed it
    bool same_download;  // the portal's version is the local bytes after all
    const char* copy;    // expected copy; null: no copy remains
  } cases[] = {
      {"portal moved on", "/p.txt", true, true, false, "/p (Ann).txt"},
      {"a copy that conflicts again", "/q (Ann).txt", true, true, false, "/q (Ann) (2).txt"},
      {"no user info", "/u.txt", false, true, false, nullptr},
      {"new file meets another item", "/n.txt", true, false, false, "/n (Ann).txt"},
      {"the download is the local file", "/i.txt", true, true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app.clear();
    if (c.user_info)
      ASSERT_EQ(write_account_str(ann->server, ann->login, "/.userInfo", R"({"name":"Ann"})"), 0);
    else
      unlink(account_path(ann->server, ann->login, "/.userInfo").c_str());
    const std::string rel = c.path;
    if (c.known) {
      file(rel, "base");
      ASSERT_EQ(up(rel).result, 0);
    }
    const std::string theirs = c.same_download ? "mine" : "theirs";
    emu.put(rel, theirs);
    file(rel, "mine", kOldMtime + 9000);
    if (c.same_download) {
      // A portal that does not settle equal content by itself.
      json reply = emu.item(rel);
      reply["status"] = "old_version";
      emu.fail("action=Update&body=" + url_encode(reply.dump()));
    }
    EXPECT_EQ(up(rel).result, WRITE_CONFLICT);
    EXPECT_EQ(read_file_text(local(rel)), theirs);
    EXPECT_EQ(emu.file(rel), theirs);
    std::string copy = c.copy ? c.copy : "";
    if (!c.user_info) copy = rel.substr(0, rel.size() - 4) + login_piece + ".txt";
    if (!copy.empty()) {
      EXPECT_EQ(read_file_text(local(copy)), "mine");
      EXPECT_TRUE(notice_with("disk_conflict", "\"" + copy + "\""));
    } else {
      EXPECT_EQ(names_in(ann->sync_dir).size(), 1u);
      EXPECT_FALSE(has_notice("disk_conflict"));
    }
    zvtest::remove_tree(ann->sync_dir);
  }
}

// The copy is made but the portal's version does not come down: the path
// stays empty and waits for it (the record names no local version, so the
// down-sync fetches it); nothing of it reaches the portal as a delete.
TEST_F(UploadE2E, ConflictWhoseDownloadFailsWaitsForThePortalsVersion) {
  ASSERT_EQ(write_account_str(ann->server, ann->login, "/.userInfo", R"({"name":"Ann"})"), 0);
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "moved on");
    const std::string rel = locked ? "/l.txt" : "/m.txt";
    const std::string copy = locked ? "/l (Ann).txt" : "/m (Ann).txt";
    file(rel, "base");
    ASSERT_EQ(up(rel).result, 0);
    if (locked)
      ASSERT_EQ(emu.post("/_emu/lock?path=" + url_encode(rel) + "&by=2&can_unlock=false").status, 200);
    else
      emu.put(rel, "theirs");
    file(rel, "mine", kOldMtime + 9000);
    emu.fail("action=Download&count=-1&status=500");
    EXPECT_EQ(up(rel).result, locked ? WRITE_LOCKED : WRITE_CONFLICT);
    emu.post("/_emu/faults/clear");
    EXPECT_EQ(read_file_text(local(copy)), "mine");
    EXPECT_FALSE(path_exists(local(rel)));
    const Row r = row(rel);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.local.version, 0u);
    EXPECT_FALSE(r.local.is_deleted);
    EXPECT_TRUE(download_required(r.remote, r.local));
    EXPECT_EQ(emu.file(rel), locked ? "base" : "theirs");
    EXPECT_EQ(calls("Delete"), 0u);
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

// --- renames and moves -----------------------------------------------------------

class RenameE2E : public UploadE2E {
 protected:
  struct Ren {
    int result = -1;
    int transport = -1;
    uint64_t version = 0;
    std::string reply;
  };
  // Moves the local item, then carries the move to the portal.
  Ren move(const std::string& from, const std::string& to, bool move_locally = true) {
    if (move_locally) {
      std::filesystem::create_directories(std::filesystem::path(local(to)).parent_path());
      std::filesystem::rename(local(from), local(to));
    }
    Row r = row(from);
    Ren m;
    m.result = rename_remote_item(*ann, db, from, to, nullptr, r.rs.id.c_str(), r.remote.is_dir, &m.reply,
                                  RENAME_REPLY_SIZE, &m.transport, &m.version);
    return m;
  }
  std::string id_at(const std::string& path) { return portal_id(emu, path); }
  std::vector<std::string> writes() { return journal_writes(emu); }
};

// A rename inside a folder and a move into folders the portal does not
// have yet: the item keeps its id and content, only the missing folders are
// made, nothing is uploaded again; the old record names the new path.
TEST_F(RenameE2E, RenamesAndMovesKeepTheItem) {
  file("/d/a.txt", "alpha");
  ASSERT_EQ(up("/d/a.txt").result, 0);
  const std::string id = row("/d/a.txt").rs.id;
  emu.clear_journal();

  Ren m = move("/d/a.txt", "/d/b.txt");
  ASSERT_EQ(m.result, 0);
  EXPECT_EQ(m.transport, 0);
  EXPECT_EQ(m.reply, id);
  EXPECT_EQ(writes(), std::vector<std::string>{"Update"});
  EXPECT_EQ(id_at("/d/b.txt"), id);
  EXPECT_EQ(m.version, std::stoull(emu.item("/d/b.txt").value("version", "0")));
  EXPECT_TRUE(row("/d/a.txt").remote.is_renamed);
  EXPECT_EQ(row("/d/a.txt").rs.renamed_to, "/d/b.txt");
  EXPECT_EQ(row("/d/b.txt").rs.id, id);
  EXPECT_TRUE(notice_with("disk_file_rename", "\"/d/b.txt\" \"/d/a.txt\""));

  emu.clear_journal();
  m = move("/d/b.txt", "/new/sub/c.txt");
  ASSERT_EQ(m.result, 0);
  EXPECT_EQ(writes(), (std::vector<std::string>{"Directory", "Directory", "Update"}));
  EXPECT_EQ(id_at("/new/sub/c.txt"), id);
  EXPECT_EQ(emu.file("/new/sub/c.txt"), "alpha");
  EXPECT_EQ(id_at("/d/b.txt"), "");

  // Back into the root: no folder, the root's place.
  emu.clear_journal();
  ASSERT_EQ(move("/new/sub/c.txt", "/top.txt").result, 0);
  EXPECT_EQ(writes(), std::vector<std::string>{"Update"});
  EXPECT_EQ(id_at("/top.txt"), id);
}

// A folder moves with everything below it in one request; the records below
// follow it.
TEST_F(RenameE2E, FolderMovesWithItsContent) {
  for (const char* f : {"/F/x.txt", "/F/y.txt", "/F/sub/z.txt"}) {
    file(f, f);
    ASSERT_EQ(up(f).result, 0);
  }
  const std::string fid = row("/F").rs.id, zid = row("/F/sub/z.txt").rs.id;
  ASSERT_FALSE(fid.empty());
  emu.clear_journal();
  const Ren m = move("/F", "/G");
  ASSERT_EQ(m.result, 0);
  EXPECT_EQ(writes(), std::vector<std::string>{"Directory"});
  EXPECT_EQ(id_at("/G"), fid);
  EXPECT_EQ(id_at("/G/sub/z.txt"), zid);
  EXPECT_EQ(emu.file("/G/sub/z.txt"), "/F/sub/z.txt");
  EXPECT_TRUE(row("/F/sub/z.txt").remote.is_renamed);
  EXPECT_EQ(row("/G/sub/z.txt").rs.id, zid);
  EXPECT_TRUE(notice_with("disk_dir_rename", "\"/G\" \"/F\""));
}

// Every way a move can fail leaves both sides whole: the local item where
// the user put it (no conflict copy, no saved-files folder, no read-only
// flag), the old record as it was, no rename notice; the result tells a
// retry (11, a transport failure) from a refusal.
TEST_F(RenameE2E, RefusedMovesLeaveBothSidesWhole) {
  ASSERT_EQ(write_account_str(ann->server, ann->login, "/.userInfo", R"({"name":"Ann"})"), 0);
  file("/taken.txt", "other");
  ASSERT_EQ(up("/taken.txt").result, 0);
  struct Case {
    const char* what;
    std::string fault;  // armed on the item's path; "" for none
    const char* target;
    int result;
    bool transport;
  } cases[] = {
      {"name taken on the portal", "", "/taken.txt", WRITE_CONFLICT, false},
      {"locked on the portal", "json=error&message=DISK_FILE_22007", "/m2.txt", WRITE_LOCKED, false},
      {"duplicate entry", "json=error&message=Duplicate%20entry", "/m2.txt", WRITE_ERROR, false},
      {"access denied", "json=access_denied", "/m2.txt", WRITE_DENIED, false},
      {"no space", "json=no_space", "/m2.txt", WRITE_NO_SPACE, false},
      {"letter-case twin", "json=denied&message=DISK_OBJ_22000", "/m2.txt", WRITE_CASE_TWIN, false},
      {"refused without a reason", "json=denied&message=no", "/m2.txt", WRITE_DENIED, false},
      {"server error", "status=500", "/m2.txt", 500, true},
      {"not found", "json=not_found", "/m2.txt", WRITE_RETRY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app.clear();
    file("/m.txt", "mine");
    ASSERT_EQ(up("/m.txt").result, 0);
    const Row before = row("/m.txt");
    if (!c.fault.empty()) emu.fail("action=Update&path=%2Fm.txt&" + c.fault);
    std::filesystem::rename(local("/m.txt"), local(c.target == std::string("/taken.txt") ? "/t" : c.target));
    if (c.target == std::string("/taken.txt")) {
      // The user's rename replaced the local file of the portal's item.
      std::filesystem::rename(local("/t"), local("/taken.txt"));
    }
    const Ren m = move("/m.txt", c.target, false);
    EXPECT_EQ(m.result, c.result);
    EXPECT_EQ(m.transport != 0, c.transport);
    EXPECT_TRUE(m.reply.empty()) << m.reply;
    EXPECT_EQ(read_file_text(local(c.target)), "mine");
    const size_t files = c.target == std::string("/taken.txt") ? 1 : 2;
    EXPECT_EQ(names_in(ann->sync_dir).size(), files) << "no copy, nothing moved aside";
    EXPECT_FALSE(utf8_is_readonly(local(c.target).c_str()));
    if (std::string(c.what) != "not found") {
      const Row after = row("/m.txt");
      ASSERT_TRUE(after.found);
      EXPECT_FALSE(after.remote.is_renamed);
      EXPECT_FALSE(after.local.is_renamed);
      EXPECT_EQ(after.remote.version, before.remote.version);
    } else {
      // The portal lost the item: its record goes, so the move uploads it.
      EXPECT_FALSE(row("/m.txt").found);
    }
    EXPECT_EQ(emu.file("/taken.txt"), "other");
    EXPECT_EQ(emu.file("/m.txt"), "mine");
    EXPECT_FALSE(has_notice("disk_file_rename"));
    emu.post("/_emu/faults/clear");
    std::filesystem::remove(local(c.target));
    if (c.target == std::string("/taken.txt")) file("/taken.txt", "other");
    emu.remove("/m.txt");
    db_del(db, DB_FILES, "/m.txt", std::nullopt);
  }
}

// The portal's item moved on since the record was written: the move is
// answered old_version, the record learns the portal's state, and the move
// tried again goes through. A move whose reply was lost is sent again and
// found done.
TEST_F(RenameE2E, OutdatedAndRepeatedMoves) {
  file("/v.txt", "one");
  ASSERT_EQ(up("/v.txt").result, 0);
  const std::string id = row("/v.txt").rs.id;
  emu.post("/_emu/rename?from=%2Fv.txt&to=%2Fv0.txt");
  emu.post("/_emu/rename?from=%2Fv0.txt&to=%2Fv.txt");  // same place, a newer version
  const uint64_t current = std::stoull(emu.item("/v.txt").value("version", "0"));
  Ren m = move("/v.txt", "/w.txt");
  EXPECT_EQ(m.result, WRITE_RETRY);
  EXPECT_TRUE(m.reply.empty());
  EXPECT_EQ(id_at("/v.txt"), id);
  EXPECT_EQ(row("/v.txt").remote.version, current);
  EXPECT_FALSE(row("/v.txt").remote.is_renamed);
  m = move("/v.txt", "/w.txt", false);
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(id_at("/w.txt"), id);

  emu.fail("action=Update&lose=1");
  m = move("/w.txt", "/x.txt");
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.reply, id);
  EXPECT_EQ(id_at("/x.txt"), id);
  EXPECT_GE(calls("Update"), 2u);
}

// Nothing to move: an item the portal never had is uploaded under its new
// name; a missing folder that cannot be made sends no move; a path with no
// record sends nothing.
TEST_F(RenameE2E, MovesThatSendNoMove) {
  file("/n.txt", "new");
  Part never;
  never.id = "";
  never.cmd_params = "";
  const std::string r = never.bytes(false), l = never.bytes(true);
  ASSERT_EQ(db_put2(db, DB_FILES, "/n.txt", FI_MakeState(&r, &l), "", 0, 0, "test"), 0);
  Ren m = move("/n.txt", "/n2.txt");
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(emu.file("/n2.txt"), "new");
  EXPECT_FALSE(row("/n.txt").found);
  EXPECT_EQ(calls("Upload"), 1u);

  file("/k.txt", "k");
  ASSERT_EQ(up("/k.txt").result, 0);
  emu.clear_journal();
  emu.fail("action=Directory&count=-1&json=denied&message=no");
  m = move("/k.txt", "/nope/k.txt");
  EXPECT_EQ(m.result, WRITE_NO_FOLDER);
  EXPECT_EQ(calls("Update"), 0u);
  EXPECT_FALSE(row("/k.txt").remote.is_renamed);
  EXPECT_EQ(id_at("/k.txt"), row("/k.txt").rs.id);
  emu.post("/_emu/faults/clear");

  EXPECT_EQ(rename_remote_item(*ann, db, "/none.txt", "/none2.txt", nullptr, nullptr, 0, nullptr, 0, nullptr,
                               nullptr),
            0);
  EXPECT_EQ(rename_remote_item(*ann, db, "/k.txt", "/../k.txt", nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
            EINVAL);
}

}  // namespace
