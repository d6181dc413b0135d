/*
 * Stores users and their drive items in SQLite, and file contents as blobs named by their MD5.
 * Contents come first: a BlobWriter fills a temporary file, and its commit yields the hash and
 * size that put_file or write then record in an item. Item changes run under mu_ and take a number
 * from next_version, which snapshot_page uses as the key for listing changes in order. Deleted
 * items stay as flagged rows, so a listing can report them. open must succeed before the other
 * methods are used; int results are 0 on success and an error number otherwise.
 */
#include "portal_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "portal_util.h"

namespace portal {

namespace {

// items_live_path allows one live item per user and path, while deleted rows keep their old path
// and do not block its reuse. items_by_version matches the order in which snapshot_page reads.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS users("
    " uid INTEGER PRIMARY KEY, login TEXT NOT NULL UNIQUE, salt TEXT NOT NULL, hash BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS items("
    " obj INTEGER PRIMARY KEY, uid INTEGER NOT NULL, path TEXT NOT NULL, parent INTEGER NOT NULL,"
    " is_dir INTEGER NOT NULL, size INTEGER NOT NULL DEFAULT 0, md5 TEXT NOT NULL DEFAULT '',"
    " version INTEGER NOT NULL, ots INTEGER NOT NULL, revision INTEGER NOT NULL DEFAULT 1,"
    " created_by INTEGER NOT NULL, modified_by INTEGER NOT NULL,"
    " deleted INTEGER NOT NULL DEFAULT 0, deleted_by INTEGER NOT NULL DEFAULT 0,"
    " permission TEXT NOT NULL DEFAULT 'W', shared INTEGER NOT NULL DEFAULT 0,"
    " lock_by INTEGER NOT NULL DEFAULT 0, lock_ts INTEGER NOT NULL DEFAULT 0,"
    " lock_can_unlock INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS items_live_path ON items(uid, path) WHERE deleted = 0;"
    "CREATE INDEX IF NOT EXISTS items_by_version ON items(uid, version, obj);"
    "CREATE INDEX IF NOT EXISTS items_live_path_nocase ON items(uid, path COLLATE NOCASE) WHERE deleted = 0;";

// read_item takes these columns by position, 0 for obj up to 18 for lock_can_unlock, so a change
// of order or a new column must be made in both places.
#define ITEM_COLUMNS                                                                                  \
  "obj, uid, path, parent, is_dir, size, md5, version, ots, revision, created_by, modified_by,"  \
  " deleted, deleted_by, permission, shared, lock_by, lock_ts, lock_can_unlock"

// One prepared statement; finalized when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    // After a failed prepare st_ is null: the bind calls then do nothing and step() returns
    // SQLITE_ERROR, so a lookup ends as if no row was found.
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "zv_portal: SQL prepare failed: %s\n", sqlite3_errmsg(db));
      st_ = nullptr;
    }
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  Stmt& i64(int i, int64_t v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& u64(int i, uint64_t v) { return i64(i, static_cast<int64_t>(v)); }
  Stmt& text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so callers may bind temporaries such as
    // it.path + "/". Parameter numbers count from 1, column numbers from 0.
    if (st_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& blob(int i, const std::string& v) {
    if (st_) sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  // Runs a statement that returns no rows: 0 or 5.
  int run() {
    int rc = step();
    // The reset lets the same statement run again with new values, as the loop in move_item does.
    reset();
    return rc == SQLITE_DONE ? 0 : 5;
  }
  int64_t col_i64(int c) const { return sqlite3_column_int64(st_, c); }
  std::string col_text(int c) const {
    const unsigned char* p = sqlite3_column_text(st_, c);
    // The pointer belongs to SQLite and ends with the next step, so the bytes are copied out; the
    // explicit length keeps any zero bytes. NULL reads as empty text.
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, c)) : std::string();
  }
  std::string col_blob(int c) const {
    const void* p = sqlite3_column_blob(st_, c);
    return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(st_, c)) : std::string();
  }
  sqlite3_stmt* raw() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class Tx {
 public:
  // IMMEDIATE takes the write lock at the start, so a database held by another connection fails
  // here and not halfway through a change. Callers create the Tx after their lock_guard, so a
  // rollback on an early return still runs under mu_.
  explicit Tx(sqlite3* db) : db_(db) { ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
  ~Tx() {
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }
  int commit() {
    done_ = true;
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 5;
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

Item read_item(const Stmt& st) {
  Item it;
  it.obj = st.col_i64(0);
  it.uid = st.col_i64(1);
  it.path = st.col_text(2);
  it.parent = st.col_i64(3);
  it.is_dir = st.col_i64(4) != 0;
  it.size = static_cast<uint64_t>(st.col_i64(5));
  it.md5 = st.col_text(6);
  it.version = static_cast<uint64_t>(st.col_i64(7));
  it.ots = static_cast<uint64_t>(st.col_i64(8));
  it.revision = static_cast<uint64_t>(st.col_i64(9));
  it.created_by = st.col_i64(10);
  it.modified_by = st.col_i64(11);
  it.deleted = st.col_i64(12) != 0;
  it.deleted_by = st.col_i64(13);
  it.permission = st.col_text(14);
  it.shared = st.col_i64(15) != 0;
  it.lock_by = st.col_i64(16);
  it.lock_ts = static_cast<uint64_t>(st.col_i64(17));
  it.lock_can_unlock = st.col_i64(18) != 0;
  return it;
}

// Compares the path byte for byte and leaves out alone when nothing matches. It takes no lock
// itself: callers hold mu_, which is not recursive, so the public find_path cannot be used in its
// place.
bool find_live(sqlite3* db, int64_t uid, const std::string& path, Item& out) {
  Stmt st(db, "SELECT " ITEM_COLUMNS " FROM items WHERE uid = ?1 AND path = ?2 AND deleted = 0");
  st.i64(1, uid).text(2, path);
  if (st.step() != SQLITE_ROW) return false;
  out = read_item(st);
  return true;
}

bool find_by_obj(sqlite3* db, int64_t obj, Item& out) {
  Stmt st(db, "SELECT " ITEM_COLUMNS " FROM items WHERE obj = ?1");
  st.i64(1, obj);
  if (st.step() != SQLITE_ROW) return false;
  out = read_item(st);
  return true;
}

// A new item's row; version and timestamp of the change that makes it.
Item new_item(int64_t uid, const std::string& path, int64_t parent, bool is_dir, uint64_t version, uint64_t ots,
              int64_t by) {
  Item it;
  it.uid = uid;
  it.path = path;
  it.parent = parent;
  it.is_dir = is_dir;
  it.version = version;
  // Without a timestamp the item gets the version cut to a whole second: 1700000000123 becomes
  // 1700000000000.
  it.ots = ots ? ots : version / 1000 * 1000;
  it.revision = 1;
  it.created_by = it.modified_by = by;
  it.permission = "W";
  return it;
}

// The upper end of the byte range of paths below a folder: "/a/" .. "/a0".
std::string below_end(const std::string& folder) { return folder + "0"; }

}  // namespace

Store::~Store() {
  // The statement must go first, since sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(insert_);
  if (db_) sqlite3_close(db_);
}

int Store::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "zv_portal: SQL failed: %s\n", msg ? msg : "?");
    sqlite3_free(msg);
    return 5;
  }
  return 0;
}

