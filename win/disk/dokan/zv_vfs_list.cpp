// Folder listings of the drive (the library's FindFiles): the items that
// have a copy in the cache folder, then the items of the files database
// that live on the portal only. A name is listed once: the cache copy wins.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "download.h"
#include "encoding.h"
#include "file_info_db.h"
#include "file_win.h"
#include "log_line.h"
#include "path_rules.h"
#include "platform/win_errors.h"
#include "sdb.h"
#include "zv_vfs.h"

namespace {

using ull = unsigned long long;

// The names listed by the running call of this thread, with what was
// reported for them; a listing of the files database's items adds only
// names not listed from the cache.
thread_local std::map<std::u16string, WIN32_FIND_DATAW> t_listed;

// Times of the records are milliseconds since 1970; whole seconds, in 64
// bits (a 32-bit count of seconds ends in 2038).
FILETIME filetime_of_ms(uint64_t ms) { return filetime_of_value((ms / 1000) * 10000000ULL + FILETIME_UNIX_EPOCH); }

uint64_t creation_ms(const file_info& fi) { return fi.reserved0 != 0 ? fi.reserved0 : fi.second_ts; }

// Whether the row is one the database pass lists (both sides, not gone on
// the portal, not gone here unless its copy is still in the cache, not
// "not found", not an ignored folder).
bool listed_from_db(const std::string& path, const item_parts& parts) {
  if (!parts.remote_info || !parts.local_info) return false;
  const file_info& R = *parts.remote_info;
  const file_info& L = *parts.local_info;
  if (R.is_deleted || R.is_renamed) return false;
  if (L.is_deleted || L.is_renamed) {
    const std::string cache = vfs_cache_path(path);
    const bool exists = !cache.empty() && utf8_FileExists(cache.c_str());
    LOG_TRACE("(%s) exists=%i", cache.c_str(), exists ? 1 : 0);
    if (!exists) return false;
  }
  if (fi_has_marker(L, "NF")) return false;
  if (R.is_dir && IsBlacklisted(path)) return false;
  return true;
}

}  // namespace

bool vfs_find_data(const item_parts& parts, const std::u16string& name, WIN32_FIND_DATAW* out) {
  *out = WIN32_FIND_DATAW{};
  if (!parts.remote_info || !parts.local_info) return false;
  // The name is never cut: a cut name would name another item.
  if (name.empty() || name.size() >= MAX_PATH) return false;
  const file_info& R = *parts.remote_info;
  const file_info& L = *parts.local_info;
  DWORD attributes;
  if (R.is_dir) {
    attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
    if (name == u".tmp") attributes |= FILE_ATTRIBUTE_HIDDEN;
  } else {
    attributes = R.version <= L.version
                     ? FILE_ATTRIBUTE_ARCHIVE
                     : FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_REPARSE_POINT |
                           FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_ARCHIVE;
    if (fi_permissions(R) == "R") attributes |= FILE_ATTRIBUTE_READONLY;
  }
  // A file the portal has a newer version of is shown as an open will
  // fetch it: the portal's size and time (a program reads as many bytes as
  // the listing promised).
  const file_info& shown = !R.is_dir && R.version > L.version ? R : L;
  uint64_t created = creation_ms(shown);
  if (created < 1000) created = creation_ms(R);
  uint64_t written = shown.second_ts;
  if (written < 1000) written = R.second_ts;
  const uint64_t size = shown.size != 0 ? shown.size : R.size;
  out->dwFileAttributes = attributes;
  out->ftCreationTime = filetime_of_ms(created);
  out->ftLastAccessTime = filetime_of_ms(written);
  out->ftLastWriteTime = filetime_of_ms(written);
  out->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  name.copy(out->cFileName, name.size());
  return true;
}

bool vfs_placeholder_data(const std::string& server_path, WIN32_FIND_DATAW* out) {
  db_env* db = vfs_db();
  if (!db || server_path.size() < 2) return false;
  item_parts parts;
  int err = 0;
  if (!FI_Read(db, server_path, &parts, &err) || !listed_from_db(server_path, parts)) return false;
  const auto name = utf8_to_wide(server_path.substr(server_path.rfind('/') + 1));
  return name && vfs_find_data(parts, *name, out);
}

bool vfs_folder_has_items(const std::string& server_path) {
  db_env* db = vfs_db();
  if (!db || server_path.empty()) return false;
  std::string prefix = server_path;
  if (prefix.back() != '/') prefix += '/';
  bool found = false;
  int rc = 0;
  db_iterate(
      db, DB_FILES, std::string_view(prefix), 0,
      [&](db_env*, int, uint64_t, std::string_view key, std::string_view value) {
        const std::string_view name = key.substr(std::min(key.size(), prefix.size()));
        if (name.empty() || name.find('/') != std::string_view::npos) return 0;
        item_parts parts;
        FI_Split(value, &parts);
        found = listed_from_db(std::string(key), parts);
        return found ? 1 : 0;
      },
      &rc);
  return found;
}

