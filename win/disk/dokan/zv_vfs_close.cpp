// The end of an open: Cleanup (the last handle of the open is closed) and
// CloseFile. The cache handle is closed here; the open's writes are what a
// close-time upload carries to the portal.
#include <string>

#include "file_win.h"
#include "log_line.h"
#include "path_rules.h"
#include "zv_vfs.h"

void MirrorCleanup(LPCWSTR, DOKAN_FILE_INFO* info) {
  if (info->Context) ZvCloseCtx(info, __func__, __LINE__);
  // Deletes on the drive are refused before they reach this point until the
  // delete on close is built (the library answers "not implemented").
  if (info->DeleteOnClose) LOG_TRACE("DeleteOnClose");
}

void MirrorCloseFile(LPCWSTR, DOKAN_FILE_INFO* info) {
  if (!info->Context) return;
  LOG_ERROR("error : not cleanuped file");
  // Nothing else would release it.
  ZvCloseCtx(info, __func__, __LINE__);
}

void ZvCloseHandle(DOKAN_FILE_INFO* info, zv::file_handle handle, const char* caller, int line) {
  if (handle == zv::NO_FILE) {
    LOG_ERROR("Handle==NULL");
    return;
  }
  const int res = zv::close_file(handle) == 0 ? 1 : 0;
  LOG_TRACE("Close handle: %p, res=%i (%s:%i) DoC=%i", reinterpret_cast<void*>(static_cast<intptr_t>(handle)), res,
            caller, line, info->DeleteOnClose);
  auto* ctx = reinterpret_cast<ZvFileCtx*>(static_cast<uintptr_t>(info->Context));
  if (!ctx || ctx->server_path == "/") return;
  const uint32_t writes = ctx->write_count.load();
  if (writes != 0) {
    LOG_TRACE("Upload required, wcnt=%i (%s) (%s) h(closed)=%p exist=%i", static_cast<int>(writes),
              ctx->server_path.c_str(), ctx->cache_path.c_str(), reinterpret_cast<void*>(static_cast<intptr_t>(handle)),
              utf8_FileExists(ctx->cache_path.c_str()) ? 1 : 0);
    // The upload on close is not built yet: the changes stay in the cache.
  }
}
