/*
 * Tests the steps of a download below the transfer itself: the names of temporary and backup
 * files, the request address, the placing of a received body, the metadata stream and the local
 * removal of folders. The DownloadNames cases call single functions on names, settings and files
 * in a temporary home. The PlaceTest cases stand in for the network: prepare() lays down a record,
 * a filled temporary file and a finished request, the test then puts a local file in the way or
 * alters the record, and place() hands all of it to download_ok. What happened is read back from
 * the disk, the record, the stream and the notices the app endpoint received.
 */
#include "download.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "account.h"
#include "config.h"
#include "file_status.h"
#include "file_win.h"
#include "file_win_links.h"
#include "history.h"
#include "local_change.h"
#include "log_line.h"
#include "md5.h"
#include "path_rules.h"
#include "platform/fs_ops.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/trash.h"
#include "support/files_db.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace {

using zvtest::Part;

// lstat looks at the link itself, so a symbolic link whose target is gone still counts as
// existing.
bool exists(const std::string& p) {
  struct stat sb {};
  return lstat(p.c_str(), &sb) == 0;
}

uint64_t mtime_ms(const std::string& p) {
  uint64_t mt = 0;
  int64_t size = 0;
  get_mtime_size(p.c_str(), &mt, &size);
  return mt;
}

// Cuts the time to whole seconds and gives it to both access and modification time, so callers
// pass values without a millisecond part when they compare exactly. The ASSERT ends only this
// helper, not the test that called it.
void set_mtime(const std::string& p, uint64_t ms) {
  utime_times t{static_cast<int64_t>(ms / 1000), static_cast<int64_t>(ms / 1000)};
  ASSERT_EQ(utf8_utime(p.c_str(), &t), 0);
}

TEST(DownloadNames, TemporaryFileBesideTheTarget) {
  // The name is a dot, the target's file name, the version and ".part", in the target's own
  // folder. Being in the same folder keeps the later rename onto the target within one file
  // system, and the version keeps partial bytes of different versions apart.
  EXPECT_EQ(dl_temp_path("/s/docs/a.txt", 1700000000123), "/s/docs/.a.txt.1700000000123.part");
  EXPECT_EQ(dl_temp_path("a.txt", 5), ".a.txt.5.part");
}

// A 206 is appended only if its range starts exactly where the partial file ends: start 100 at
// offset 100 fits, while 0, 150 and -1 are refused. A 200 carries the whole file, so it replaces
// 100 partial bytes; at offset 0 there is nothing to replace and it is simply appended.
TEST(DownloadNames, ResumeCheckTable) {
  const struct {
    int status;
    int64_t range_start;
    uint64_t offset;
    dl_resume expect;
  } cases[] = {
      {206, 100, 100, dl_resume::append},  {206, 0, 100, dl_resume::refuse},  {206, 150, 100, dl_resume::refuse},
      {206, -1, 100, dl_resume::refuse},   {206, 0, 0, dl_resume::append},    {200, -1, 100, dl_resume::replace},
      {200, -1, 0, dl_resume::append},     {200, 0, 100, dl_resume::replace},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dl_resume_check(c.status, c.range_start, c.offset), c.expect)
        << c.status << " " << c.range_start << " " << c.offset;
}

// The request address is kept between files while the settings it comes
// from stay; a new token, session or protocol is taken at the next file.
TEST(DownloadNames, RequestAddressFollowsTheSettings) {
  zvtest::TempHome home;
  std::unique_ptr<Account> a = account_new("p.example", "bob", "pw");
  a->user_id = 7;
  const std::string dir = account_path(a->server, a->login, "");
  ASSERT_EQ(zv::make_dirs(dir), 0);
  for (const char* name : {"st", "bi", "si"}) ASSERT_EQ(set_account_setting(a->server, a->login, name, "x"), 0);
  ASSERT_EQ(set_account_setting(a->server, a->login, "sid", "session-1"), 0);
  ASSERT_EQ(set_account_setting(a->server, a->login, "ts", "token-1"), 0);
  const std::string base = "://p.example/desktop_app/storage.php?action=Download&token_sid=";
  // Both are filled by dl_request_url and reused for all the calls below, so each later check
  // shows that a call also refreshed them.
  std::string session, token;
  // The first round builds the address and the second one asks again with unchanged settings; both
  // must give the same address, session and token.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dl_request_url(1, *a, session, token), "https" + base + "token-1");
    EXPECT_EQ(session, "session-1");
    EXPECT_EQ(token, "token-1");
  }
  ASSERT_EQ(set_account_setting(a->server, a->login, "ts", "token-2"), 0);
  EXPECT_EQ(dl_request_url(1, *a, session, token), "https" + base + "token-2");
  ASSERT_EQ(set_account_setting(a->server, a->login, "sid", "session-2"), 0);
  dl_request_url(1, *a, session, token);
  EXPECT_EQ(session, "session-2");
  // The scheme comes from the account folder's .proto file, not from the settings store, so a
  // change there has to be noticed separately. The token in the address stays token-2.
  ASSERT_EQ(zv::write_file_atomic(dir + "/.proto", "http", 0600), 0);
  EXPECT_EQ(dl_request_url(1, *a, session, token), "http" + base + "token-2");

  // Another process's change of the store: the stored form of a third
  // token, put back by a connection of its own.
  const auto stored_token = [] {
    // Stays empty unless open, prepare and step all succeed, which the caller checks. The bytes
    // are copied before sqlite3_finalize, because the column pointer is valid only while the
    // statement stands on its row.
    std::string data;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open(zv::registry_path().c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT data FROM reg_value WHERE name = 'v_p.example_ts_bob'", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      data.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    // Runs on the failure paths too: finalizing a null statement does nothing, and a handle from a
    // failed open still has to be closed.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return data;
  };
  // token-3 is set only to learn its stored form, then token-2 is put back. The check after that
  // pins the kept address to token-2, so the last expectation can pass only if the other
  // connection's write is noticed.
  ASSERT_EQ(set_account_setting(a->server, a->login, "ts", "token-3"), 0);
  const std::string third = stored_token();
  ASSERT_FALSE(third.empty());
  ASSERT_EQ(set_account_setting(a->server, a->login, "ts", "token-2"), 0);
  EXPECT_EQ(dl_request_url(1, *a, session, token), "http" + base + "token-2");
  sqlite3* other = nullptr;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_open(zv::registry_path().c_str(), &other), SQLITE_OK);
  // Waits up to five seconds for a lock held by another connection instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(sqlite3_prepare_v2(other, "UPDATE reg_value SET data = ? WHERE name = 'v_p.example_ts_bob'", -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, third.data(), static_cast<int>(third.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  // An UPDATE that matches no row also ends with SQLITE_DONE, so the count is what proves that the
  // token's row was really changed.
  EXPECT_EQ(sqlite3_changes(other), 1);
  sqlite3_close(other);
  EXPECT_EQ(dl_request_url(1, *a, session, token), "http" + base + "token-3");
}

