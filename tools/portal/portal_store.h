// The emulator's state: users, drive items and file contents.
//
// Invariants:
// - One SQLite file (<state>/portal.db) holds users and items; contents are
//   immutable blobs named by their MD5 under <state>/content/, so a download
//   streams a blob while a later write of the same path makes a new one.
// - Every change takes one version: UTC milliseconds, strictly above every
//   earlier version. All items a change touches carry that version. Versions
//   are taken and committed under one lock, so a reader never sees a newer
//   version before an older one is committed (snapshot paging relies on it).
// - A deleted item keeps its row (deleted = 1) as the tombstone the snapshot
//   reports; at most one live item per user and path.
// - Every method takes the store's lock; callers hold no lock of their own.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "portal_util.h"

struct sqlite3;
struct sqlite3_stmt;

namespace portal {

struct Item {
  int64_t obj = 0;  // object number, unique in the whole portal
  int64_t uid = 0;  // owner of the drive
  std::string path;
  int64_t parent = 0;  // object number of the folder, 0 for the drive's root
  bool is_dir = false;
  uint64_t size = 0;
  std::string md5;  // content hash, the etag; empty for folders
  uint64_t version = 0;
  uint64_t ots = 0;  // original timestamp, ms
  uint64_t revision = 0;
  int64_t created_by = 0;
  int64_t modified_by = 0;
  bool deleted = false;
  int64_t deleted_by = 0;
  std::string permission;
  bool shared = false;
  int64_t lock_by = 0;  // 0: not locked
  uint64_t lock_ts = 0;
  bool lock_can_unlock = false;
};

struct User {
  int64_t uid = 0;
  std::string login;
};

// A write of the storage API on one item: its place and, for a file, its
// content and original timestamp. obj 0 makes a new item of the kind
// is_dir names; an empty path keeps the item where it is.
struct Write {
  int64_t uid = 0;
  int64_t obj = 0;
  bool is_dir = false;
  std::string path;
  bool has_content = false;
  std::string md5;
  uint64_t size = 0;
  bool has_ots = false;
  uint64_t ots = 0;
  int64_t by = 0;
};

// Results are 0 or an errno value: 2 no such item, 17 the path is taken,
// 20 a parent is a file, 21 the path is a folder, 22 bad path or argument,
// 11 the caller's version is not the item's, 5 storage failure.
class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int open(const std::string& dir, std::string& err);
  const std::string& dir() const { return dir_; }

  // Adds the user or sets a new password; passwords are kept salted and hashed.
  int set_user(const std::string& login, const std::string& password, User& out);
  bool check_password(const std::string& login, const std::string& password, User& out);
  bool find_user(const std::string& login, User& out);
  bool find_user(int64_t uid, User& out);
  std::vector<User> users();

  // Contents. A blob is written to a temporary file and renamed to its hash.
  class BlobWriter {
   public:
    explicit BlobWriter(Store& store);
    ~BlobWriter();
    BlobWriter(const BlobWriter&) = delete;
    BlobWriter& operator=(const BlobWriter&) = delete;
    bool ok() const { return fd_ >= 0; }
    bool write(const char* data, size_t len);
    uint64_t size() const { return size_; }
    std::string digest() const;  // MD5 of what was written so far
    // Two marks of the current end (both 0 at first): rewind(slot) cuts
    // what was written after that mark, so a part can be undone or sent again.
    static constexpr int kMarks = 2;
    void mark(int slot);
    bool rewind(int slot);
    void copy_mark(int from, int to);
    uint64_t marked(int slot) const { return mark_size_[slot]; }
    int commit(std::string& md5, uint64_t& size);  // 0 or errno
   private:
    Store& store_;
    std::string temp_;
    int fd_ = -1;
    Md5 md5_;
    Md5 mark_md5_[kMarks];
    uint64_t size_ = 0;
    uint64_t mark_size_[kMarks] = {0, 0};
  };
  std::string blob_path(const std::string& md5) const;
  int import_file(const std::string& local_path, std::string& md5, uint64_t& size);

  // Changes; missing parent folders are created with the same version.
  int put_file(int64_t uid, const std::string& path, const std::string& md5, uint64_t size, uint64_t ots,
               int64_t by, Item& out);
  int make_dir(int64_t uid, const std::string& path, int64_t by, Item& out);
  // Same object at a new path; the items below a folder follow it (their
  // versions stay, the folder alone reports the rename).
  int rename(int64_t uid, const std::string& from, const std::string& to, int64_t by, Item& out);
  // Deletes the item and everything below it. expected_version != 0: result
  // 11 with out = the current item when it differs.
  int remove(int64_t obj, int64_t by, uint64_t expected_version, Item& out);
  int set_lock(int64_t obj, int64_t by, uint64_t ts, bool can_unlock, Item& out);  // by 0: unlock
  int set_attr(int64_t obj, const std::string* permission, const bool* shared, Item& out);
  // Carries out a write; changed is false (and no version is taken) when
  // the item already is as asked. 22 also when a folder would move below
  // itself.
  int write(const Write& w, Item& out, bool& changed);

  bool find_path(int64_t uid, const std::string& path, Item& out);  // live items only
  bool find_obj(int64_t obj, Item& out);
  // A live item whose path equals path in ASCII letter case, other than except.
  bool find_path_nocase(int64_t uid, const std::string& path, int64_t except, Item& out);
  uint64_t used_bytes(int64_t uid);  // sizes of the live files
  bool drive_empty(int64_t uid);
  // Items in (version, obj) order after (after_version, after_obj);
  // more = there are further items.
  int snapshot_page(int64_t uid, uint64_t after_version, int64_t after_obj, bool with_deleted, size_t limit,
                    std::vector<Item>& out, bool& more);
  std::vector<Item> tree(int64_t uid);  // live items by path

  // Copies a local tree into the drives of the given users (one version).
  int seed(const std::vector<int64_t>& uids, const std::string& local_dir, std::string& err);

 private:
  uint64_t next_version();
  int exec(const char* sql);
  int ensure_parents(int64_t uid, const std::string& path, uint64_t version, int64_t by, int64_t& parent);
  int insert_item(const Item& item, int64_t& obj);
  int move_item(const Item& it, const std::string& to, uint64_t version, int64_t by);

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;  // kept prepared: seeds insert many rows
  std::string dir_;
  uint64_t last_version_ = 0;
  std::string temp_prefix_;                // temporary blob names: prefix + counter
  std::atomic<uint64_t> temp_counter_{0};
};

}  // namespace portal
