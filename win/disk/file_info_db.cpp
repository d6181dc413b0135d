/*
 * Builds, reads and patches the item records of DB_FILES, and checks and opens that database at
 * start. A record is a serialised object with a fixed-size file_info blob and its strings; a state
 * wraps up to two records, "remote" and "local", which FI_Split takes apart into item_parts. At
 * start db_prepare runs db_check, has backup_corrupted_db move a damaged store away, opens the
 * database and empties it when a reset is due. The check and the backup both close the shared
 * environment, so no db_env pointer obtained earlier may be in use across them.
 */
#include "file_info_db.h"

#include <cstring>

#include "account.h"
#include "config.h"
#include "db3.h"
#include "file_win.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "path_rules.h"

namespace {

// Reads a blob value of a serialised object; false when absent.
bool get_blob(std::string_view data, const char* key, std::string_view* out) {
  // The view handed out points into data and lives no longer than it; FI_Store depends on this to
  // find the blob's place in the record.
  const void* p = nullptr;
  int size = 0;
  if (data.empty() || !binn_object_get(data.data(), data.size(), key, BINN_BLOB, &p, &size)) return false;
  *out = std::string_view(static_cast<const char*>(p), static_cast<size_t>(size));
  return true;
}

// An absent key reads as "". FI_Create leaves empty strings out of the record, so the two cases
// mean the same.
std::string get_str(std::string_view data, const char* key) {
  const char* s = data.empty() ? nullptr : binn_object_str(data.data(), data.size(), key);
  return s ? s : "";
}

// Keeps the low 16 bits for the length fields of file_info: 65541 is stored as 5. The string in
// the record is not shortened.
int16_t low16(size_t n) { return static_cast<int16_t>(static_cast<uint16_t>(n & 0xFFFF)); }

enum class find_mode { rw, ro, ci };

// Shared body of the three FI_Find2 lookups. A failed read and a row without a value both end in
// nullopt and differ only in the log line, where src names the caller.
std::optional<std::string> find(db_env* db, const std::string& path, item_parts* parts, const char* src, find_mode mode,
                                bool exclude) {
  // Cleared before the read, so a failed lookup cannot leave the parts of an earlier path behind.
  if (parts) *parts = item_parts{};
  int err = 0;
  std::optional<std::string> state;
  switch (mode) {
    case find_mode::rw:
      state = db_get(db, DB_FILES, path, &err);
      break;
    case find_mode::ro:
      state = db_get_ro(db, DB_FILES, path, &err);
      break;
    case find_mode::ci:
      state = db_get_ci(db, DB_FILES, path, &err, exclude);
      // A miss is an ordinary outcome of the case-insensitive search; with the code cleared it is
      // logged as a missing value and not as a database error.
      if (err == DB_NOTFOUND) err = 0;
      break;
  }
  if (!src) src = "";
  if (err != 0) {
    if (mode == find_mode::ro)
      LOG_ERROR("db_get_ro (%s) error=%i (src=%s)", path.c_str(), err, src);
    else
      LOG_ERROR("db_get (%s) error=%i (src=%s)", path.c_str(), err, src);
    return std::nullopt;
  }
  if (!state) {
    LOG_ERROR("no value for (%s) (src=%s)", path.c_str(), src);
    return std::nullopt;
  }
  if (parts) FI_Split(*state, parts);
  return state;
}

}  // namespace

// The length is bounded because the field need not end in a zero byte.
std::string fi_permissions(const file_info& fi) { return std::string(fi.permissions, strnlen(fi.permissions, 5)); }

bool fi_has_marker(const file_info& fi, const char* marker) {
  return fi_permissions(fi).find(marker) != std::string::npos;
}

// Null leaves the field as it was, while "" empties it. Clearing first removes the tail of a
// longer old value; text beyond the field's size is cut, and a value that fills it has no
// terminator.
void fi_set_permissions(file_info& fi, const char* permissions) {
  if (permissions == nullptr) return;
  std::memset(fi.permissions, 0, sizeof fi.permissions);
  std::memcpy(fi.permissions, permissions, strnlen(permissions, sizeof fi.permissions));
}