TEST(DownloadNames, BackupNames) {
  zvtest::TempHome home;
  auto plain = account_new("p.example:8443", "bob", "pw");
  auto mail = account_new("p.example", "bob@mail.example", "pw");
  const struct {
    Account* account;
    const char* user_info;
    const char* target;
    const char* expect;
  } cases[] = {
      {plain.get(), "", "/s/docs/a.txt", "/s/docs/a_bob@p.example.txt"},
      {plain.get(), "", "/s/docs/archive.tar.gz", "/s/docs/archive.tar_bob@p.example.gz"},
      {plain.get(), "", "/s/v1.2/Makefile", "/s/v1.2/Makefile_bob@p.example.bak"},
      {mail.get(), "", "/s/a.txt", "/s/a_bob@mail.example.txt"},
      {plain.get(), R"({"name":"Ann Lee","id":"1"})", "/s/a.txt", "/s/a (Ann Lee).txt"},
      {plain.get(), R"({"id":"1"})", "/s/a.txt", "/s/a_bob@p.example.txt"},
      // The portal's name is one piece of a file name, never a path.
      {plain.get(), R"({"name":"../../etc/x"})", "/s/a.txt", "/s/a (.._.._etc_x).txt"},
  };
  for (const auto& c : cases) {
    // Written for each row, the empty ones included: several rows share an account, and a name
    // left by an earlier row would otherwise decide the later ones.
    write_account_str(c.account->server, c.account->login, "/.userInfo", c.user_info);
    std::string out;
    EXPECT_EQ(backup_file_name(*c.account, c.target, &out), 0);
    EXPECT_EQ(out, c.expect) << c.user_info;
  }
}

TEST(DownloadNames, FreeBackupNameNeverReusesAnOlderBackup) {
  zvtest::TempHome home;
  const std::string b = home.path("a_bob@p.example.txt");
  // A name nobody uses comes back unchanged. Once it is taken, counting starts at 2 and the number
  // goes before the extension, stepping on to 3 when 2 is taken as well.
  EXPECT_EQ(free_backup_name(b), b);
  ASSERT_TRUE(zvtest::write_file(b, "older backup"));
  EXPECT_EQ(free_backup_name(b), home.path("a_bob@p.example (2).txt"));
  ASSERT_TRUE(zvtest::write_file(home.path("a_bob@p.example (2).txt"), "x"));
  EXPECT_EQ(free_backup_name(b), home.path("a_bob@p.example (3).txt"));
  const std::string bak = home.path("Makefile_bob@p.example.bak");
  ASSERT_TRUE(zvtest::write_file(bak, "x"));
  EXPECT_EQ(free_backup_name(bak), home.path("Makefile_bob@p.example (2).bak"));
}

TEST(DownloadNames, StaleTemporaryFilesOfOtherVersionsGo) {
  zvtest::TempHome home;
  // All the files are laid down first and a single call has to sort them out, so each row also
  // shows that its neighbours did not mislead the name match.
  const struct {
    const char* name;
    bool stays;
  } cases[] = {
      {".a b.txt.1700000000001.part", false},  // an older version's partial file
      {".a b.txt.1800000000000.part", false},
      {".a b.txt.1700000000123.part", true},   // the version being placed
      {".a b.txt..part", true},                // no version
      {".a b.txt.12x.part", true},             // not our name
      {".a b.txt.5.part.txt", true},
      {".a b.txt.5.PART", true},
      {"a b.txt.5.part", true},
      {".a.txt.5.part", true},                 // another target's
      {".a b.txt.5.part/inner.txt", true},     // a folder of that name is left alone
      {"sub/.a b.txt.5.part", true},
      {"a b.txt", true},
  };
  for (const auto& c : cases) ASSERT_TRUE(zvtest::write_file(home.path(c.name), "x")) << c.name;
  // Both 1700000000001 and 1800000000000 go: any version other than the one given is stale, not
  // just the older ones. The match is on the exact name, so a different letter case, a further
  // suffix or letters among the digits keep a file.
  remove_stale_temps(home.path("a b.txt"), 1700000000123);
  for (const auto& c : cases) EXPECT_EQ(exists(home.path(c.name)), c.stays) << c.name;
  remove_stale_temps("a b.txt", 1);  // a target without a folder: nothing to look at
}