int Store::open(const std::string& dir, std::string& err) {
  std::lock_guard<std::mutex> lock(mu_);
  dir_ = dir;
  std::error_code ec;
  std::filesystem::create_directories(dir + "/content", ec);
  // Blobs live in 256 folders by the first two hex digits of their hash.
  static const char kHex[] = "0123456789abcdef";
  // The high four bits pick the first digit and the low four the second: 171 gives 'a' and 'b',
  // folder "ab". A folder that exists already is no error.
  for (int i = 0; i < 256 && !ec; ++i)
    std::filesystem::create_directory(dir + "/content/" + kHex[i >> 4] + kHex[i & 15], ec);
  if (ec) {
    err = "cannot create " + dir + "/content: " + ec.message();
    return 5;
  }
  // Temporary blobs of an earlier run that was killed.
  for (const auto& e : std::filesystem::directory_iterator(dir + "/content", ec))
    if (e.path().filename().string().rfind(".tmp-", 0) == 0) std::filesystem::remove(e.path(), ec);
  ec.clear();
  // The random part keeps names of different runs apart, the counter in BlobWriter those within a
  // run. The files lie under content so that commit can rename them within one file system.
  temp_prefix_ = dir + "/content/.tmp-" + random_hex(8) + "-";
  if (sqlite3_open_v2((dir + "/portal.db").c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    err = "cannot open " + dir + "/portal.db: " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return 5;
  }
  // A statement that meets a lock of another connection waits up to 10 seconds before it fails.
  sqlite3_busy_timeout(db_, 10000);
  if (exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") || exec(kSchema)) {
    err = "cannot create the schema in " + dir + "/portal.db";
    return 5;
  }
  const char* insert_sql =
      "INSERT INTO items(uid, path, parent, is_dir, size, md5, version, ots, revision, created_by,"
      " modified_by, permission) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
  if (sqlite3_prepare_v2(db_, insert_sql, -1, &insert_, nullptr) != SQLITE_OK) {
    err = std::string("cannot prepare the item insert: ") + sqlite3_errmsg(db_);
    return 5;
  }
  // Versions continue from the highest one stored, deleted rows included, so they do not fall back
  // when the clock was set back between two runs.
  Stmt st(db_, "SELECT COALESCE(MAX(version), 0) FROM items");
  if (st.step() == SQLITE_ROW) last_version_ = static_cast<uint64_t>(st.col_i64(0));
  return 0;
}

// Gives strictly rising numbers that follow the clock in milliseconds: if the last was 1000 and
// the clock still says 1000, the result is 1001. The caller must hold mu_. A change that is rolled
// back leaves a gap, because last_version_ is not restored.
uint64_t Store::next_version() {
  last_version_ = std::max(now_ms(), last_version_ + 1);
  return last_version_;
}

// --- users ------------------------------------------------------------------

int Store::set_user(const std::string& login, const std::string& password, User& out) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each call makes a new salt. For a known login the conflict clause replaces salt and hash but
  // keeps the uid, so the user's items stay attached.
  std::string salt = random_hex(16);
  Stmt st(db_,
          "INSERT INTO users(login, salt, hash) VALUES(?1, ?2, ?3)"
          " ON CONFLICT(login) DO UPDATE SET salt = excluded.salt, hash = excluded.hash");
  st.text(1, login).text(2, salt).blob(3, sha256(salt + password));
  if (st.run()) return 5;
  // The uid is read back by login because the update branch inserts no row whose id could be asked
  // for.
  Stmt q(db_, "SELECT uid FROM users WHERE login = ?1");
  q.text(1, login);
  if (q.step() != SQLITE_ROW) return 5;
  out.uid = q.col_i64(0);
  out.login = login;
  return 0;
}