// Builds one complete record, or returns null when any part cannot be stored. Two times are not
// taken from parameters of their own: second_ts starts equal to original_ts, and record_ts is the
// moment of creation.
binn_handle FI_Create(uint64_t version, uint64_t original_ts, uint64_t size, uint8_t is_dir, uint8_t is_symlink,
                      uint8_t is_shared, uint8_t is_deleted, uint8_t is_renamed, const char* permissions,
                      uint32_t created_by, uint32_t modified_by, uint32_t deleted_by, uint64_t deleted_ts,
                      uint32_t renamed_by, uint64_t renamed_ts, uint32_t locked_by, uint64_t locked_ts,
                      uint8_t can_unlock, uint64_t revision, const char* name, const char* id, const char* etag,
                      const char* renamed_to, const char* storageId, const char* parentId, const char* extra_id,
                      const char* extra_iblockId, const char* extra_sectionId, const char* extra_linkSectionId,
                      const char* extra_rootSectionId, const char* extra_name, const char* cmd_params,
                      uint32_t is_local_part) {
  binn_handle obj(binn_object());
  if (!obj) return nullptr;
  file_info fi;
  // The struct is stored as raw bytes, so it is zeroed as a whole; padding and fields not set
  // below then have a fixed value.
  std::memset(&fi, 0, sizeof fi);
  fi.version = version;
  fi.original_ts = original_ts;
  fi.second_ts = original_ts;
  fi.size = size;
  fi.is_dir = is_dir;
  fi.is_symlink = is_symlink;
  fi.is_shared = is_shared;
  fi.is_deleted = is_deleted;
  fi.is_renamed = is_renamed;
  if (permissions) std::memcpy(fi.permissions, permissions, strnlen(permissions, sizeof fi.permissions));
  fi.created_by = created_by;
  fi.modified_by = modified_by;
  fi.deleted_by = deleted_by;
  fi.renamed_by = renamed_by;
  fi.locked_by = locked_by;
  fi.renamed_ts = renamed_ts;
  fi.locked_ts = locked_ts;
  fi.can_unlock = can_unlock;
  fi.revision = revision;
  fi.deleted_ts = deleted_ts;
  fi.record_ts = now_ms();
  fi.is_local_part = is_local_part;

  const struct {
    const char* key;
    const char* value;
    int16_t* len;
  } texts[] = {
      {"name", name, &fi.name_len},
      {"id", id, &fi.id_len},
      {"etag", etag, &fi.etag_len},
      {"renamed_to", renamed_to, &fi.renamed_to_len},
      {"storageId", storageId, &fi.storage_id_len},
      {"parentId", parentId, &fi.parent_id_len},
      {"extra_id", extra_id, &fi.extra_id_len},
      {"extra_iblockId", extra_iblockId, &fi.extra_iblock_id_len},
      {"extra_sectionId", extra_sectionId, &fi.extra_section_id_len},
      {"extra_linkSectionId", extra_linkSectionId, &fi.extra_link_section_id_len},
      {"extra_rootSectionId", extra_rootSectionId, &fi.extra_root_section_id_len},
      {"extra_name", extra_name, &fi.extra_name_len},
      {"cmd_params", cmd_params, &fi.cmd_params_len},
  };
  // This loop must come before the "fi" blob is stored, because it fills the length fields inside
  // fi. A null or empty text gets no key and keeps length 0.
  for (const auto& t : texts) {
    if (t.value == nullptr || *t.value == 0) continue;
    if (!binn_object_set(obj.get(), t.key, BINN_STRING, t.value, 0)) return nullptr;
    *t.len = low16(std::strlen(t.value));
  }
  const uint16_t vi = ITEM_RECORD_VI;
  if (!binn_object_set(obj.get(), "fi", BINN_BLOB, &fi, static_cast<int>(sizeof fi)) ||
      !binn_object_set(obj.get(), "v", BINN_STRING, ITEM_RECORD_V, 0) ||
      !binn_object_set(obj.get(), "vi", BINN_UINT16, &vi, 0))
    return nullptr;
  return obj;
}