NTSTATUS FendoFindFiles2(LPCWSTR FileName, PFillFindData FillFindData, DOKAN_FILE_INFO* info) {
  t_listed.clear();
  const NTSTATUS mres = MirrorFindFiles(FileName, FillFindData, info);
  const NTSTATUS bres = FendoFindFiles(FileName, FillFindData, info);
  if (mres != bres)
    LOG_ERROR("MRES didn't match, mres=0x%x, bres=0x%x", static_cast<unsigned>(mres), static_cast<unsigned>(bres));
  return mres;
}

NTSTATUS MirrorFindFiles(LPCWSTR FileName, PFillFindData FillFindData, DOKAN_FILE_INFO* info) {
  std::u16string wide;
  if (!GetFilePath(wide, FileName)) return STATUS_OBJECT_NAME_INVALID;
  std::string folder = wide_to_utf8(wide).value_or(std::string());
  LOG_TRACE("FindFiles : %s\n", folder.c_str());
  std::vector<WIN32_FIND_DATAW> entries;
  if (int err = zv::find_files(folder, entries)) return vfs_status(err);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const bool root = FileName && FileName[0] == u'\\' && !FileName[1];
  int seen = 0;
  for (WIN32_FIND_DATAW& entry : entries) {
    ++seen;
    const std::u16string name(entry.cFileName);
    const std::string utf8 = wide_to_utf8(name).value_or(std::string());
    const std::string joined = folder + "/" + utf8;
    const bool exists = utf8_FileExists(joined.c_str());
    LOG_TRACE("Cache item: (%s) ex=%i", joined.c_str(), exists ? 1 : 0);
    if (!exists || (root && (name == u"." || name == u".."))) continue;
    // A download in progress is no item of the drive.
    if (dl_is_temp_name(utf8)) continue;
    t_listed[name] = entry;
    if (FillFindData(&entry, info)) break;
  }
  LOG_TRACE("FindFiles (cache) return %d entries in %s", seen, folder.c_str());
  return STATUS_SUCCESS;
}

int db_ff_iterator(std::string_view path, std::string_view state, ff_context& ctx) {
  if (path.size() <= ctx.prefix.size()) return 0;
  std::string_view name = path.substr(ctx.prefix.size());
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  // Rows below the folder's children come in the same walk.
  if (name.empty() || name.find('/') != std::string_view::npos) return 0;
  item_parts parts;
  FI_Split(state, &parts);
  const std::string full(path);
  if (!listed_from_db(full, parts)) return 0;
  const auto wide = utf8_to_wide(name);
  WIN32_FIND_DATAW data;
  if (!wide || !vfs_find_data(parts, *wide, &data)) {
    LOG_ERROR("Name can't be listed (%s)", full.c_str());
    return 0;
  }
  if (t_listed.count(*wide)) return 0;
  t_listed.emplace(*wide, WIN32_FIND_DATAW{});
  if (ctx.fill(&data, ctx.info)) return 1;  // the listing is full
  ++ctx.count;
  return 0;
}

NTSTATUS FendoFindFiles(LPCWSTR FileName, PFillFindData FillFindData, DOKAN_FILE_INFO* info) {
  ff_context ctx;
  ctx.fill = FillFindData;
  ctx.info = info;
  ctx.prefix = vfs_server_path(FileName);
  LOG_TRACE("FindFiles: %s", ctx.prefix.c_str());
  if (ctx.prefix.empty() || ctx.prefix.size() > VFS_LIST_PREFIX_MAX) return STATUS_OBJECT_NAME_INVALID;
  if (ctx.prefix.back() != '/') ctx.prefix += '/';
  db_env* db = vfs_db();
  if (!db) {
    LOG_ERROR("Can't open DB, err=%i", 10);
    return vfs_status(10);
  }
  int rc = 0;
  db_iterate(
      db, DB_FILES, std::string_view(ctx.prefix), 0,
      [&ctx](db_env*, int, uint64_t, std::string_view key, std::string_view value) {
        return db_ff_iterator(key, value, ctx);
      },
      &rc);
  zv::set_last_error(18);  // ERROR_NO_MORE_FILES
  LOG_TRACE("FindFiles (DB) return %llu entries in %s", static_cast<ull>(ctx.count), ctx.prefix.c_str());
  return STATUS_SUCCESS;
}
