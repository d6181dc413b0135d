/*
 * Builds file records from plain test values, stores them in a real database and reads them back
 * decoded. A Part becomes a binary blob, one or two blobs become a row's state, and get undoes
 * this into a Row. The fixture opens the files database and both event queues for each test. The
 * queues, the wait scale, the stop flag and the drive hooks are reached without a fixture object,
 * so they are shared by the process and must be reset before the next test.
 */
#include "support/files_db.h"

#include <algorithm>

#include "config.h"
#include "fs_event2_db.h"
#include "history.h"
#include "notify.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "srv_event_db.h"
#include "vfs_sync.h"

namespace zvtest {

std::string Part::bytes(bool local) const {
  binn_handle h =
      FI_Create(version, ots, size, dir, link, shared, deleted, renamed, perms.c_str(), 0, modified_by, 0, deleted_ts, 0,
                renamed_ts, 0, locked_ts, can_unlock ? 1 : 0, revision, nullptr, id.c_str(), etag.c_str(),
                renamed_to.c_str(), nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr, cmd_params.c_str(), local ? 1 : 0);
  return binn_bytes(h.get());
}

namespace {

// The callback holds a reference to out, so the vector must outlive the walk. A null src takes
// events from any source; "x" keeps only those whose source equals "x".
std::function<int(uint64_t, const fs_event&, const char*)> collect(std::vector<std::string>& out, const char* src) {
  return [&out, src](uint64_t, const fs_event& ev, const char*) {
    if (src == nullptr || std::string(ev.src) == src) out.push_back(std::string(ev.src) + " " + ev.pathname);
    return 0;
  };
}

}  // namespace

std::vector<std::string> local_actions(const char* src) {
  std::vector<std::string> out;
  for_each_event(collect(out, src), ev_filter::all, 0, nullptr, nullptr);
  return out;
}

std::vector<std::string> server_events() {
  std::vector<std::string> out;
  srv_event_db::for_each_event(collect(out, nullptr), ev_filter::all, 0, nullptr, nullptr);
  return out;
}

std::string captured_stdout(const std::function<void()>& action) {
  // googletest allows one capture of a stream at a time, so the action must not capture standard
  // output itself.
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

DriveMode::DriveMode(Account& account, const TempHome& home) : cache(home.path("cache")) {
  EXPECT_TRUE(app.ok());
  app.become_desktop_app();
  account.mode = 1;
  // The constructing thread is recorded as the pull thread, so create the object on the thread
  // that will run the pull code under test.
  account.pull_thread = current_thread_id();
  vfs_set_cache_dir(cache);
  // The portal's renames and deletes reach the cache as the drive's own
  // start makes them.
  vfs_drive_hooks hooks;
  hooks.rename_in_cache = vfs_cache_rename;
  hooks.delete_in_cache = vfs_cache_delete;
  vfs_set_drive(hooks);
}

DriveMode::~DriveMode() {
  vfs_clear_drive();
  vfs_set_cache_dir("");
  vfs_copies_forget();
}

std::vector<Notice> DriveMode::notices() {
  // A marker sent last shows that nothing else is still on its way.
  Notify("p.example", "marker", "end");
  EXPECT_TRUE(app.wait_text("[p.example] marker end"));
  std::vector<Notice> out;
  for (const auto& text : app.texts()) {
    Notice n = parse_notice(text);
    // Stops before the marker is stored: after a rename and a delete notice the result holds those
    // two alone.
    if (n.name == "marker") break;
    out.push_back(n);
  }
  // Without clearing, the next call would find this marker at once and return the old notices
  // again.
  app.clear();
  return out;
}

void FilesDbTest::SetUp() {
  zv::set_wait_scale(0.001);
  const std::string file = account_path("p.example", "bob", "/files.mdb");
  // Cuts the path at its last slash, because the folder has to exist before the database file can
  // be created in it.
  ASSERT_EQ(zv::make_dirs(file.substr(0, file.rfind('/'))), 0);
  env = db_open(file, account.get(), "test");
  ASSERT_NE(env, nullptr);
  ASSERT_EQ(open_ev_db1(*account), 0);
  ASSERT_EQ(srv_event_db::open_ev_db(*account), 0);
}

void FilesDbTest::TearDown() {
  // Closes in the reverse order of SetUp: server queue, local queue, then the database
  // environment. env must not be used after that.
  srv_event_db::close_ev_db();
  close_ev_db();
  // Opened on first use by the proof of local bytes: the next test's home
  // has its own.
  CloseGverdb();
  db_env_close();
  zv::set_wait_scale(1.0);
  zv::reset_stop_for_tests();
}

// At least one part must be given. r and l hold the encoded bytes because FI_MakeState takes
// pointers to them.
void FilesDbTest::put(const std::string& path, const std::optional<Part>& remote, const std::optional<Part>& local) {
  const std::optional<std::string> r = remote ? std::optional(remote->bytes(false)) : std::nullopt;
  const std::optional<std::string> l = local ? std::optional(local->bytes(true)) : std::nullopt;
  const std::string state = FI_MakeState(r ? &*r : nullptr, l ? &*l : nullptr);
  // With both parts present the remote one supplies the id and the folder flag; a row with only a
  // local part uses the local values.
  const Part& p = remote ? *remote : *local;
  ASSERT_EQ(db_put2(env, DB_FILES, path, state, p.id.c_str(), p.dir, 0, "test"), 0);
  // An item without an id gets a files row but no link, so names() cannot find it.
  if (!p.id.empty()) {
    ASSERT_EQ(db_put2(env, DB_IDS, p.id, path, "", 0, 0, "test"), 0);
  }
}

Row FilesDbTest::get(const std::string& path) {
  Row row;
  int err = 0;
  row.found = FI_Read(env, path, &row.parts, &err).has_value();
  // A missing row is no error: found is false and err must still be 0. Check found and the part
  // before calling remote() or local(), which dereference it.
  EXPECT_EQ(err, 0);
  if (row.parts.remote_blob) FI_GetStrings(*row.parts.remote_blob, &row.remote_s);
  if (row.parts.local_blob) FI_GetStrings(*row.parts.local_blob, &row.local_s);
  return row;
}

std::vector<std::string> FilesDbTest::names(const std::string& id) {
  std::vector<std::string> out;
  for_each_name_of_id(env, id.c_str(), [&](db_env*, int, uint64_t, std::string_view, std::string_view path) {
    // Copies the view into a string of its own, as the callback's view need not outlive the call.
    out.emplace_back(path);
    return 0;
  });
  std::sort(out.begin(), out.end());
  return out;
}

void FilesDbTest::set_record_ts(const std::string& path, bool local, uint64_t ts) {
  item_parts parts;
  ASSERT_TRUE(FI_Read(env, path, &parts, nullptr));
  ASSERT_TRUE(parts.remote_blob && parts.local_blob);
  // A reference into parts: storing the new time changes that blob in place, and the state is then
  // rebuilt from both blobs, leaving the other part as it was.
  std::string& blob = local ? *parts.local_blob : *parts.remote_blob;
  std::optional<file_info> fi = FI_Fetch(blob);
  ASSERT_TRUE(fi);
  fi->record_ts = ts;
  ASSERT_TRUE(FI_Store(blob, *fi));
  const std::string state = FI_MakeState(&*parts.remote_blob, &*parts.local_blob);
  item_strings s;
  FI_GetStrings(*parts.remote_blob, &s);
  ASSERT_EQ(db_put2(env, DB_FILES, path, state, s.id.c_str(), fi->is_dir, 0, "test"), 0);
}

void FilesDbTest::refuse_writes(const std::string& path) {
  // The path is a test's own literal; bound values cannot reach a trigger.
  const std::string sql = "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.pathname = '" + path +
                          "' BEGIN SELECT RAISE(ABORT, 'refused'); END";
  // The trigger has a fixed name, so only one path can be refused at a time; a second call before
  // allow_writes fails because the trigger exists.
  ASSERT_EQ(sqlite3_exec(env->connection, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
}

void FilesDbTest::allow_writes() {
  ASSERT_EQ(sqlite3_exec(env->connection, "DROP TRIGGER IF EXISTS refuse", nullptr, nullptr, nullptr), SQLITE_OK);
}

std::vector<std::string> FilesDbTest::paths() {
  std::vector<std::string> out;
  // The paths come in the order of the walk, not sorted here as in names().
  db_for_each(
      env, DB_FILES, std::nullopt, 0,
      [&](db_env*, int, uint64_t, std::string_view path, std::string_view) {
        out.emplace_back(path);
        return 0;
      },
      nullptr);
  return out;
}

void FolderDbTest::SetUp() {
  FilesDbTest::SetUp();
  // No slash at the end, so local() needs a leading one: local("/a.txt") is "a.txt" inside the
  // sync folder.
  account->sync_dir = home.path("sync");
  account->user_id = 1;
  ASSERT_TRUE(app.ok());
  app.become_desktop_app();
}

}  // namespace zvtest