// Rebuilds a record from its pieces under the given name, for example after FI_GetStrings read the
// old strings. Lengths are computed afresh, and second_ts and record_ts are set anew by FI_Create,
// not carried over from fi.
std::optional<std::string> FI_CreateFrom(const file_info& fi, const item_strings& s, const char* name) {
  const std::string perms = fi_permissions(fi);
  binn_handle rec = FI_Create(fi.version, fi.original_ts, fi.size, fi.is_dir, fi.is_symlink, fi.is_shared, fi.is_deleted,
                   fi.is_renamed, perms.c_str(), fi.created_by, fi.modified_by, fi.deleted_by, fi.deleted_ts,
                   fi.renamed_by, fi.renamed_ts, fi.locked_by, fi.locked_ts, fi.can_unlock, fi.revision, name,
                   s.id.c_str(), s.etag.c_str(), s.renamed_to.c_str(), s.storageId.c_str(), s.parentId.c_str(),
                   s.extra_id.c_str(), s.extra_iblockId.c_str(), s.extra_sectionId.c_str(),
                   s.extra_linkSectionId.c_str(), s.extra_rootSectionId.c_str(), s.extra_name.c_str(),
                   s.cmd_params.c_str(), fi.is_local_part);
  if (!rec) return std::nullopt;
  return binn_bytes(rec.get());
}

// A null pointer leaves that side out of the state, so FI_Split later reports it as absent. The
// empty string means failure; no half-built state is returned.
std::string FI_MakeState(const std::string* remote_blob, const std::string* local_blob) {
  binn_handle obj(binn_object());
  if (!obj) return {};
  if (remote_blob &&
      !binn_object_set(obj.get(), "remote", BINN_BLOB, remote_blob->data(), static_cast<int>(remote_blob->size())))
    return {};
  if (local_blob &&
      !binn_object_set(obj.get(), "local", BINN_BLOB, local_blob->data(), static_cast<int>(local_blob->size())))
    return {};
  return binn_bytes(obj.get());
}

// Copies the fixed part out of a record after checking version and size. The bytes are copied, not
// cast, since a blob inside a serialised object need not be aligned for the struct.
std::optional<file_info> FI_Fetch(std::string_view record) {
  if (record.empty()) return std::nullopt;
  // Stays 0 when the key is missing, so such a record is judged as version 0.
  uint16_t vi = 0;
  binn_object_get(record.data(), record.size(), "vi", BINN_UINT16, &vi, nullptr);
  if (vi != ITEM_RECORD_VI) {
    LOG_ERROR("FI_fetch ERROR: version mismatch (%i, expected %i)", static_cast<int>(vi),
              static_cast<int>(ITEM_RECORD_VI));
    return std::nullopt;
  }
  std::string_view fi_bytes;
  if (!get_blob(record, "fi", &fi_bytes)) return std::nullopt;
  if (fi_bytes.size() != FILE_INFO_SIZE) {
    // A damaged row: never read past the blob.
    LOG_ERROR("FI_fetch ERROR: wrong size (%i, expected %i)", static_cast<int>(fi_bytes.size()),
              static_cast<int>(FILE_INFO_SIZE));
    return std::nullopt;
  }
  file_info fi;
  std::memcpy(&fi, fi_bytes.data(), FILE_INFO_SIZE);
  return fi;
}

// Overwrites the fixed part in place; the record keeps its size and its strings. A caller that
// changes a string needs a new record, because the lengths in fi would no longer match. On false
// the record is untouched.
bool FI_Store(std::string& record, const file_info& fi) {
  std::string_view fi_bytes;
  if (!get_blob(record, "fi", &fi_bytes) || fi_bytes.size() != FILE_INFO_SIZE) return false;
  const size_t offset = static_cast<size_t>(fi_bytes.data() - record.data());
  std::memcpy(&record[offset], &fi, FILE_INFO_SIZE);
  return true;
}

// Sets only what it finds, so parts should be fresh. A blob that is present but does not decode
// leaves its info empty; check_rows recognises damage by exactly that combination.
int FI_Split(std::string_view state, item_parts* parts) {
  std::string_view blob;
  if (get_blob(state, "local", &blob)) {
    parts->local_blob = std::string(blob);
    if (!blob.empty())
      if (auto fi = FI_Fetch(blob)) parts->local_info = fi;
  }
  if (get_blob(state, "remote", &blob)) {
    parts->remote_blob = std::string(blob);
    if (!blob.empty())
      if (auto fi = FI_Fetch(blob)) parts->remote_info = fi;
  }
  return 0;
}

// Unlike the FI_Find2 family, this logs nothing itself and hands the database's result code to the
// caller, who can tell a missing row from a failure.
std::optional<std::string> FI_Read(db_env* db, const std::string& path, item_parts* parts, int* err) {
  if (parts) *parts = item_parts{};
  int rc = 0;
  auto state = db_get(db, DB_FILES, path, &rc);
  if (err) *err = rc;
  if (state && parts) FI_Split(*state, parts);
  return state;
}

