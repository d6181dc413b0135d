/*
 * Finds which version of a drive object belongs to a file's modification time, and appends
 * finished transfers to a text log. The two halves are independent: lookups go through one shared
 * SQLite connection, opened on demand by GetVersionByModTime, while the log keeps its own
 * descriptor behind a mutex. A lookup binds a key and a time, lets the row callback fill a
 * ver_result with the newest match, and tries a second query when the first finds nothing.
 */
#include "history.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account.h"
#include "config.h"
#include "db3.h"
#include "file_win.h"
#include "log_line.h"
#include "platform/fs_ops.h"

namespace {

db3_shared g_ver;

struct ver_result {
  uint64_t version = 0;
  std::string id;
  std::string etag;
};

// Run at each open with their results ignored: the ALTER fails once the column exists, which is
// the normal case. It must stay ahead of idx_etag, which cannot be built on a table without etag.
const char* const kVersionsSetup[] = {
    "ALTER TABLE zvversions ADD COLUMN etag TEXT default ''",
    "CREATE INDEX IF NOT EXISTS idx_etag ON zvversions(etag)",
    "CREATE INDEX IF NOT EXISTS idx_id ON zvversions(id)",
    "CREATE INDEX IF NOT EXISTS idx_version ON zvversions(version)",
    "CREATE INDEX IF NOT EXISTS idx_modtime ON zvversions(modtime)",
    "CREATE INDEX IF NOT EXISTS idx_pathname ON zvversions(pathname)",
    "PRAGMA wal_checkpoint",
};

// Opens the versions database with its schema; null on failure.
sqlite3* open_versions(const Account& account) {
  sqlite3* db = nullptr;
  if (db3_open(account_path(account.server, account.login, "/.zvd_versions"), &db) != SQLITE_OK) return nullptr;
  std::string msg;
  if (sqlite3_exec_retry(db,
                         "CREATE TABLE IF NOT EXISTS zvversions (id TEXT NOT NULL, version INTEGER NOT NULL, modtime "
                         "INTEGER NOT NULL, size INTEGER, hash TEXT, pathname TEXT, isdir INTEGER, uid INTEGER, "
                         "extra TEXT, descr TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, CONSTRAINT entry "
                         "PRIMARY KEY(id,version))",
                         nullptr, nullptr, &msg) != SQLITE_OK) {
    log_plain("SQL error: %s\n", msg.c_str());
    sqlite3_close_retry(db);
    return nullptr;
  }
  sqlite3_exec_retry(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  db3_busy_timeout(db, DB3_BUSY_TIMEOUT_MS);
  for (const char* sql : kVersionsSetup) sqlite3_exec_retry(db, sql, nullptr, nullptr, nullptr);
  return db;
}

}  // namespace

void InitGverdb(const Account& account) {
  db3_shared_init(g_ver, [&] { return open_versions(account); });
}

void CloseGverdb() { db3_shared_close(g_ver); }

int DbExecCallback_ver_id(void* arg, int argc, char** argv, char** /*names*/) {
  if (argc < 2) {
    LOG_ERROR("argc<2");
    return 1;
  }
  if (argv[0] == nullptr) {
    LOG_ERROR("argv[0]=0");
    return 1;
  }
  if (argv[1] == nullptr) {
    LOG_ERROR("argv[1]=0");
    return 1;
  }
  if (argc < 3 || argv[2] == nullptr) {
    LOG_ERROR("argv[2]=0");
    return 1;
  }
  auto* res = static_cast<ver_result*>(arg);
  if (res->version >= 1) return 0;  // the first row is the newest version
  res->version = std::strtoull(argv[0], nullptr, 10);
  res->id = argv[1];
  res->etag = argv[2];
  return 0;
}

uint64_t GetVersionByModTime(const Account& account, const char* full_path, const char* id, uint64_t modtime,
                             std::string* id_out, std::string* etag_out) {
  // Opening needs the exclusive lock, so it comes before the shared one is taken. A failed open
  // shows as a null connection below.
  InitGverdb(account);
  db3_shared_use lk(g_ver);
  if (g_ver.db == nullptr) return 0;
  ver_result res;
  // An id of five characters or fewer is treated as absent and the path becomes the key; with
  // neither there is nothing to look up.
  const bool by_id = id != nullptr && std::string_view(id).size() > 5;
  const char* key = by_id ? id : full_path;
  if (key == nullptr) return 0;
  const char* by_time = by_id
                            ? "SELECT version, id, etag FROM zvversions WHERE id = ? AND (modtime = ? OR modtime = ?) "
                              "ORDER BY version DESC"
                            : "SELECT version, id, etag FROM zvversions WHERE pathname = ? AND (modtime = ? OR "
                              "modtime = ?) ORDER BY version DESC";
  const char* by_version = by_id ? "SELECT version, id, etag FROM zvversions WHERE id = ? AND version = ? ORDER BY "
                                   "version DESC"
                                 : "SELECT version, id, etag FROM zvversions WHERE pathname = ? AND version = ? ORDER "
                                   "BY version DESC";
  std::string msg;
  int rc = db3_run_retry(
      g_ver.db, by_time,
      [&](db3_stmt& st) {
        st.bind_text(1, key);
        st.bind_u64(2, modtime);
        return st.bind_u64(3, modtime - 1);
      },
      DbExecCallback_ver_id, &res, &msg);
  // The second query runs only after a successful but empty first one. With modtime 1700000000 the
  // first accepts 1700000000 and 1699999999, and this one looks for version 1700000000000.
  if (rc == SQLITE_OK && res.version == 0) {
    rc = db3_run_retry(
        g_ver.db, by_version,
        [&](db3_stmt& st) {
          st.bind_text(1, key);
          return st.bind_u64(2, modtime * 1000);
        },
        DbExecCallback_ver_id, &res, &msg);
  }
  if (rc != SQLITE_OK) {
    LOG_ERROR("SQL gvbmt error: %s", msg.c_str());
    return 0;
  }
  if (res.version == 0) return 0;
  if (!by_id && id_out && res.id.size() > 5) *id_out = res.id;
  if (etag_out && res.etag.size() > 5) *etag_out = res.etag;
  return res.version;
}

uint64_t GetVersionByModTimeMs(const Account& account, const char* rel_path, const char* id, uint64_t modtime_ms,
                               std::string* id_out, std::string* etag_out) {
  std::string full;
  if (rel_path) full = account.sync_dir + rel_path;
  // The division drops the milliseconds: 1700000000987 is looked up as 1700000000.
  return GetVersionByModTime(account, rel_path ? full.c_str() : nullptr, id, modtime_ms / 1000, id_out, etag_out);
}

namespace {

// The sync log stays open between lines (two opens and a close per placed
// file before). Each line is one append write, so a kill loses none that
// was written. A log moved or deleted by someone else is opened anew at its
// path (one stat per line tells).
struct open_log {
  std::mutex mutex;
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};
open_log g_sync_log;

}  // namespace

// Returns 5 when a write fails, possibly with part of the line already in the file. The mutex is
// held from the check of the descriptor to the last byte, so lines of different threads do not
// mix.
int sync_log(const Account& account, const char* id, uint64_t version, const char* path) {
  const std::string file = account_path(account.server, account.login, "/.zvd_sync_log");
  if (file.empty()) return 12;
  open_log& log = g_sync_log;
  std::lock_guard<std::mutex> lk(log.mutex);
  struct stat sb {};
  // The path is compared first, so stat runs just for the file that should still be open; a switch
  // to another account also ends up here.
  if (log.fd >= 0 && (log.path != file || stat(file.c_str(), &sb) != 0 || sb.st_dev != log.dev || sb.st_ino != log.ino)) {
    close(log.fd);
    log.fd = -1;
  }
  if (log.fd < 0) {
    // What was synced when: the account's own.
    log.fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log.fd < 0) return 2;
    // The mode given to open counts for a new file alone, so fchmod narrows an existing one as
    // well. fstat reads the descriptor, not the path, so the stored identity is that of the opened
    // file.
    if (fchmod(log.fd, 0600) != 0 || fstat(log.fd, &sb) != 0) {
      close(log.fd);
      log.fd = -1;
      return 2;
    }
    log.path = file;
    log.dev = sb.st_dev;
    log.ino = sb.st_ino;
  }
  // Null parts become empty fields: version 7 without an id for /a gives "7  /a".
  const std::string line = std::to_string(version) + " " + (id ? id : "") + " " + (path ? path : "") + "\n";
  // write may take less than asked; the loop goes on from the first unwritten byte.
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = write(log.fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 5;
    done += static_cast<size_t>(n);
  }
  return 0;
}