bool Store::check_password(const std::string& login, const std::string& password, User& out) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_, "SELECT uid, salt, hash FROM users WHERE login = ?1");
  st.text(1, login);
  if (st.step() != SQLITE_ROW) return false;
  std::string want = st.col_blob(2);
  std::string got = sha256(st.col_text(1) + password);
  // The sizes are compared first because CRYPTO_memcmp reads got.size() bytes from both sides. Its
  // running time does not depend on where the bytes differ. The hash input must be salt, then
  // password, as in set_user.
  if (want.size() != got.size() || CRYPTO_memcmp(want.data(), got.data(), got.size()) != 0) return false;
  out.uid = st.col_i64(0);
  out.login = login;
  return true;
}

bool Store::find_user(const std::string& login, User& out) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_, "SELECT uid FROM users WHERE login = ?1");
  st.text(1, login);
  if (st.step() != SQLITE_ROW) return false;
  out.uid = st.col_i64(0);
  out.login = login;
  return true;
}

bool Store::find_user(int64_t uid, User& out) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_, "SELECT login FROM users WHERE uid = ?1");
  st.i64(1, uid);
  if (st.step() != SQLITE_ROW) return false;
  out.uid = uid;
  out.login = st.col_text(0);
  return true;
}

std::vector<User> Store::users() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<User> out;
  Stmt st(db_, "SELECT uid, login FROM users ORDER BY uid");
  while (st.step() == SQLITE_ROW) out.push_back(User{st.col_i64(0), st.col_text(1)});
  return out;
}

// --- contents ----------------------------------------------------------------

std::string Store::blob_path(const std::string& md5) const {
  // A hash that begins with "ab12" lies in content/ab under its full name; open has made these
  // folders beforehand.
  return dir_ + "/content/" + md5.substr(0, 2) + "/" + md5;
}

Store::BlobWriter::BlobWriter(Store& store) : store_(store) {
  temp_ = store_.temp_prefix_ + std::to_string(++store_.temp_counter_);
  // O_EXCL fails on a name that exists, so two writers cannot share a temporary file.
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The marks start with the hash state of a blob that has no data yet.
  for (Md5& m : mark_md5_) m.copy_from(md5_);
}

Store::BlobWriter::~BlobWriter() {
  // An open descriptor means that commit was not reached, so the unfinished file is removed.
  // commit sets fd_ to -1, which makes this a no-op afterwards.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
}

std::string Store::BlobWriter::digest() const {
  // The hash is finished on a copy, so md5_ can go on taking data.
  Md5 copy;
  copy.copy_from(md5_);
  return copy.hex();
}

// Saves the hash state together with the length, because a hash cannot be run backwards to an
// earlier point. The slot is not checked and must be a valid index of the mark arrays.
void Store::BlobWriter::mark(int slot) {
  mark_md5_[slot].copy_from(md5_);
  mark_size_[slot] = size_;
}

bool Store::BlobWriter::rewind(int slot) {
  // Truncating does not move the file offset, so the seek is needed too: without it the next write
  // would leave a gap of zeros. Hash and size change only once both calls have worked, so they
  // stay as they were on failure.
  if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(mark_size_[slot])) != 0 ||
      ::lseek(fd_, static_cast<off_t>(mark_size_[slot]), SEEK_SET) < 0)
    return false;
  md5_.copy_from(mark_md5_[slot]);
  size_ = mark_size_[slot];
  return true;
}

void Store::BlobWriter::copy_mark(int from, int to) {
  mark_md5_[to].copy_from(mark_md5_[from]);
  mark_size_[to] = mark_size_[from];
}