// --- placing and the metadata stream, without a portal ----------------------

constexpr uint64_t kVersion = 1700000005000;
// Five seconds before kVersion, so a test can tell which of the two became a file's time. Both are
// whole seconds and survive a file time set without milliseconds.
constexpr uint64_t kOts = 1700000000000;

// Runs download_ok on a reply that has already arrived. A test calls prepare() first, then changes
// the local file, record, status or request as its case needs, and only then place(); each
// prepare() replaces the state of the previous one.
class PlaceTest : public zvtest::FolderDbTest {
 protected:
  // InitGverdb comes before the fixture opens its own connection to the same file: sqlite3_open
  // would create a missing file without tables, and known_version() inserts into zvversions, which
  // nothing here creates.
  void SetUp() override {
    FolderDbTest::SetUp();
    const std::string versions = account_path("p.example", "bob", "/.zvd_versions");
    InitGverdb(*account);
    ASSERT_EQ(sqlite3_open(versions.c_str(), &versions_db), SQLITE_OK);
  }
  void TearDown() override {
    // Closing a null handle is a no-op in SQLite, so this also holds when SetUp stopped before the
    // open.
    sqlite3_close(versions_db);
    CloseGverdb();
    FilesDbTest::TearDown();
  }

  // The remote side for a given content: size and etag, its MD5, are worked out from the text, so
  // a record made here agrees with the bytes prepare() writes. The parameters carry the same id
  // with its bars written as %7C.
  Part remote_part(const std::string& content) const {
    Part p;
    p.version = kVersion;
    p.ots = kOts;
    p.size = content.size();
    p.id = "st27|501|f1";
    p.etag = md5_hex(content);
    p.cmd_params = "id=st27%7C501%7Cf1";
    return p;
  }

  // The record (remote newer than local), the downloaded temporary file and
  // the request record of a finished reply.
  void prepare(const std::string& rel, const std::string& content) {
    // Both sides are equal but for the local version, 1600000000000 against kVersion. That gap is
    // what makes the item pending, and tests look for the old number to see that it still is.
    const Part remote = remote_part(content);
    put(rel, remote, remote.with_version(1600000000000));
    st = dl_status();
    st.rel_path = rel;
    st.local_path = local(rel);
    st.account = account.get();
    st.files_db = env;
    st.id = remote.id;
    st.etag = remote.etag;
    st.cmd_params = remote.cmd_params;
    st.version = remote.version;
    st.size = content.size();
    st.ots = kOts;
    // Needs local_path and version set above, since the name is made of both: /a.txt gives
    // .a.txt.1700000005000.part beside the target.
    st.temp_path = dl_temp_path(st.local_path, st.version);
    ASSERT_TRUE(zvtest::write_file(st.temp_path, content));
    // Opened for appending and reading, so the bytes just written stay. The same handle goes to
    // the request below; it is one open file known in two places, not two.
    st.temp_file = utf8_fopen(st.temp_path.c_str(), "ab+");
    ASSERT_NE(st.temp_file, nullptr);
    request = std::make_unique<http_request>();
    request->account = account.get();
    // Status, type and disposition describe a plain file reply. The test of JSON replies changes
    // the last two after prepare() to turn the same body into an answer of the portal.
    request->http_status = 200;
    request->content_type = "application/octet-stream";
    request->content_disposition = 1;
    request->download_fp = st.temp_file;
  }
  // The return value is 0 even when the file was not placed, for instance on a wrong size. The
  // outcome is in st.status, so a test has to look at both.
  int32_t place() { return download_ok(request.get(), nullptr, 0, &st); }

