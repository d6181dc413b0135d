// The per-open context ZvFileCtx in DOKAN_FILE_INFO.Context, the table of
// every open context (renames change their paths), the first-write mark,
// the ignored path test of the drive and the user path of a server path.
//
// Lock order: the table's lock, then vfs_copies' own.
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "account.h"
#include "encoding.h"
#include "file_info_db.h"
#include "log_line.h"
#include "platform/unicode.h"
#include "platform/win_errors.h"
#include "sdb.h"
#include "subscr.h"
#include "zv_vfs.h"

namespace {

std::mutex g_table_mutex;  // guards g_contexts and every context's paths and counts
std::set<ZvFileCtx*> g_contexts;
std::atomic<int> g_moves{0};

ZvFileCtx* ctx_of(DOKAN_FILE_INFO* info) {
  return info ? reinterpret_cast<ZvFileCtx*>(static_cast<uintptr_t>(info->Context)) : nullptr;
}

bool at_or_below(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// Under g_table_mutex: the context stops counting for its path.
void uncount(ZvFileCtx& ctx) {
  if (!ctx.counted) return;
  vfs_copy_opened(ctx.server_path, -1, ctx.writer);
  ctx.counted = false;
}

void release(DOKAN_FILE_INFO* info) {
  ZvFileCtx* ctx = ctx_of(info);
  if (ctx) {
    std::lock_guard<std::mutex> lk(g_table_mutex);
    uncount(*ctx);
    g_contexts.erase(ctx);
  }
  delete ctx;
  info->Context = 0;
}

std::string cache_path_of(LPCWSTR FileName) {
  std::u16string wide;
  if (!GetFilePath(wide, FileName)) return std::string();
  return wide_to_utf8(wide).value_or(std::string());
}

// The context for the paths, made when the open has none yet.
ZvFileCtx* ctx_for_paths(DOKAN_FILE_INFO* info, LPCWSTR FileName) {
  if (ZvFileCtx* ctx = ctx_of(info)) return ctx;
  ZvFileCtx* ctx = info ? ZvInitCtx(info, FileName) : nullptr;
  if (!ctx) LOG_ERROR("Unable to init context");
  return ctx;
}

}  // namespace

void ctx_paths(const ZvFileCtx& ctx, std::string* server_path, std::string* cache_path) {
  std::lock_guard<std::mutex> lk(g_table_mutex);
  if (server_path) *server_path = ctx.server_path;
  if (cache_path) *cache_path = ctx.cache_path;
}

std::u16string vfs_nfc_name(LPCWSTR FileName) {
  std::u16string name = FileName ? FileName : u"";
  bool plain = true;
  for (char16_t c : name)
    if (c >= 0x80) {
      plain = false;
      break;
    }
  if (plain) return name;
  const auto utf8 = wide_to_utf8(name);
  std::string nfc;
  if (!utf8 || !zv::normalize_utf8(zv::NormForm::NFC, *utf8, &nfc)) return name;
  return utf8_to_wide(nfc).value_or(name);
}

std::string vfs_server_path(LPCWSTR FileName) {
  if (!FileName) return std::string();
  std::string path = wide_to_utf8(vfs_nfc_name(FileName)).value_or(std::string());
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::u16string vfs_server_path_wide(const std::string& server_path) {
  std::u16string wide = utf8_to_wide(server_path).value_or(std::u16string());
  for (char16_t& c : wide)
    if (c == u'/') c = u'\\';
  return wide;
}

ZvFileCtx* ZvInitCtx(DOKAN_FILE_INFO* info, LPCWSTR FileName) {
  if (!info) return nullptr;
  auto* ctx = new ZvFileCtx;
  if (FileName) {
    ctx->cache_path = cache_path_of(FileName);
    ctx->server_path = vfs_server_path(FileName);
  } else {
    LOG_ERROR("Unknown filename");
  }
  release(info);
  {
    std::lock_guard<std::mutex> lk(g_table_mutex);
    g_contexts.insert(ctx);
  }
  info->Context = reinterpret_cast<ULONG64>(ctx);
  return ctx;
}

void ZvSetHandle(DOKAN_FILE_INFO* info, zv::file_handle handle) {
  ZvFileCtx* ctx = ctx_of(info);
  if (!ctx) {
    LOG_ERROR("Unknown context, h=%p", reinterpret_cast<void*>(static_cast<intptr_t>(handle)));
    return;
  }
  ctx->handle = handle;
  std::lock_guard<std::mutex> lk(g_table_mutex);
  if (handle != zv::NO_FILE && !ctx->counted && !ctx->server_path.empty() && !ctx->unlinked) {
    vfs_copy_opened(ctx->server_path, 1, false);
    ctx->counted = true;
  }
}

void ZvSetWriter(DOKAN_FILE_INFO* info) {
  ZvFileCtx* ctx = ctx_of(info);
  if (!ctx) return;
  std::lock_guard<std::mutex> lk(g_table_mutex);
  if (ctx->writer || ctx->server_path.empty() || ctx->unlinked) return;
  // Counted again, now as a writer.
  uncount(*ctx);
  ctx->writer = true;
  vfs_copy_opened(ctx->server_path, 1, true);
  ctx->counted = true;
}

vfs_base vfs_base_of(const std::string& server_path, bool copy_existed) {
  vfs_base base;
  db_env* db = vfs_db();
  if (!db) return base;
  item_parts parts;
  FI_Find2_ro(db, server_path, &parts, "vfs_base_of");
  if (!parts.remote_info || parts.remote_info->is_dir) return base;  // a new item
  item_strings ls, rs;
  if (parts.local_blob) FI_GetStrings(*parts.local_blob, &ls);
  if (parts.remote_blob) FI_GetStrings(*parts.remote_blob, &rs);
  const bool live = !parts.remote_info->is_deleted && !parts.remote_info->is_renamed;
  const bool have_local = parts.local_info && parts.local_info->version != 0;
  // A copy in the cache holds the version its local side names (also
  // when the portal moved or deleted the item meanwhile); a copy made new
  // by this open replaces the portal's current one.
  if (have_local && (copy_existed || !live)) {
    base.version = parts.local_info->version;
    base.etag = ls.etag.empty() && parts.local_info->version == parts.remote_info->version ? rs.etag : ls.etag;
  } else if (live) {
    base.version = parts.remote_info->version;
    base.etag = rs.etag;
  }
  return base;
}

NTSTATUS ZvWillWrite(DOKAN_FILE_INFO* info) {
  ZvFileCtx* ctx = ctx_of(info);
  if (!ctx || ctx->marked.load()) return STATUS_SUCCESS;
  // A rename of the file while the mark is made leaves it at the old name:
  // the name the open has then is marked too (a rename after the mark
  // carries it along).
  std::string marked;
  for (;;) {
    std::string server;
    ctx_paths(*ctx, &server, nullptr);
    if (server.empty() || server == "/" || ctx->unlinked) return STATUS_SUCCESS;
    if (server == marked) break;
    vfs_base base;
    if (!vfs_copy_unsent(server, &base)) base = vfs_base_of(server, true);
    if (const int err = vfs_copy_mark_unsent(server, base)) {
      LOG_ERROR("Can't mark (%s) as not sent yet, err=%i: not written", server.c_str(), err);
      return vfs_status(zv::win_error_from_errno(err));
    }
    marked = std::move(server);
  }
  ctx->marked = true;
  return STATUS_SUCCESS;
}

void vfs_follow_rename(const std::string& from, const std::string& to) {
  const std::string dir = vfs_cache_dir();
  // The counts move under the table's lock with the paths: an open counted
  // or closed meanwhile finds either both old or both new (closed between
  // the two, its count would stay at the new path for good and hold the
  // copy's upload back).
  std::lock_guard<std::mutex> lk(g_table_mutex);
  vfs_copies_move(from, to);
  for (ZvFileCtx* ctx : g_contexts) {
    if (ctx->unlinked || !at_or_below(ctx->server_path, from)) continue;
    ctx->server_path = to + ctx->server_path.substr(from.size());
    if (!dir.empty()) ctx->cache_path = dir + ctx->server_path;
  }
}

void vfs_unlink_contexts(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_table_mutex);
  for (ZvFileCtx* ctx : g_contexts) {
    if (ctx->unlinked || !at_or_below(ctx->server_path, path)) continue;
    uncount(*ctx);
    ctx->unlinked = true;
  }
}

int vfs_moves_in_progress() { return g_moves.load(); }
void vfs_move_started() { ++g_moves; }
void vfs_move_ended() { --g_moves; }

zv::file_handle ZvGetHandle(DOKAN_FILE_INFO* info, const char* caller, int line) {
  ZvFileCtx* ctx = ctx_of(info);
  if (!ctx) {
    LOG_ERROR("Unknown context (%s:%i)", caller, line);
    return zv::NO_FILE;
  }
  return ctx->handle;
}

std::string ZvGetServerPath(DOKAN_FILE_INFO* info, LPCWSTR FileName, const char*, int) {
  ZvFileCtx* ctx = ctx_for_paths(info, FileName);
  std::string path;
  if (ctx) ctx_paths(*ctx, &path, nullptr);
  return path;
}

std::string ZvGetCachePath(DOKAN_FILE_INFO* info, LPCWSTR FileName, const char*, int) {
  ZvFileCtx* ctx = ctx_for_paths(info, FileName);
  std::string path;
  if (ctx) ctx_paths(*ctx, nullptr, &path);
  return path;
}

void ZvSetNewPath(DOKAN_FILE_INFO* info, LPCWSTR NewFileName) {
  ZvFileCtx* ctx = ctx_of(info);
  if (!ctx) {
    LOG_TRACE("Unknown context");
    return;
  }
  if (!NewFileName) {
    LOG_ERROR("Unknown filename");
    return;
  }
  std::string cache = cache_path_of(NewFileName);
  std::string server = vfs_server_path(NewFileName);
  std::lock_guard<std::mutex> lk(g_table_mutex);
  ctx->new_cache_path = std::move(cache);
  ctx->new_server_path = std::move(server);
}

std::string ZvGetServerNewPath(DOKAN_FILE_INFO* info) {
  ZvFileCtx* ctx = ctx_of(info);
  if (!ctx) {
    LOG_ERROR("Unknown context");
    return std::string();
  }
  std::lock_guard<std::mutex> lk(g_table_mutex);
  return ctx->new_server_path;
}

std::string ZvGetCacheNewPath(DOKAN_FILE_INFO* info) {
  ZvFileCtx* ctx = ctx_of(info);
  if (!ctx) {
    LOG_ERROR("Unknown context");
    return std::string();
  }
  std::lock_guard<std::mutex> lk(g_table_mutex);
  return ctx->new_cache_path;
}

void ZvDirtyCtx(DOKAN_FILE_INFO* info) {
  ZvFileCtx* ctx = ctx_of(info);
  if (!ctx) {
    LOG_ERROR("Unknown context");
    return;
  }
  ++ctx->write_count;
}

void ZvCloseCtx(DOKAN_FILE_INFO* info, const char* caller, int line) {
  const zv::file_handle handle = ZvGetHandle(info, caller, line);
  if (!ctx_of(info)) {
    LOG_TRACE("Unknown context");
    return;
  }
  if (handle != zv::NO_FILE) ZvCloseHandle(info, handle, caller, line);
  release(info);
}

bool IsBlacklisted(const std::string& server_path) {
  const Account* account = vfs_account();
  if (!account) return false;
  if (utf8_IsBlacklisted(*account, server_path.c_str())) {
    LOG_TRACE("Blacklisted: %s", server_path.c_str());
    return true;
  }
  if (!account->sync_dir.empty() && utf8_IsBlacklisted(*account, (account->sync_dir + server_path).c_str())) {
    LOG_TRACE("Blacklisted: %s", server_path.c_str());
    return true;
  }
  return false;
}

std::string vfs_mount_path(const std::string& server_path) {
  // The user path is a Linux path: the separators stay "/".
  std::string point = wide_to_utf8(vfs_mount_point_buffer()).value_or(std::string());
  while (point.size() > 1 && point.back() == '/') point.pop_back();
  return point + server_path;
}