std::optional<std::string> FI_Find2(db_env* db, const std::string& path, item_parts* parts, const char* src) {
  return find(db, path, parts, src, find_mode::rw, false);
}

std::optional<std::string> FI_Find2_ro(db_env* db, const std::string& path, item_parts* parts, const char* src) {
  return find(db, path, parts, src, find_mode::ro, false);
}

std::optional<std::string> FI_Find2_ci(db_env* db, const std::string& path, item_parts* parts, const char* src,
                                       bool exclude_exact) {
  return find(db, path, parts, src, find_mode::ci, exclude_exact);
}

// Every field of s is assigned, "" for an absent key, so an old s can be reused. The record's
// "name" is not among them; FI_CreateFrom takes it separately.
int FI_GetStrings(std::string_view record, item_strings* s) {
  s->id = get_str(record, "id");
  s->cmd_params = get_str(record, "cmd_params");
  s->etag = get_str(record, "etag");
  s->storageId = get_str(record, "storageId");
  s->parentId = get_str(record, "parentId");
  s->extra_id = get_str(record, "extra_id");
  s->extra_iblockId = get_str(record, "extra_iblockId");
  s->extra_sectionId = get_str(record, "extra_sectionId");
  s->extra_linkSectionId = get_str(record, "extra_linkSectionId");
  s->extra_rootSectionId = get_str(record, "extra_rootSectionId");
  s->extra_name = get_str(record, "extra_name");
  s->renamed_to = get_str(record, "renamed_to");
  return 0;
}

std::string FI_GetString(std::string_view record, const char* key) { return get_str(record, key); }

uint64_t for_each_name_of_id(db_env* db, const char* id, const name_of_id_fn& cb) {
  if (id == nullptr) {
    LOG_ERROR("ID is null");
    return 0;
  }
  return db_for_each(
      db, DB_IDS, std::string_view(id), 0,
      [&](db_env* e, int kind, uint64_t index, std::string_view key, std::string_view path) {
        // The wrapper returns 0 whatever the callback does, so a callback cannot report an error
        // or ask for an early end.
        if (cb) cb(e, kind, index, key, path);
        return 0;
      },
      nullptr);
}

// The callback sees only rows in which both sides decoded, so it may use local_info and
// remote_info without testing them. Other rows are logged and passed over, and one bad row does
// not end the walk.
uint64_t for_each_snapshot_db_item(db_env* db, std::string_view path_prefix, const snapshot_item_walk_fn& cb) {
  return db_for_each(
      db, DB_FILES, path_prefix, 0,
      [&](db_env* e, int kind, uint64_t index, std::string_view path, std::string_view state) {
        if (state.empty()) {
          LOG_ERROR("FI_get_attr ERROR: wrong_format (1)\n");
          return 0;
        }
        item_parts parts;
        FI_Split(state, &parts);
        if (!parts.local_blob && !parts.remote_blob) {
          LOG_ERROR("FI_get_attr ERROR: wrong_format (2)\n");
          return 0;
        }
        if (!parts.local_info || !parts.remote_info) {
          LOG_ERROR("Failed to read item status! (%s)", std::string(path).c_str());
          return 0;
        }
        if (cb) cb(e, kind, index, state, path, parts);
        return 0;
      },
      nullptr);
}

// Finds the path of a live item whose id ends with part, ignoring case. The id table alone is not
// enough: each candidate is looked up in DB_FILES and must have a local side that is neither
// deleted nor renamed.
std::string find_path_by_id_part(db_env* db, const char* part) {
  std::string found;
  if (part == nullptr || *part == 0) return found;  // an empty part would match every id
  db_for_each(
      db, DB_IDS, std::nullopt, 0,
      [&](db_env* e, int, uint64_t, std::string_view id, std::string_view path_view) {
        if (!ends_with_ci(std::string(id).c_str(), part)) return 0;
        const std::string path(path_view);
        item_parts parts;
        auto state = FI_Find2(e, path, &parts, "part_iterator");
        if (!state || !parts.local_blob || !parts.local_info || parts.local_info->is_deleted ||
            parts.local_info->is_renamed) {
          LOG_TRACE("Not exists: %s", path.c_str());
        } else {
          LOG_TRACE("Found by id part: %s", path.c_str());
          // The walk goes on after a match, so with several live matches the last one visited is
          // returned.
          found = path;
        }
        return 0;
      },
      nullptr);
  return found;
}