bool Store::BlobWriter::write(const char* data, size_t len) {
  if (fd_ < 0) return false;
  // The hash and size take the whole block before it reaches the disk. After a false result they
  // may count bytes the file lacks, so the caller must drop the writer or rewind it, not commit
  // it.
  md5_.update(data, len);
  size_ += len;
  while (len > 0) {
    // write may accept fewer bytes than asked for, so the loop goes on with the rest; an
    // interrupted call is repeated.
    ssize_t n = ::write(fd_, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int Store::BlobWriter::commit(std::string& md5, uint64_t& size) {
  if (fd_ < 0) return 5;
  int rc = ::close(fd_);
  // Cleared before the result is looked at, so that the destructor does not close the same
  // descriptor again.
  fd_ = -1;
  if (rc != 0) {
    ::unlink(temp_.c_str());
    return errno ? errno : 5;
  }
  md5 = md5_.hex();
  size = size_;
  std::string target = store_.blob_path(md5);
  // The rename puts a complete file in place in one step, so readers do not see half a blob. Equal
  // contents have the same target, and a second copy simply replaces the first. md5 and size are
  // already set here but mean something only when 0 is returned.
  if (::rename(temp_.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp_.c_str());
    return e ? e : 5;
  }
  return 0;
}

int Store::import_file(const std::string& local_path, std::string& md5, uint64_t& size) {
  int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Leaving without commit lets the destructor delete the partial copy. The method does not take
  // mu_, which allows seed to call it from several threads at once.
  BlobWriter w(*this);
  char buf[1 << 16];
  int rc = w.ok() ? 0 : 5;
  while (rc == 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = errno;
    // At the end of the file n is 0 and rc is still 0, so the commit below runs; a read error has
    // set rc and skips it.
    if (n <= 0) break;
    if (!w.write(buf, static_cast<size_t>(n))) rc = 5;
  }
  ::close(fd);
  return rc ? rc : w.commit(md5, size);
}

// --- items -------------------------------------------------------------------

int Store::insert_item(const Item& it, int64_t& obj) {
  // insert_ is one statement shared by all inserts, so the caller must hold mu_. Columns the SQL
  // does not name, such as deleted and the lock fields, start with the defaults of the schema.
  sqlite3_stmt* st = insert_;
  sqlite3_bind_int64(st, 1, it.uid);
  sqlite3_bind_text(st, 2, it.path.data(), static_cast<int>(it.path.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, it.parent);
  sqlite3_bind_int64(st, 4, it.is_dir);
  sqlite3_bind_int64(st, 5, static_cast<int64_t>(it.size));
  sqlite3_bind_text(st, 6, it.md5.data(), static_cast<int>(it.md5.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 7, static_cast<int64_t>(it.version));
  sqlite3_bind_int64(st, 8, static_cast<int64_t>(it.ots));
  sqlite3_bind_int64(st, 9, static_cast<int64_t>(it.revision));
  sqlite3_bind_int64(st, 10, it.created_by);
  sqlite3_bind_int64(st, 11, it.modified_by);
  sqlite3_bind_text(st, 12, it.permission.data(), static_cast<int>(it.permission.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  // Read before the statement is reset, so that later calls cannot replace the code. A broken
  // unique index means that the path is already live and gives 17; other failures give 5.
  int ext = sqlite3_extended_errcode(db_);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) return ext == SQLITE_CONSTRAINT_UNIQUE ? 17 : 5;
  obj = sqlite3_last_insert_rowid(db_);
  return 0;
}

int Store::ensure_parents(int64_t uid, const std::string& path, uint64_t version, int64_t by, int64_t& parent) {
  parent = 0;
  // Starts behind the leading slash and stops before the last name. For "/a/b/c.txt" the slashes
  // at 2 and 4 give the prefixes "/a" and "/a/b", and parent ends as the id of "/a/b". For "/x"
  // nothing is made and parent stays 0. A file in the place of a folder gives 20. Run it inside a
  // transaction, so that folders made before an error disappear again.
  size_t pos = 1;
  while (true) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) return 0;
    std::string prefix = path.substr(0, slash);
    Item found;
    if (find_live(db_, uid, prefix, found)) {
      if (!found.is_dir) return 20;
      parent = found.obj;
    } else if (int rc = insert_item(new_item(uid, prefix, parent, true, version, 0, by), parent)) {
      return rc;
    }
    pos = slash + 1;
  }
}

// Creates a file or replaces the content of a live one, which keeps its id, creator, permission
// and lock. Unlike write(), it takes a new version and revision even when the content is the same.
// A folder at the path gives 21, and the early return rolls back any parents made.
int Store::put_file(int64_t uid, const std::string& path, const std::string& md5, uint64_t size, uint64_t ots,
                    int64_t by, Item& out) {
  if (!valid_drive_path(path)) return 22;
  std::lock_guard<std::mutex> lock(mu_);
  Tx tx(db_);
  if (!tx.ok()) return 5;
  uint64_t v = next_version();
  int64_t parent = 0;
  if (int rc = ensure_parents(uid, path, v, by, parent)) return rc;
  Item cur;
  int64_t obj = 0;
  if (find_live(db_, uid, path, cur)) {
    if (cur.is_dir) return 21;
    Stmt st(db_,
            "UPDATE items SET size = ?1, md5 = ?2, version = ?3, ots = ?4, revision = revision + 1,"
            " modified_by = ?5 WHERE obj = ?6");
    st.u64(1, size).text(2, md5).u64(3, v).u64(4, ots).i64(5, by).i64(6, cur.obj);
    if (int rc = st.run()) return rc;
    obj = cur.obj;
  } else {
    Item it = new_item(uid, path, parent, false, v, ots, by);
    it.size = size;
    it.md5 = md5;
    if (int rc = insert_item(it, obj)) return rc;
  }
  if (int rc = tx.commit()) return rc;
  // The row is read again because SQL computed the revision; mu_ is still held, so no other call
  // on this store can change it in between.
  return find_by_obj(db_, obj, out) ? 0 : 5;
}

int Store::make_dir(int64_t uid, const std::string& path, int64_t by, Item& out) {
  if (!valid_drive_path(path)) return 22;
  std::lock_guard<std::mutex> lock(mu_);
  Item cur;
  // An existing folder counts as success and takes no new version. With a file at the path the
  // result is 17, and out holds that file.
  if (find_live(db_, uid, path, cur)) {
    out = cur;
    return cur.is_dir ? 0 : 17;
  }
  Tx tx(db_);
  if (!tx.ok()) return 5;
  uint64_t v = next_version();
  int64_t parent = 0, obj = 0;
  if (int rc = ensure_parents(uid, path, v, by, parent)) return rc;
  if (int rc = insert_item(new_item(uid, path, parent, true, v, 0, by), obj)) return rc;
  if (int rc = tx.commit()) return rc;
  return find_by_obj(db_, obj, out) ? 0 : 5;
}

// Moves a live item (and the paths below a folder) to a new path whose
// parents exist or are made with the version. Inside a transaction.
int Store::move_item(const Item& it, const std::string& to, uint64_t v, int64_t by) {
  int64_t parent = 0;
  if (int rc = ensure_parents(it.uid, to, v, by, parent)) return rc;
  // Only the moved item gets the new version and author. Rows below a folder keep their version
  // and their parent id, since the folder's own id stays the same; just their stored paths are
  // rewritten further down.
  Stmt st(db_, "UPDATE items SET path = ?1, parent = ?2, version = ?3, modified_by = ?4 WHERE obj = ?5");
  st.text(1, to).i64(2, parent).u64(3, v).i64(4, by).i64(5, it.obj);
  if (int rc = st.run()) return rc;
  if (!it.is_dir) return 0;
  // Collect first: rows must not change under a running SELECT.
  std::vector<std::pair<int64_t, std::string>> below;
  {
    Stmt q(db_, "SELECT obj, path FROM items WHERE uid = ?1 AND deleted = 0 AND path >= ?2 AND path < ?3");
    // '0' is the character right after '/', so for "/a" the range from "/a/" up to "/a0" holds
    // "/a/x" but not "/a" itself or "/ab".
    q.i64(1, it.uid).text(2, it.path + "/").text(3, below_end(it.path));
    while (q.step() == SQLITE_ROW) below.emplace_back(q.col_i64(0), q.col_text(1));
  }
  Stmt up(db_, "UPDATE items SET path = ?1 WHERE obj = ?2");
  for (auto& [obj, path] : below) {
    // Swaps the old prefix for the new one: when "/a" moves to "/b/c", the path "/a/x" loses its
    // first 2 characters and becomes "/b/c/x".
    up.text(1, to + path.substr(it.path.size())).i64(2, obj);
    if (int rc = up.run()) return rc;
  }
  return 0;
}

int Store::rename(int64_t uid, const std::string& from, const std::string& to, int64_t by, Item& out) {
  // A folder cannot move below itself: for "/a" to "/a/b" the item would have to be its own
  // parent.
  if (!valid_drive_path(from) || !valid_drive_path(to) || from == to || path_below(to, from)) return 22;
  std::lock_guard<std::mutex> lock(mu_);
  Item it, other;
  if (!find_live(db_, uid, from, it)) return 2;
  if (find_live(db_, uid, to, other)) return 17;
  Tx tx(db_);
  if (!tx.ok()) return 5;
  if (int rc = move_item(it, to, next_version(), by)) return rc;
  if (int rc = tx.commit()) return rc;
  return find_by_obj(db_, it.obj, out) ? 0 : 5;
}

// Creates an item when w.obj is 0, otherwise moves it, changes its content or timestamp, or does
// several of these as one change. changed becomes true only after a commit; a request that matches
// the stored state returns 0 with changed false.
int Store::write(const Write& w, Item& out, bool& changed) {
  changed = false;
  if (!w.path.empty() && !valid_drive_path(w.path)) return 22;
  std::lock_guard<std::mutex> lock(mu_);
  Item it, other;
  if (w.obj == 0) {
    if (w.path.empty()) return 22;
    if (find_live(db_, w.uid, w.path, other)) return 17;
    Tx tx(db_);
    if (!tx.ok()) return 5;
    uint64_t v = next_version();
    int64_t parent = 0, obj = 0;
    if (int rc = ensure_parents(w.uid, w.path, v, w.by, parent)) return rc;
    // Passing 0 makes new_item derive the timestamp from the version.
    Item n = new_item(w.uid, w.path, parent, w.is_dir, v, w.has_ots ? w.ots : 0, w.by);
    if (!w.is_dir) {
      n.md5 = w.has_content ? w.md5 : md5_hex("");
      n.size = w.has_content ? w.size : 0;
    }
    if (int rc = insert_item(n, obj)) return rc;
    if (int rc = tx.commit()) return rc;
    changed = true;
    return find_by_obj(db_, obj, out) ? 0 : 5;
  }
  // An item that is deleted or belongs to another user gives the same result as one that does not
  // exist.
  if (!find_by_obj(db_, w.obj, it) || it.deleted || it.uid != w.uid) return 2;
  // An empty path means that the item stays where it is.
  std::string to = w.path.empty() ? it.path : w.path;
  bool moved = to != it.path;
  if (moved) {
    if (path_below(to, it.path)) return 22;
    if (find_live(db_, w.uid, to, other)) return 17;
  }
  // For a folder, content and timestamp in the request are ignored, so only a move can change it.
  bool content = !it.is_dir && w.has_content && (w.md5 != it.md5 || w.size != it.size);
  bool ots = !it.is_dir && w.has_ots && w.ots != it.ots;
  // Leaving here, before next_version, keeps a repeated request from showing up as a change in the
  // snapshot.
  if (!moved && !content && !ots) {
    out = it;
    return 0;
  }
  Tx tx(db_);
  if (!tx.ok()) return 5;
  uint64_t v = next_version();
  if (moved)
    if (int rc = move_item(it, to, v, w.by)) return rc;
  Stmt st(db_,
          "UPDATE items SET version = ?1, modified_by = ?2, size = ?3, md5 = ?4, ots = ?5,"
          " revision = revision + ?6 WHERE obj = ?7");
  // Values that do not change are written back from the row read above, which is still current
  // because mu_ was held throughout. A move combined with new content carries the one version v.
  // The revision rises only with new content, not for a move or a timestamp.
  st.u64(1, v).i64(2, w.by).u64(3, content ? w.size : it.size).text(4, content ? w.md5 : it.md5);
  st.u64(5, ots ? w.ots : it.ots).i64(6, content ? 1 : 0).i64(7, it.obj);
  if (int rc = st.run()) return rc;
  if (int rc = tx.commit()) return rc;
  changed = true;
  return find_by_obj(db_, it.obj, out) ? 0 : 5;
}

// Marks an item and everything live below it as deleted; rows and blobs stay. An expected_version
// of 0 skips the check. Otherwise a mismatch, say 5 expected and 7 stored, changes nothing and
// returns 11 with the current item in out.
int Store::remove(int64_t obj, int64_t by, uint64_t expected_version, Item& out) {
  std::lock_guard<std::mutex> lock(mu_);
  Item it;
  if (!find_by_obj(db_, obj, it) || it.deleted) return 2;
  if (expected_version != 0 && expected_version != it.version) {
    out = it;
    return 11;
  }
  Tx tx(db_);
  if (!tx.ok()) return 5;
  uint64_t v = next_version();
  Stmt st(db_, "UPDATE items SET deleted = 1, deleted_by = ?1, version = ?2 WHERE obj = ?3");
  st.i64(1, by).u64(2, v).i64(3, obj);
  if (int rc = st.run()) return rc;
  if (it.is_dir) {
    // The whole folder goes under one version. Items deleted earlier are left out, so they keep
    // the version and user of their own deletion.
    Stmt below(db_,
               "UPDATE items SET deleted = 1, deleted_by = ?1, version = ?2"
               " WHERE uid = ?3 AND deleted = 0 AND path >= ?4 AND path < ?5");
    below.i64(1, by).u64(2, v).i64(3, it.uid).text(4, it.path + "/").text(5, below_end(it.path));
    if (int rc = below.run()) return rc;
  }
  if (int rc = tx.commit()) return rc;
  return find_by_obj(db_, obj, out) ? 0 : 5;
}

// With by 0 the lock is cleared, and its time and unlock flag are stored as 0 whatever was passed.
// The new version makes the change visible in snapshot_page. A single UPDATE is its own
// transaction, so no Tx is needed.
int Store::set_lock(int64_t obj, int64_t by, uint64_t ts, bool can_unlock, Item& out) {
  std::lock_guard<std::mutex> lock(mu_);
  Item it;
  if (!find_by_obj(db_, obj, it) || it.deleted) return 2;
  Stmt st(db_, "UPDATE items SET lock_by = ?1, lock_ts = ?2, lock_can_unlock = ?3, version = ?4 WHERE obj = ?5");
  st.i64(1, by).u64(2, by ? ts : 0).i64(3, by && can_unlock).u64(4, next_version()).i64(5, obj);
  if (int rc = st.run()) return rc;
  return find_by_obj(db_, obj, out) ? 0 : 5;
}

// A null pointer leaves that attribute as it is. The item gets a new version on success even when
// both values stay the same.
int Store::set_attr(int64_t obj, const std::string* permission, const bool* shared, Item& out) {
  std::lock_guard<std::mutex> lock(mu_);
  Item it;
  if (!find_by_obj(db_, obj, it) || it.deleted) return 2;
  Stmt st(db_, "UPDATE items SET permission = ?1, shared = ?2, version = ?3 WHERE obj = ?4");
  st.text(1, permission ? *permission : it.permission).i64(2, shared ? *shared : it.shared);
  st.u64(3, next_version()).i64(4, obj);
  if (int rc = st.run()) return rc;
  return find_by_obj(db_, obj, out) ? 0 : 5;
}

bool Store::find_path(int64_t uid, const std::string& path, Item& out) {
  std::lock_guard<std::mutex> lock(mu_);
  return find_live(db_, uid, path, out);
}

bool Store::find_obj(int64_t obj, Item& out) {
  std::lock_guard<std::mutex> lock(mu_);
  return find_by_obj(db_, obj, out);
}

// NOCASE folds only the ASCII letters, so "/A" matches "/a" but accented letters must be equal.
// except leaves out one item, so that an item being renamed from "/a" to "/A" does not clash with
// itself.
bool Store::find_path_nocase(int64_t uid, const std::string& path, int64_t except, Item& out) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt st(db_,
          "SELECT " ITEM_COLUMNS " FROM items WHERE uid = ?1 AND path = ?2 COLLATE NOCASE AND deleted = 0"
          " AND obj != ?3 LIMIT 1");
  st.i64(1, uid).text(2, path).i64(3, except);
  if (st.step() != SQLITE_ROW) return false;
  out = read_item(st);
  return true;
}

uint64_t Store::used_bytes(int64_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts the size of each live file, so two items with the same content count twice although
  // they share one blob.
  Stmt st(db_, "SELECT COALESCE(SUM(size), 0) FROM items WHERE uid = ?1 AND deleted = 0 AND is_dir = 0");
  st.i64(1, uid);
  return st.step() == SQLITE_ROW ? static_cast<uint64_t>(st.col_i64(0)) : 0;
}

bool Store::drive_empty(int64_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  // Deleted rows count too: a drive whose items were all removed is not empty.
  Stmt st(db_, "SELECT 1 FROM items WHERE uid = ?1 LIMIT 1");
  st.i64(1, uid);
  return st.step() != SQLITE_ROW;
}

// Returns the items that follow the pair (after_version, after_obj) in rising order. With limit 2
// and items (5,1), (5,2), (6,3), a start at (0,0) gives the first two and more = true; going on
// from (5,2) gives the third. Paging by the pair matters because many items can share a version.
int Store::snapshot_page(int64_t uid, uint64_t after_version, int64_t after_obj, bool with_deleted, size_t limit,
                         std::vector<Item>& out, bool& more) {
  // Two exact index ranges: the rest of after_version, then the newer
  // versions (one range over the pair would scan a large version from its start).
  static const char* const kQueries[2][2] = {
      {"SELECT " ITEM_COLUMNS " FROM items WHERE uid = ?1 AND version = ?2 AND obj > ?3 AND deleted = 0"
       " ORDER BY obj LIMIT ?4",
       "SELECT " ITEM_COLUMNS " FROM items WHERE uid = ?1 AND version > ?2 AND deleted = 0"
       " ORDER BY version, obj LIMIT ?4"},
      {"SELECT " ITEM_COLUMNS " FROM items WHERE uid = ?1 AND version = ?2 AND obj > ?3 ORDER BY obj LIMIT ?4",
       "SELECT " ITEM_COLUMNS " FROM items WHERE uid = ?1 AND version > ?2 ORDER BY version, obj LIMIT ?4"}};
  std::lock_guard<std::mutex> lock(mu_);
  out.clear();
  // The cap keeps a very large limit from reserving memory for rows that may not exist.
  out.reserve(std::min<size_t>(limit, 100000));
  more = false;
  for (const char* sql : kQueries[with_deleted ? 1 : 0]) {
    Stmt st(db_, sql);
    // The second query has no ?3, but its ?4 makes number 3 a valid parameter, so the same binds
    // fit both.
    st.i64(1, uid).u64(2, after_version).i64(3, after_obj);
    // Asks for one row more than there is room for: with limit 2 and one item already taken, 2
    // rows. If the first range fills the page exactly, the second still asks for one row, which
    // decides more.
    st.i64(4, static_cast<int64_t>(limit - out.size()) + 1);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      if (out.size() == limit) {
        more = true;
        return 0;
      }
      out.push_back(read_item(st));
    }
    if (rc != SQLITE_DONE) return 5;
  }
  return 0;
}

std::vector<Item> Store::tree(int64_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Item> out;
  // In path order a folder comes before what lies below it, since its path is a prefix of theirs.
  Stmt st(db_, "SELECT " ITEM_COLUMNS " FROM items WHERE uid = ?1 AND deleted = 0 ORDER BY path");
  st.i64(1, uid);
  while (st.step() == SQLITE_ROW) out.push_back(read_item(st));
  return out;
}

// Works in two phases: it walks the folder and copies the contents without holding mu_, then adds
// the items for all users in one transaction. If that fails, no items remain, but the copied blobs
// stay on disk.
int Store::seed(const std::vector<int64_t>& uids, const std::string& local_dir, std::string& err) {
  namespace fs = std::filesystem;
  struct Entry {
    std::string path, md5;
    bool is_dir;
    uint64_t size, ots;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(local_dir, fs::directory_options::none, ec), end;
  if (ec) {
    err = "cannot read " + local_dir + ": " + ec.message();
    return ec.value() ? ec.value() : 5;
  }
  std::vector<std::string> sources;  // local path of each entry, "" for folders
  for (; it != end; it.increment(ec)) {
    if (ec) {
      err = "cannot read " + local_dir + ": " + ec.message();
      return ec.value() ? ec.value() : 5;
    }
    const std::string full = it->path().string();
    // With local_dir "/src" the file "/src/a/b.txt" becomes "/a/b.txt".
    std::string rel = "/" + it->path().lexically_relative(local_dir).generic_string();
    struct stat sb;
    // lstat looks at a link itself and not at its target. An entry that has vanished since the
    // walk found it is skipped.
    if (::lstat(full.c_str(), &sb) != 0) continue;
    bool dir = S_ISDIR(sb.st_mode), file = S_ISREG(sb.st_mode);
    if (!dir && !file) continue;  // links and special files are no drive items
    if (!valid_drive_path(rel)) {
      std::fprintf(stderr, "zv_portal: seed: skipping a name the drive cannot hold: %s\n", rel.c_str());
      // The content of a skipped folder must be skipped as well, because its items would have no
      // parent in the drive.
      if (dir) it.disable_recursion_pending();
      continue;
    }
    // The file time in seconds becomes milliseconds. Hash and size are filled in by the workers,
    // using the same index in sources.
    entries.push_back(Entry{rel, "", dir, 0, static_cast<uint64_t>(sb.st_mtime) * 1000});
    sources.push_back(file ? full : std::string());
  }
  // Copy the contents on several threads: a seed of many small files is
  // bound by file-system calls, not by hashing.
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  std::mutex err_mu;
  auto worker = [&] {
    // Each index goes to one thread and the vector no longer grows, so the workers can write to
    // their entries without a lock. After a failure the others finish their current file and stop.
    for (size_t i; (i = next++) < entries.size() && !failed;) {
      if (sources[i].empty()) continue;
      if (int rc = import_file(sources[i], entries[i].md5, entries[i].size)) {
        std::lock_guard<std::mutex> lock(err_mu);
        err = "cannot copy " + sources[i] + ": " + std::strerror(rc);
        failed = rc;
      }
    }
  };
  std::vector<std::thread> threads;
  // Uses one to four threads; hardware_concurrency may return 0, which the outer max turns into 1.
  for (unsigned t = 0; t < std::max(1u, std::min(4u, std::thread::hardware_concurrency())); ++t)
    threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  if (failed) return failed;
  // Sorting must wait until the workers are done, since it breaks the match between entries and
  // sources. It puts folders before their contents, so the loop below already knows the id of a
  // parent.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::lock_guard<std::mutex> lock(mu_);
  Tx tx(db_);
  if (!tx.ok()) return 5;
  // One version covers all items of all users here, which is the case of many items per version
  // that snapshot_page has to page through.
  uint64_t v = next_version();
  for (int64_t uid : uids) {
    // Folder ids differ between users, so the map starts empty for each; the blobs are shared
    // through the hash.
    std::map<std::string, int64_t> folders;
    for (const Entry& e : entries) {
      std::string parent = path_parent(e.path);
      Item item = new_item(uid, e.path, parent.empty() ? 0 : folders[parent], e.is_dir, v, e.ots, uid);
      item.size = e.size;
      item.md5 = e.md5;
      int64_t obj = 0;
      // A path that is already live in a drive fails here and undoes the seed for all users.
      if (int rc = insert_item(item, obj)) {
        err = "cannot add " + e.path + " to the drive";
        return rc;
      }
      if (e.is_dir) folders[e.path] = obj;
    }
  }
  return tx.commit();
}

}  // namespace portal
