// The per-open context ZvFileCtx in DOKAN_FILE_INFO.Context, the ignored
// path test of the drive and the user path of a server path.
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "account.h"
#include "encoding.h"
#include "log_line.h"
#include "subscr.h"
#include "zv_vfs.h"

namespace {

std::mutex g_open_mutex;
std::multiset<std::string> g_open_copies;     // cache paths held by opens
std::multiset<std::string> g_written_copies;  // those held by opens that may write
std::atomic<int> g_moves{0};

void forget(std::multiset<std::string>& set, const std::string& path) {
  const auto it = set.find(path);
  if (it != set.end()) set.erase(it);
}

ZvFileCtx* ctx_of(DOKAN_FILE_INFO* info) {
  return info ? reinterpret_cast<ZvFileCtx*>(static_cast<uintptr_t>(info->Context)) : nullptr;
}

void release(DOKAN_FILE_INFO* info) {
  ZvFileCtx* ctx = ctx_of(info);
  if (ctx && (ctx->counted_open || ctx->counted_writer)) {
    std::lock_guard<std::mutex> lk(g_open_mutex);
    if (ctx->counted_open) forget(g_open_copies, ctx->cache_path);
    if (ctx->counted_writer) forget(g_written_copies, ctx->cache_path);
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

std::string vfs_server_path(LPCWSTR FileName) {
  if (!FileName) return std::string();
  std::string path = wide_to_utf8(FileName).value_or(std::string());
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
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
  if (handle != zv::NO_FILE && !ctx->counted_open && !ctx->cache_path.empty()) {
    std::lock_guard<std::mutex> lk(g_open_mutex);
    g_open_copies.insert(ctx->cache_path);
    ctx->counted_open = true;
  }
}

bool vfs_copy_is_open(const std::string& cache_path) {
  std::lock_guard<std::mutex> lk(g_open_mutex);
  return g_open_copies.count(cache_path) != 0;
}

void ZvSetWriter(DOKAN_FILE_INFO* info) {
  ZvFileCtx* ctx = ctx_of(info);
  if (!ctx || ctx->counted_writer || ctx->cache_path.empty()) return;
  std::lock_guard<std::mutex> lk(g_open_mutex);
  g_written_copies.insert(ctx->cache_path);
  ctx->counted_writer = true;
}

bool vfs_copy_is_written(const std::string& cache_path) { return vfs_copy_writers(cache_path) != 0; }

size_t vfs_copy_writers(const std::string& cache_path) {
  std::lock_guard<std::mutex> lk(g_open_mutex);
  return g_written_copies.count(cache_path);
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
  return ctx ? ctx->server_path : std::string();
}

std::string ZvGetCachePath(DOKAN_FILE_INFO* info, LPCWSTR FileName, const char*, int) {
  ZvFileCtx* ctx = ctx_for_paths(info, FileName);
  return ctx ? ctx->cache_path : std::string();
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
  std::lock_guard<std::mutex> lk(ctx->new_paths_mutex);
  ctx->new_cache_path = std::move(cache);
  ctx->new_server_path = std::move(server);
}

std::string ZvGetServerNewPath(DOKAN_FILE_INFO* info) {
  ZvFileCtx* ctx = ctx_of(info);
  if (!ctx) {
    LOG_ERROR("Unknown context");
    return std::string();
  }
  std::lock_guard<std::mutex> lk(ctx->new_paths_mutex);
  return ctx->new_server_path;
}

std::string ZvGetCacheNewPath(DOKAN_FILE_INFO* info) {
  ZvFileCtx* ctx = ctx_of(info);
  if (!ctx) {
    LOG_ERROR("Unknown context");
    return std::string();
  }
  std::lock_guard<std::mutex> lk(ctx->new_paths_mutex);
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