  // A metadata stream on the target: hash of its content when asked, the
  // given modification time, and the target's size (or another).
  void stream(const std::string& rel, uint64_t mt, bool with_hash, int64_t size_delta = 0) {
    // The size is taken from the file on disk, so the target must exist before this is called. A
    // size_delta of -5 on the 16 bytes of "grown after sync" records 11, as if the file had grown
    // since.
    const uint64_t size = static_cast<uint64_t>(utf8_FileSize(local(rel).c_str()) + size_delta);
    ASSERT_EQ(FS_set_attr(local(rel).c_str(), 0, size, 0, mt, mt, 1600000000000, "st27|501|f1", "old", "test", "",
                          account->login.c_str(), account->host.c_str(), with_hash ? 1 : 0),
              0);
  }
  void known_version(const std::string& rel, uint64_t mt_ms) {
    // The row keeps the time in whole seconds: 1650005000000 is stored as 1650005000. The file's
    // own time has to be set to the same moment for the row to describe it.
    const std::string sql = "INSERT INTO zvversions(id, version, modtime, pathname, etag) VALUES('st27|501|f1', "
                            "1600000000000, " + std::to_string(mt_ms / 1000) + ", '" + local(rel) + "', 'e')";
    ASSERT_EQ(sqlite3_exec(versions_db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Waits for a notice of that name.
  bool notice(const char* name) {
    // Looks through whatever has arrived so far, so a notice from an earlier step would satisfy it
    // too; a test that loops over cases clears app before each one.
    return app.wait_for([name](const std::vector<zvtest::Datagram>& got) {
      for (const auto& d : got)
        if (zvtest::parse_notice(d.data).name == name) return true;
      return false;
    });
  }

  sqlite3* versions_db = nullptr;
  // Handed to download_ok by address. Afterwards status tells how it went, and temp_path still
  // names the temporary file.
  dl_status st;
  std::unique_ptr<http_request> request;
};

// Which existing local files are replaced as they are and which are kept
// under a backup name first.
TEST_F(PlaceTest, ConflictDecisionTable) {
  const std::string fresh = "portal content";
  enum Setup { nothing, hash_stream, time_stream, stale_stream, version_known, grown_stream, edited_stream };
  // Each setup leaves one reason to recognise the local file, or none. "portal CONTENT" has the
  // length of the fresh text but other bytes, so only the stream's hash can explain why it is
  // replaced without a backup.
  const struct {
    const char* name;
    std::string target;  // content of the existing local file
    Setup setup;
    bool backup;
  } cases[] = {
      {"same content", fresh, nothing, false},
      {"stream hash equals the file", "portal CONTENT", hash_stream, false},
      {"stream time equals the file", "a longer local text", time_stream, false},
      {"stream matches neither", "mine", stale_stream, true},
      {"no stream, version known", "mine", version_known, false},
      {"no stream, version unknown", "mine", nothing, true},
      // Edits that kept the time: the stream's size or hash tells.
      {"stream time equals, size differs", "grown after sync", grown_stream, true},
      {"stream time equals, hash differs", "edited, same size", edited_stream, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case gives each one its own target and backup name, so no case finds the backup
    // of another and has to number its own.
    const std::string rel = "/c" + std::to_string(++i) + "/a.txt";
    prepare(rel, fresh);
    ASSERT_TRUE(zvtest::write_file(local(rel), c.target));
    const uint64_t t = 1650000000000 + i * 1000000ull;  // one time per case: the versions rows know times
    set_mtime(local(rel), t);
    // The stream time of 1 cannot equal the file's, which leaves the hash as the only possible
    // match. The stale stream uses the same time without a hash and so matches in nothing.
    if (c.setup == hash_stream) stream(rel, 1, true);
    if (c.setup == time_stream) stream(rel, t, false);
    if (c.setup == stale_stream) stream(rel, 1, false);
    if (c.setup == version_known) known_version(rel, t);
    if (c.setup == grown_stream) stream(rel, t, false, -5);
    if (c.setup == edited_stream) {
      // The stream is taken from a text of the same 17 bytes as the edit that follows. The second
      // write gives the file a new time, so t is set again; time and size then agree and only the
      // hash differs.
      ASSERT_TRUE(zvtest::write_file(local(rel), "placed, same size"));
      stream(rel, t, true);
      ASSERT_TRUE(zvtest::write_file(local(rel), c.target));
      set_mtime(local(rel), t);
    }
    app.clear();

    EXPECT_EQ(place(), 0);
    EXPECT_EQ(st.status, 0);
    EXPECT_EQ(zvtest::read_file_text(local(rel)), fresh);
    EXPECT_FALSE(exists(st.temp_path));
    EXPECT_EQ(get(rel).local().version, kVersion) << "marked synced";
    const std::string backup = local("/c" + std::to_string(i) + "/a_bob@p.example.txt");
    EXPECT_EQ(exists(backup), c.backup);
    if (c.backup) {
      EXPECT_EQ(zvtest::read_file_text(backup), c.target);
      EXPECT_TRUE(notice("disk_conflict"));
      const auto rows = zvtest::local_actions("C");
      EXPECT_NE(std::find(rows.begin(), rows.end(), "C /c" + std::to_string(i) + "/a_bob@p.example.txt"),
                rows.end());
    }
  }
  // Counted over the whole table: four rows expect a backup, so a fifth action would mean that one
  // of the other cases had recorded one as well.
  EXPECT_EQ(zvtest::local_actions("C").size(), 4u);
}

// A program may write the file in the moment after the body took its name
// and before its record is taken. That write keeps its own time, so the
// up-sync still sees a change even when it kept the size.
TEST_F(PlaceTest, AWriteRightAfterTheRenameStaysAChange) {
  const std::string rel = "/w.txt", body = "portal body";
  prepare(rel, body);
  EXPECT_EQ(place(), 0);
  EXPECT_EQ(mtime_ms(local(rel)), kOts) << "the placed file has the portal's time";

  // The same steps, with a write between the rename and the refresh.
  const std::string rel2 = "/w2.txt";
  prepare(rel2, body);
  // These steps have to stay in this order. Hash and times are taken care of while the body still
  // has its temporary name, so the file appears under its real name already carrying the portal's
  // time, and any later time can only come from a later write.
  ASSERT_EQ(md5_file(st.temp_path, st.known_md5), 0);
  st.placed_ms = now_ms();
  st.times_placed = dl_set_times(st.temp_path, st.ots, st.version) == 0;
  ASSERT_TRUE(st.times_placed);
  fclose(st.temp_file);
  st.temp_file = nullptr;
  ASSERT_EQ(rename(st.temp_path.c_str(), local(rel2).c_str()), 0);
  const std::string edit = "users edit!";
  // Both texts are 11 bytes, so the size cannot give the edit away and only its time or its
  // content can.
  ASSERT_EQ(edit.size(), body.size());
  ASSERT_TRUE(zvtest::write_file(local(rel2), edit));
  dl_mark_and_refresh(st);

  // dl_mark_and_refresh must leave the time alone here. Setting kOts again would make the edit
  // look like the placed file, with the same size and the same time.
  EXPECT_NE(mtime_ms(local(rel2)), kOts) << "the write's time was replaced";
  std::string why;
  EXPECT_FALSE(local_file_unchanged(*account, env, rel2, local(rel2), get(rel2).local(), &why)) << why;
}

// The local text has no stream and no known version, so it needs a backup while the first backup
// name is already in use. The older backup must neither be overwritten nor moved to the trash to
// make room.
TEST_F(PlaceTest, BackupTakesAFreeNameAndKeepsTheOlderOne) {
  prepare("/a.txt", "new");
  ASSERT_TRUE(zvtest::write_file(local("/a.txt"), "second edit"));
  ASSERT_TRUE(zvtest::write_file(local("/a_bob@p.example.txt"), "first backup"));
  EXPECT_EQ(place(), 0);
  EXPECT_EQ(zvtest::read_file_text(local("/a.txt")), "new");
  EXPECT_EQ(zvtest::read_file_text(local("/a_bob@p.example.txt")), "first backup");
  EXPECT_EQ(zvtest::read_file_text(local("/a_bob@p.example (2).txt")), "second edit");
  EXPECT_TRUE(zv::home_trash_dir().empty() || !exists(zv::home_trash_dir() + "/files/a_bob@p.example.txt"));
}

// Unsynced content whose backup cannot be made is not replaced; the
// finished download waits for the next try.
TEST_F(PlaceTest, NoBackupNoReplace) {
  // A user name that makes the backup name longer than a name may be.
  write_account_str("p.example", "bob", "/.userInfo", "{\"name\":\"" + std::string(250, 'u') + "\"}");
  // The backup would be called "n (", 250 letters and ").txt", 258 bytes in all, while a Linux
  // file name ends at 255.
  const std::string rel = "/n.txt";
  prepare(rel, "new");
  ASSERT_TRUE(zvtest::write_file(local(rel), "unsynced"));
  EXPECT_EQ(place(), 0);
  EXPECT_NE(st.status, 0);
  EXPECT_EQ(zvtest::read_file_text(local(rel)), "unsynced");
  // The finished body stays under its temporary name and the local version stays old, so the item
  // remains due and a later try has the bytes at hand.
  EXPECT_EQ(zvtest::read_file_text(st.temp_path), "new");
  EXPECT_EQ(get(rel).local().version, 1600000000000u) << "still pending";
}

TEST_F(PlaceTest, FailedRenameLeavesTheItemPending) {
  account->mode = 1;  // the drive replaces without the conflict step
  prepare("/d.txt", "new");
  // Writing inner makes d.txt a folder. rename() cannot put a file over a folder, so the last step
  // fails after everything before it has worked.
  ASSERT_TRUE(zvtest::write_file(local("/d.txt/inner"), "a folder stands there"));
  EXPECT_EQ(place(), 0);
  EXPECT_NE(st.status, 0);
  EXPECT_EQ(get("/d.txt").local().version, 1600000000000u);
  EXPECT_EQ(zvtest::read_file_text(local("/d.txt/inner")), "a folder stands there");
  EXPECT_TRUE(exists(st.temp_path));
}

TEST_F(PlaceTest, WrongSizeIsNotPlaced) {
  prepare("/s.txt", "0123456789");
  // The body has 10 bytes and the status now asks for 20. Other than after a failed rename, the
  // temporary file is removed too, since bytes that do not add up are no use to a later resume.
  st.size = 20;  // the record names a longer file
  EXPECT_EQ(place(), 0);
  EXPECT_EQ(st.status, 22);
  EXPECT_FALSE(exists(local("/s.txt")));
  EXPECT_FALSE(exists(st.temp_path));
  EXPECT_EQ(get("/s.txt").local().version, 1600000000000u);
}

TEST_F(PlaceTest, VersionChangedDuringDownloadIsNotMarked) {
  prepare("/v.txt", "content");
  // Put after prepare(), this stands for a newer version recorded while the body was on its way.
  // The body is still placed and its stream names kVersion, but the record's local version stays
  // at 1000000, so the newer version is still due.
  put("/v.txt", remote_part("content").with_version(kVersion + 1), remote_part("content").with_version(1000000));
  EXPECT_EQ(place(), 0);
  EXPECT_EQ(zvtest::read_file_text(local("/v.txt")), "content");
  EXPECT_EQ(get("/v.txt").local().version, 1000000u);
  uint64_t version = 0, mt = 0;
  std::string md5;
  ASSERT_EQ(FS_get_version_mt_hash(local("/v.txt").c_str(), "bob@p.example", &version, &mt, &md5), 0);
  EXPECT_EQ(version, kVersion);
  EXPECT_EQ(mtime_ms(local("/v.txt")), kOts);
}

TEST_F(PlaceTest, JsonRepliesInPlaceOfTheFile) {
  // Only a reply without a disposition is read as an answer. A not_found counts only with its
  // message; other text that is no status gives "ERR". With a disposition the same JSON is the
  // file's own content and is placed like any other.
  const struct {
    const char* body;
    bool disposition;
    const char* marker;  // nullptr: not marked
  } cases[] = {
      {R"({"status":"not_found","message":"File not found"})", false, "NF"},
      {R"({"status":"not_found","file":"x"})", false, nullptr},
      {R"({"status":"access_denied","message":"Access denied"})", false, "AD"},
      {R"({"status":"error","message":"Emulated"})", false, "NF"},
      {R"(not a status at all)", false, "ERR"},
      {R"({"status":"not_found"})", true, ""},  // a file that holds JSON
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string rel = "/j" + std::to_string(++i) + ".json";
    prepare(rel, c.body);
    request->content_type = "application/json";
    request->content_disposition = c.disposition ? 1 : 0;
    EXPECT_EQ(place(), 0);
    EXPECT_FALSE(exists(st.temp_path));
    if (c.disposition) {
      EXPECT_EQ(st.status, 0);
      EXPECT_EQ(zvtest::read_file_text(local(rel)), c.body);
      // The file was placed, so the checks on markers below do not apply to this row.
      continue;
    }
    EXPECT_EQ(st.status, 22);
    EXPECT_FALSE(exists(local(rel)));
    const zvtest::Row row = get(rel);
    if (c.marker) {
      EXPECT_EQ(fi_permissions(row.local()), c.marker);
      // A marked item takes the portal's version, so it is no longer behind. One that is not
      // marked keeps 1600000000000 and stays pending.
      EXPECT_EQ(row.local().version, kVersion);
    } else {
      EXPECT_EQ(row.local().version, 1600000000000u);
    }
  }
}

TEST_F(PlaceTest, DeletedOnThePortalMeanwhile) {
  prepare("/x.txt", "content");
  // The remote side is deleted after the body arrived. The body must then be dropped instead of
  // bringing the file back, and the app is told of a deletion.
  put("/x.txt", remote_part("content").as_deleted(kVersion + 1), remote_part("content").with_version(1000000));
  EXPECT_EQ(place(), 0);
  EXPECT_FALSE(exists(st.temp_path));
  EXPECT_FALSE(exists(local("/x.txt")));
  EXPECT_TRUE(app.wait_for([](const std::vector<zvtest::Datagram>& got) {
    for (const auto& d : got) {
      const zvtest::Notice n = zvtest::parse_notice(d.data);
      // rfind from position 0 tests the beginning only, so whatever follows the path in the
      // payload is left open.
      if (n.name == "disk_file_delete" && n.payload.rfind("X 0 \"/x.txt\"", 0) == 0) return true;
    }
    return false;
  }));
}

// --- the metadata stream ---------------------------------------------------------

TEST_F(PlaceTest, StreamMatchRules) {
  const std::string dir = local("/folder");
  ASSERT_EQ(zv::make_dirs(dir), 0);
  ASSERT_EQ(FS_set_attr(dir.c_str(), 1, 0, 0, kOts, kOts, kVersion, "st27|501|d2", "", "test", "", "bob",
                        "p.example", 0),
            0);
  file_info R{};
  R.version = kVersion;
  R.original_ts = kOts;
  R.is_dir = 1;
  EXPECT_TRUE(xattr_match(*account, dir.c_str(), R, "st27|501|d2", nullptr)) << "no time or size test of a folder";
  EXPECT_FALSE(xattr_match(*account, dir.c_str(), R, "st27|501|d9", nullptr)) << "another id";

  const std::string file = local("/f.txt");
  ASSERT_TRUE(zvtest::write_file(file, "12345"));
  // The stream's version and time differ from the record below on purpose. A match can then come
  // only from id, etag and size together, and the checks that follow change one of these at a
  // time.
  ASSERT_EQ(FS_set_attr(file.c_str(), 0, 5, 0, 1, 1, 1600000000000, "st27|501|f1", "E1", "test", "", "bob",
                        "p.example", 0),
            0);
  file_info F{};
  F.version = kVersion;
  F.original_ts = kOts;
  F.size = 5;
  EXPECT_TRUE(xattr_match(*account, file.c_str(), F, "st27|501|f1", "E1")) << "etag and size agree";
  EXPECT_FALSE(xattr_match(*account, file.c_str(), F, "st27|501|f1", "E2"));
  EXPECT_FALSE(xattr_match(*account, file.c_str(), F, "st27|501|f1", nullptr));
  F.size = 6;
  EXPECT_FALSE(xattr_match(*account, file.c_str(), F, "st27|501|f1", "E1"));
  F.size = 5;
  account->mode = 1;
  EXPECT_FALSE(xattr_match(*account, file.c_str(), F, "st27|501|f1", "E1")) << "never in drive mode";
  auto other = account_new("p.example", "ann", "pw");
  EXPECT_FALSE(xattr_match(*other, file.c_str(), F, "st27|501|f1", "E1")) << "another account's stream";
}

TEST_F(PlaceTest, RefreshFromTheRecord) {
  Part remote = remote_part("abc").with_perms("R").with_ots(0);
  put("/r.txt", remote, remote);
  ASSERT_TRUE(zvtest::write_file(local("/r.txt"), "abc"));
  EXPECT_EQ(db_to_xattr(*account, env, "/r.txt", local("/r.txt")), 0);
  // The division cuts the version to whole seconds. kVersion has none to lose, so the expected
  // time is 1700000005000, five seconds off the kOts the other records use.
  EXPECT_EQ(mtime_ms(local("/r.txt")), kVersion / 1000 * 1000) << "without a time the version stands in";
  EXPECT_TRUE(utf8_is_readonly(local("/r.txt").c_str()));
  uint64_t version = 0, mt = 0;
  std::string md5;
  ASSERT_EQ(FS_get_version_mt_hash(local("/r.txt").c_str(), "bob@p.example", &version, &mt, &md5), 0);
  EXPECT_EQ(version, kVersion);
  EXPECT_EQ(md5, md5_hex("abc"));

  // Drive mode: times and the read-only attribute, no stream.
  account->mode = 1;
  put("/d.txt", remote_part("abc").with_perms("R"), remote_part("abc"));
  ASSERT_TRUE(zvtest::write_file(local("/d.txt"), "abc"));
  EXPECT_EQ(db_to_xattr(*account, env, "/d.txt", local("/d.txt")), 0);
  EXPECT_EQ(mtime_ms(local("/d.txt")), kOts);
  EXPECT_TRUE(utf8_is_readonly(local("/d.txt").c_str()));
  EXPECT_FALSE(FS_get_attr_binn(local("/d.txt").c_str()).has_value());
  // Back to the normal mode, because the checks below read streams, and drive mode writes none.
  account->mode = 0;

  // A current stream: nothing changes.
  put("/c.txt", remote_part("abc").with_perms("R"), remote_part("abc"));
  ASSERT_TRUE(zvtest::write_file(local("/c.txt"), "abc"));
  set_mtime(local("/c.txt"), kOts);
  ASSERT_EQ(FS_set_attr(local("/c.txt").c_str(), 0, 3, 0, kOts, kOts, kVersion, "st27|501|f1", "", "test", "",
                        "bob", "p.example", 0),
            0);
  EXPECT_EQ(db_to_xattr(*account, env, "/c.txt", local("/c.txt")), 0);
  // The remote side says "R", so a refresh would have made the file read-only. That it is still
  // writable shows the call stopped at the matching stream.
  EXPECT_FALSE(utf8_is_readonly(local("/c.txt").c_str()));

  // The pull stored a newer version after the caller placed its own: the
  // stream names the placed one, so the newer one is still to come.
  const Part placed = remote_part("abc");
  put("/p.txt", placed, placed);
  // A copy of the row from before the newer version is stored. Its remote side is passed on below,
  // so the stream is written from what was placed and not from what the record says by then.
  const zvtest::Row read = get("/p.txt");
  put("/p.txt", remote_part("newer").with_version(kVersion + 1000), placed);
  ASSERT_TRUE(zvtest::write_file(local("/p.txt"), "abc"));
  EXPECT_EQ(db_to_xattr(*account, env, "/p.txt", local("/p.txt"), &read.remote(), &read.remote_s), 0);
  // Reset because it still holds kVersion from the check further up, which would let the
  // comparison below pass even if nothing was read.
  version = 0;
  ASSERT_EQ(FS_get_version_mt_hash(local("/p.txt").c_str(), "bob@p.example", &version, &mt, &md5), 0);
  EXPECT_EQ(version, kVersion);
  EXPECT_TRUE(xattr_match(*account, local("/p.txt").c_str(), read.remote(), "st27|501|f1", nullptr));
  EXPECT_FALSE(xattr_match(*account, local("/p.txt").c_str(), get("/p.txt").remote(), "st27|501|f1", nullptr));

  // No record at all gives 2; a record that lacks its local side gives 3.
  EXPECT_EQ(db_to_xattr(*account, env, "/none.txt", local("/none.txt")), 2);
  put("/half.txt", remote_part("abc"), std::nullopt);
  EXPECT_EQ(db_to_xattr(*account, env, "/half.txt", local("/half.txt")), 3);
}

// --- skip rules and folders (no request is made) -------------------------------

TEST_F(PlaceTest, SkipRulesWithoutARequest) {
  // Without download parameters the record is settled with "R".
  Part bare = remote_part("abc");
  bare.cmd_params.clear();
  put("/bare.txt", bare, bare.with_version(1000000));
  EXPECT_EQ(download_file(*account, env, "/bare.txt", local("/bare.txt").c_str(), nullptr, 0), 2);
  EXPECT_EQ(fi_permissions(get("/bare.txt").local()), "R");

  // A portal path that would leave the folder is refused and settled.
  put("/a/../../escape.txt", remote_part("abc"), remote_part("abc").with_version(1000000));
  // The first ".." cancels /a and the second climbs above the synced folder. Besides the target,
  // the temporary file is checked, since its name is built from the same path and would land
  // outside as well.
  EXPECT_EQ(download_file(*account, env, "/a/../../escape.txt", local("/a/../../escape.txt").c_str(), nullptr, 0),
            22);
  EXPECT_FALSE(exists(home.path("escape.txt")));
  EXPECT_FALSE(exists(home.path(".escape.txt." + std::to_string(kVersion) + ".part")));

  // A local file with the record's time and size whose stream names the
  // record's etag is taken as it is.
  put("/same.txt", remote_part("abc"), remote_part("abc").with_version(1000000));
  ASSERT_TRUE(zvtest::write_file(local("/same.txt"), "abc"));
  ASSERT_EQ(FS_set_attr(local("/same.txt").c_str(), 0, 3, 0, kOts, kOts, 1000000, "st27|501|f1",
                        remote_part("abc").etag.c_str(), "test", "", "bob", "p.example", 0),
            0);
  // Comes last because writing the file gives it the current time. The stream's version is the old
  // 1000000, so it is the etag that vouches for the content.
  set_mtime(local("/same.txt"), kOts);
  // There is no portal to answer, so a result of 0 means that the file was accepted without a
  // fetch.
  EXPECT_EQ(download_file(*account, env, "/same.txt", local("/same.txt").c_str(), nullptr, 0), 0);
  EXPECT_EQ(get("/same.txt").local().version, kVersion);
  EXPECT_EQ(zvtest::read_file_text(local("/same.txt")), "abc");

  // Time and size alone tell nothing (an edit in the same second): the
  // file is fetched and compared, never taken as it is. Without a portal
  // the fetch fails, and the file stays as it is, unmarked.
  put("/same2.txt", remote_part("abc"), remote_part("abc").with_version(1000000));
  ASSERT_TRUE(zvtest::write_file(local("/same2.txt"), "xyz"));
  set_mtime(local("/same2.txt"), kOts);
  EXPECT_NE(download_file(*account, env, "/same2.txt", local("/same2.txt").c_str(), nullptr, 0), 0);
  EXPECT_EQ(get("/same2.txt").local().version, 1000000u);
  EXPECT_EQ(zvtest::read_file_text(local("/same2.txt")), "xyz");
}

TEST_F(PlaceTest, RemoteFoldersAndLinks) {
  Part folder = remote_part("");
  folder.dir = true;
  folder.id = "st27|501|d5";
  put("/docs/sub", folder, folder.with_version(1000000));
  EXPECT_EQ(download_file(*account, env, "/docs/sub", local("/docs/sub").c_str(), nullptr, 0), 0);
  EXPECT_TRUE(utf8_IsDirectory(local("/docs/sub").c_str()));
  EXPECT_EQ(get("/docs/sub").local().version, kVersion);
  EXPECT_TRUE(notice("disk_dir_create"));

  // A file stands where the folder belongs: kept, the record settled "R".
  put("/taken", folder.with_id("st27|501|d6"), folder.with_id("st27|501|d6").with_version(1000000));
  ASSERT_TRUE(zvtest::write_file(local("/taken"), "a file"));
  EXPECT_EQ(download_file(*account, env, "/taken", local("/taken").c_str(), nullptr, 0), 183);
  EXPECT_EQ(zvtest::read_file_text(local("/taken")), "a file");
  EXPECT_EQ(fi_permissions(get("/taken").local()), "R");

  // A link to a folder whose record exists but whose folder does not: the
  // folder is made, then linked.
  put("/target", folder.with_id("st27|501|d9"), folder.with_id("st27|501|d9"));
  // The link record below carries "27", "501" and "9", the parts of this id, and this entry leads
  // from the id to /target. The folder's own record has a different id, ending in d9.
  ASSERT_EQ(db_put2(env, DB_IDS, "st27|501|s9", "/target", "", 0, 0, "test"), 0);
  // The bytes are copied into a string within this statement, because the object FI_Create returns
  // is gone at its end.
  const std::string link = binn_bytes(FI_Create(kVersion, kOts, 0, 1, 1, 0, 0, 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                nullptr, "st27|501|d7", "", nullptr, nullptr, nullptr, nullptr, "27",
                                                "501", "9", nullptr, nullptr, "id=st27%7C501%7Cd7", 0)
                                          .get());
  const std::string old_local = folder.with_version(1000000).bytes(true);
  ASSERT_EQ(db_put2(env, DB_FILES, "/link", FI_MakeState(&link, &old_local), "st27|501|d7", 1, 1, "test"), 0);
  EXPECT_EQ(download_file(*account, env, "/link", local("/link").c_str(), nullptr, 0), 0);
  EXPECT_TRUE(utf8_IsDirectory(local("/target").c_str()));
  int kind = 0, err = 0;
  // The link on disk holds the full local path of the target folder, not the portal path.
  EXPECT_EQ(utf8_readlink(local("/link").c_str(), &kind, &err), local("/target"));
}

TEST_F(PlaceTest, LocalFolderRemovalChecksForUnsyncedContent) {
  // Content the engine placed: its stream proves it.
  put("/gone/a.txt", remote_part("abc"), remote_part("abc"));
  ASSERT_TRUE(zvtest::write_file(local("/gone/a.txt"), "abc"));
  // Writes the stream that later shows a.txt to be unchanged since it was synced. Without it the
  // file would count as unsynced and hold the folder back, as mine.txt does below.
  ASSERT_EQ(db_to_xattr(*account, env, "/gone/a.txt", local("/gone/a.txt")), 0);
  // A leftover partial download is no user content, so it must not keep the folder from going.
  ASSERT_TRUE(zvtest::write_file(local("/gone/.b.txt.5.part"), "partial"));
  EXPECT_EQ(delete_local_directory(*account, "/gone"), 0);
  EXPECT_FALSE(exists(local("/gone")));
  // The folder is moved to the trash with its content rather than erased.
  EXPECT_TRUE(exists(zv::home_trash_dir() + "/files/gone/a.txt"));

  // A file nobody synced keeps the folder, and the failure is reported.
  ASSERT_TRUE(zvtest::write_file(local("/kept/deep/mine.txt"), "mine"));
  EXPECT_EQ(delete_local_directory(*account, "/kept"), 145);
  EXPECT_EQ(zvtest::read_file_text(local("/kept/deep/mine.txt")), "mine");
  EXPECT_TRUE(notice("disk_dir_delete_error"));

  // Both calls name the synced folder itself, "/kept/.." by climbing back up to it, and both are
  // turned down with 87 before anything is touched.
  EXPECT_EQ(delete_local_directory(*account, "/"), 87);
  EXPECT_EQ(delete_local_directory(*account, "/kept/.."), 87);
  EXPECT_TRUE(exists(local("/kept")));
}

}  // namespace