// --- preparation and check -------------------------------------------------

namespace {

constexpr const char kDbSuffix[] = "/files.mdb";
constexpr const char kUpgradeMarker[] = "/.upgrade8";

// SQLite's extended codes keep the primary code in the low byte: 267, a form of SQLITE_CORRUPT,
// masks to 11.
bool is_damage(int rc) {
  rc &= 0xFF;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// PRAGMA quick_check: every line but "ok", and a damaged store, count.
int quick_check(sqlite3* db) {
  int problems = 0;
  db3_stmt st;
  int rc = st.prepare(db, "PRAGMA quick_check");
  if (rc == SQLITE_OK) {
    while ((rc = st.step_busy()) == SQLITE_ROW) {
      const std::string line(st.text(0));
      if (line == "ok") continue;
      LOG_ERROR("quick_check: %s", line.c_str());
      ++problems;
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) {
    // Only damage counts as a problem. Another error, such as a database that stays busy, is
    // logged but must not cause a healthy store to be moved away.
    if (is_damage(rc)) {
      LOG_ERROR("Corrupted DB");
      ++problems;
    } else {
      LOG_ERROR("quick_check failed, err=%i", rc);
    }
  }
  return problems;
}

// A file that the normal open refused: damage only when SQLite says so.
int probe_unopenable(const std::string& file) {
  // No file means no damage: on a first start there is nothing to back up.
  if (!utf8_FileExists(file.c_str())) return 0;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  int problems = 0;
  if (rc == SQLITE_OK) {
    // SQLite may open a file without reading its contents, so a successful open proves little and
    // the check has to run a statement.
    problems = quick_check(raw);
  } else if (is_damage(rc)) {
    LOG_ERROR("Corrupted DB");
    problems = 1;
  }
  // Also needed after a failed open, since sqlite3_open_v2 usually hands out a handle even then.
  sqlite3_close_retry(raw);
  return problems;
}

// Rows whose item_state or a present part does not decode.
int check_rows(db_env* env) {
  // Looks for damage that SQLite cannot see: rows that are sound for the database but whose stored
  // objects do not decode.
  int problems = 0;
  int walk_rc = 0;
  db_for_each(
      env, DB_FILES, std::nullopt, 0,
      [&](db_env*, int, uint64_t, std::string_view path_view, std::string_view state) {
        const std::string path(path_view);
        item_parts parts;
        FI_Split(state, &parts);
        if (!parts.local_blob && !parts.remote_blob) {
          LOG_ERROR("(%s) undecodable record!", path.c_str());
          ++problems;
          return 0;
        }
        if ((parts.local_blob && !parts.local_info) || (parts.remote_blob && !parts.remote_info)) {
          LOG_ERROR("(%s) undecodable record part!", path.c_str());
          ++problems;
          return 0;
        }
        // A row with just one side is logged but not counted, so it does not lead to the whole
        // database being replaced.
        if (!parts.local_info || !parts.remote_info)
          LOG_ERROR("(%s) incomplete record (%p, %p)!", path.c_str(),
                    parts.remote_blob ? static_cast<const void*>(parts.remote_blob->data()) : nullptr,
                    parts.local_blob ? static_cast<const void*>(parts.local_blob->data()) : nullptr);
        return 0;
      },
      &walk_rc);
  if (is_damage(walk_rc)) {
    LOG_ERROR("Corrupted DB");
    ++problems;
  }
  return problems;
}

}  // namespace

// Returns the number of problems, 0 for a sound or absent database. The path comes without the
// ".db3" ending that the file on disk has. The environment is closed before and after, so the
// caller can rename the files or open them anew.
int db_check(const std::string& path) {
  const uint64_t start = now_ms();
  db_env_close();
  int problems = 0;
  if (db_env* env = db_open(path, nullptr, "db_check")) {
    {
      // The row lock covers only the quick check and is released at the end of this block, before
      // check_rows starts its walk.
      auto lock = db_lock_rows(env);
      problems += quick_check(env->connection);
    }
    problems += check_rows(env);
  } else {
    problems += probe_unopenable(path + ".db3");
  }
  LOG_TRACE("Check time: %llu ms", static_cast<unsigned long long>(now_ms() - start));
  db_env_close();
  return problems;
}

// Moves the database aside so that the next open starts with a new one. Returns the number of
// failed file steps; if there are any, the rows are deleted in place instead, and the result of
// that goes only to the log.
int backup_corrupted_db(const std::string& path, Account& account) {
  LOG_TRACE("Backup corrupted DB");
  db_env_close();
  const std::string file = path + ".db3";
  int failures = 0;
  // The write-ahead log moves with its database: replayed onto a new file it
  // would bring the damage back.
  for (const std::string& from : {file, file + "-wal"}) {
    const std::string to = from + ".corrupted";
    // An earlier backup is removed first to free the name, so one generation is kept.
    if (utf8_FileExists(to.c_str()) && utf8_unlink(to.c_str()) != 0) ++failures;
    if (utf8_FileExists(from.c_str()) && utf8_rename_file_nc(from.c_str(), to.c_str()) != 0) ++failures;
  }
  const std::string shm = file + "-shm";
  // The shared-memory file is only an index of the write-ahead log that SQLite rebuilds, so it is
  // deleted and not kept.
  if (utf8_FileExists(shm.c_str()) && utf8_unlink(shm.c_str()) != 0) ++failures;
  if (failures != 0) {
    LOG_ERROR("Backup corrupted DB failed with %i errors", failures);
    LOG_TRACE("Unable to backup DB, will try to reset current DB");
    db_env* env = db_open(path, &account, "backup_corrupted_db");
    const int res = env ? db_delete_all(env) : SQLITE_CANTOPEN;
    LOG_TRACE("RES=%i", res);
  }
  // The saved version goes back to zero along with the rows, whether the files were moved or
  // emptied in place.
  save_max_version(account.server, account.login, 0, 0);
  return failures;
}

// Returns the open environment for the account, or null. err becomes 2 when the database cannot be
// opened and 5 when it cannot be opened again after a reset.
db_env* db_prepare(Account& account, int* err) {
  const std::string path = account_path(account.server, account.login, kDbSuffix);
  const int problems = db_check(path);
  if (problems == 0) {
    LOG_TRACE("DB OK");
  } else {
    LOG_ERROR("DB errors cnt=%i", problems);
    backup_corrupted_db(path, account);
  }
  db_env* env = db_open(path, &account, "db_prepare");
  if (env == nullptr) {
    LOG_ERROR("Can't open DB (%s), err=%i", path.c_str(), 0);
    if (err) *err = 2;
    return nullptr;
  }

  const bool marker = utf8_FileExists(account_path(account.server, account.login, kUpgradeMarker).c_str());
  const std::string reset = get_account_setting(account.server, account.login, "reset");
  // With the marker present, an empty setting skips this block, "false" is only logged, and a text
  // containing "true" resets. Without the marker a reset is done whatever the setting says.
  if (!(marker && reset.empty())) {
    LOG_TRACE("RESET: %s", marker ? reset.c_str() : "upgrade8");
    if (!marker || reset.find("true") != std::string::npos) {
      LOG_TRACE("Resetting DB");
      int res = db_delete_all(env);
      const int ev = reopen_ev_db(account);
      LOG_TRACE("OPEN event DB res=%i", ev);
      if (ev == 0) {
        // Results are joined bit by bit, so res is nonzero if any step failed, but after several
        // failures it is no single error code.
        res |= clear_ev_db();
        close_ev_db();
      } else {
        res |= ev;  // the queue was not emptied
      }
      if (res != 0)
        LOG_TRACE("err=%i", res);
      else
        LOG_TRACE("OK");
      // Only a complete reset counts as done; otherwise the request (or the
      // missing marker) stays and the next start resets again.
      if (res == 0) set_account_setting(account.server, account.login, "reset", "false");
      save_max_version(account.server, account.login, 0, 0);
      // The environment is fetched again after the reset, and only this pointer is returned to the
      // caller.
      env = db_open(path, &account, "db_prepare");
      if (env == nullptr) {
        LOG_ERROR("Can't re-create DB (%s), err=%i", path.c_str(), 0);
        if (err) *err = 5;
        return nullptr;
      }
      if (res == 0)
        write_account_str(account.server, account.login, kUpgradeMarker, "8");
      else
        LOG_ERROR("Reset failed, err=%i", res);
    }
  }
  if (env->connection == nullptr) return nullptr;
  if (err) *err = 0;
  return env;
}
