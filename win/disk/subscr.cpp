#include "subscr.h"

#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "account.h"
#include "config.h"
#include "log_line.h"
#include "path_rules.h"

namespace {

db3_shared g_ign;

// Opens the ignore list with its schema; null on failure.
sqlite3* open_ignore_list(const Account& account) {
  sqlite3* db = nullptr;
  if (db3_open(account_path(account.server, account.login, "/.zvd_ignored"), &db) != SQLITE_OK) return nullptr;
  std::string msg;
  if (sqlite3_exec_retry(db,
                         "CREATE TABLE IF NOT EXISTS zvblacklist (pathname TEXT PRIMARY KEY, timestamp DATETIME "
                         "DEFAULT CURRENT_TIMESTAMP, isdir INTEGER, issymlink INTEGER)",
                         nullptr, nullptr, &msg) != SQLITE_OK) {
    log_plain("SQL error: %s\n", msg.c_str());
    sqlite3_close_retry(db);
    return nullptr;
  }
  // Fail harmlessly once the columns exist.
  sqlite3_exec_retry(db, "ALTER TABLE zvblacklist ADD COLUMN isdir INTEGER", nullptr, nullptr, nullptr);
  sqlite3_exec_retry(db, "ALTER TABLE zvblacklist ADD COLUMN issymlink INTEGER", nullptr, nullptr, nullptr);
  sqlite3_exec_retry(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  db3_busy_timeout(db, DB3_BUSY_TIMEOUT_MS);
  return db;
}

std::string elastic_path(const Account& account) {
  return account_path(account.server, account.login, "/.zvd_elastic_keep");
}

// The keep-local database, or null after logging why it could not be opened.
db3_conn open_subscriptions(const Account& account, int* rc) {
  db3_conn db = OpenElasticSubscriptionsDB(account, rc);
  if (!db) LOG_ERROR("Can't open subscriptions database, err=%i", *rc);
  return db;
}

int elastic_delete(sqlite3* db, const char* path) {
  std::string msg;
  int rc = db3_run_retry(
      db, "DELETE FROM elastic_keep WHERE pathname = ?", [&](db3_stmt& st) { return st.bind_text(1, path); }, nullptr,
      nullptr, &msg);
  if (rc != SQLITE_OK) LOG_ERROR("SQL error: %s", msg.c_str());
  return rc;
}

// The ignore list in memory: it is asked about every item of every pass
// (each folder of the path), and changes seldom. Read again whenever the
// file's data version (another connection's commit) or this connection's
// change count moved.
struct ignore_cache {
  std::mutex mutex;
  sqlite3* db = nullptr;
  int64_t version = -1;
  int64_t changes = -1;
  uint64_t generation = 0;  // moves at every read of the list
  std::unordered_set<std::string> paths;
};
ignore_cache g_ign_cache;

int add_path(void* arg, int argc, char** argv, char**) {
  if (argc > 0 && argv[0]) static_cast<std::unordered_set<std::string>*>(arg)->insert(argv[0]);
  return 0;
}

// Under the cache's lock and the list's shared lock.
int refresh_ignore_cache(sqlite3* db, std::string* msg) {
  int64_t version = -1;
  {
    // Asked for nearly every item: prepared once per connection.
    db3_stmt st;
    int rc = st.prepare_cached(db, "PRAGMA data_version");
    if (rc == SQLITE_OK) rc = st.step_busy();
    if (rc != SQLITE_ROW) {
      if (msg) *msg = db3_errmsg(db);
      return rc == SQLITE_OK || rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    }
    version = st.int64(0);
  }
  int rc = SQLITE_OK;
  const int64_t changes = sqlite3_total_changes64(db);
  ignore_cache& c = g_ign_cache;
  if (c.db == db && c.version == version && c.changes == changes) return SQLITE_OK;
  std::unordered_set<std::string> paths;
  rc = db3_run_retry(db, "SELECT pathname FROM zvblacklist", nullptr, add_path, &paths, msg);
  if (rc != SQLITE_OK) return rc;
  c.db = db;
  c.version = version;
  c.changes = changes;
  c.paths = std::move(paths);
  ++c.generation;
  return SQLITE_OK;
}

}  // namespace

void InitGidb(const Account& account) {
  db3_shared_init(g_ign, [&] { return open_ignore_list(account); });
}

void CloseGidb() {
  db3_shared_close(g_ign);
  std::lock_guard lk(g_ign_cache.mutex);
  g_ign_cache.db = nullptr;  // a later connection may get the same address
}

int DbExecCallback_count(void* arg, int, char**, char**) {
  ++*static_cast<int*>(arg);
  return 0;
}

namespace {

// The paths are looked up in the list as it is now (read again first when
// it changed); an unreadable list counts every path as ignored.
bool any_ignored(const Account& account, const std::vector<std::string>& paths) {
  InitGidb(account);
  db3_shared_use lk(g_ign);
  if (g_ign.db == nullptr) return false;
  std::lock_guard cache_lock(g_ign_cache.mutex);
  std::string msg;
  if (int rc = refresh_ignore_cache(g_ign.db, &msg); rc != SQLITE_OK) {
    LOG_ERROR("SQL error: %s", msg.c_str());
    return true;
  }
  for (const std::string& p : paths)
    if (g_ign_cache.paths.count(p) != 0) return true;
  return false;
}

}  // namespace

bool utf8_IsBlacklisted1(const Account& account, const char* path) {
  if (path == nullptr) return false;
  return any_ignored(account, {path, path_dirname(path)});
}

uint64_t ignore_list_generation(const Account&) {
  db3_shared_use lk(g_ign);
  std::lock_guard cache_lock(g_ign_cache.mutex);
  // Not open yet: the first look-up opens it and moves the number.
  if (g_ign.db == nullptr) return g_ign_cache.generation;
  std::string msg;
  // Unreadable: a number never seen, so nothing built from it is kept.
  if (refresh_ignore_cache(g_ign.db, &msg) != SQLITE_OK) return ++g_ign_cache.generation;
  return g_ign_cache.generation;
}

namespace {

// The path and each folder above it inside the synchronised folder, with
// the parent of each (as utf8_IsBlacklisted1 asks), for one look at the
// list.
std::vector<std::string> listed_candidates(const Account& account, const char* path) {
  std::vector<std::string> paths;
  if (path == nullptr || *path == 0) return paths;
  std::string cur = path;
  while (cur.size() > account.sync_dir.size()) {
    std::string parent = path_dirname(cur.c_str());
    paths.push_back(std::move(cur));
    paths.push_back(parent);
    cur = std::move(parent);
  }
  return paths;
}

}  // namespace

bool utf8_IsBlacklisted(const Account& account, const char* path) {
  const std::vector<std::string> paths = listed_candidates(account, path);
  return !paths.empty() && any_ignored(account, paths);
}

ignore_view::ignore_view(const Account& account) : account_(account) { refresh(); }

void ignore_view::refresh() {
  InitGidb(account_);
  db3_shared_use lk(g_ign);
  if (g_ign.db == nullptr) {
    // As any_ignored answers without the list.
    readable_ = true;
    paths_.clear();
    generation_ = UINT64_MAX;
    return;
  }
  std::lock_guard cache_lock(g_ign_cache.mutex);
  std::string msg;
  if (int rc = refresh_ignore_cache(g_ign.db, &msg); rc != SQLITE_OK) {
    LOG_ERROR("SQL error: %s", msg.c_str());
    readable_ = false;
    return;
  }
  readable_ = true;
  if (generation_ == g_ign_cache.generation) return;
  generation_ = g_ign_cache.generation;
  paths_ = g_ign_cache.paths;
}

bool ignore_view::ignored(const char* path) const {
  // Most folders ignore nothing: no candidates to build for each item.
  if (readable_ && paths_.empty()) return false;
  const std::vector<std::string> paths = listed_candidates(account_, path);
  if (paths.empty()) return false;
  if (!readable_) return true;  // as a failed query answers
  for (const std::string& p : paths)
    if (paths_.count(p) != 0) return true;
  return false;
}

db3_conn OpenElasticSubscriptionsDB(const Account& account, int* rc) {
  sqlite3* raw = nullptr;
  int r = db3_open(elastic_path(account), &raw);
  if (rc) *rc = r;
  if (r != SQLITE_OK) return nullptr;
  db3_conn db(raw);
  std::string msg;
  r = sqlite3_exec_retry(db.get(),
                         "CREATE TABLE IF NOT EXISTS elastic_keep (pathname TEXT PRIMARY KEY, timestamp DATETIME "
                         "DEFAULT CURRENT_TIMESTAMP)",
                         nullptr, nullptr, &msg);
  if (r != SQLITE_OK) {
    if (rc) *rc = r;
    log_plain("SQL error: %s\n", msg.c_str());
  }
  db3_busy_timeout(db.get(), DB3_BUSY_TIMEOUT_MS);
  return db;
}

int AddElasticSubscription(const Account& account, const char* path) {
  int rc = 0;
  db3_conn db = open_subscriptions(account, &rc);
  if (!db) return rc;
  std::string msg;
  rc = db3_run_retry(
      db.get(), "INSERT OR REPLACE INTO elastic_keep(pathname) VALUES(?)",
      [&](db3_stmt& st) { return st.bind_text(1, path); }, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) LOG_ERROR("SQL error: %s", msg.c_str());
  return rc;
}

int DeleteElasticSubscription(const Account& account, const char* path) {
  int rc = 0;
  db3_conn db = open_subscriptions(account, &rc);
  if (!db) return rc;
  if (path == nullptr) return SQLITE_MISUSE;
  rc = elastic_delete(db.get(), path);
  // Removing an item's subscription removes those of the folders above it.
  std::string cur = path;
  for (size_t slash = cur.rfind('/'); slash != std::string::npos && slash != 0; slash = cur.rfind('/')) {
    cur.resize(slash);
    elastic_delete(db.get(), cur.c_str());
  }
  return rc;
}

int ForEachElasticSubscription(const Account& account, db3_row_fn cb, void* arg) {
  int rc = 0;
  db3_conn db = open_subscriptions(account, &rc);
  if (!db) return rc;
  std::string msg;
  rc = sqlite3_exec_retry(db.get(), "SELECT pathname FROM elastic_keep", cb, arg, &msg);
  if (rc != SQLITE_OK) LOG_ERROR("SQL elk error: %s", msg.c_str());
  return rc;
}
