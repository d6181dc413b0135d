#include "merge_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "account.h"
#include "download.h"
#include "file_win.h"
#include "file_win_trash.h"
#include "fs_event2_db.h"
#include "local_guard.h"
#include "log_line.h"
#include "md5.h"
#include "path_rules.h"
#include "platform/win_errors.h"
#include "platform/fs_ops.h"
#include "process.h"

namespace {

using ull = unsigned long long;

constexpr int kNotFound = 2;
constexpr int kExistsCrt = 17;
constexpr int kExistsWin = 183;
constexpr int kPathNotFound = 3;

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string target_of(const std::string& path, const merge_context& ctx) {
  return ctx.target + path.substr(ctx.source_len);
}

uint64_t mtime_of(const std::string& path) {
  uint64_t mt = 0;
  int64_t size = 0;
  get_mtime_size(path.c_str(), &mt, &size);
  return mt;
}

bool is_entry(const std::string& path) {
  struct stat sb {};
  return lstat(path.c_str(), &sb) == 0;
}

// Same size and same bytes: replacing one by the other loses nothing.
bool same_content(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (lstat(a.c_str(), &sa) != 0 || lstat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  std::string ha, hb;
  return md5_file(a, ha) == 0 && md5_file(b, hb) == 0 && !ha.empty() && ha == hb;
}

int rename_error() {
  const int e = get_rename_errno();
  return e != 0 ? e : 5;
}

// Removes the emptied folders of the source tree, deepest first. Anything
// that is not a folder (a file that appeared during the merge) stays, and
// so do the folders holding it. 0 when the whole tree is gone.
int remove_emptied_tree(const std::string& root) {
  int left = 0;
  const bool listed = enum_directory(
      root,
      [&](const std::string& file) {
        LOG_ERROR("Left in merged folder (%s)", file.c_str());
        ++left;
      },
      [&](const std::string& folder) {
        if (rmdir(folder.c_str()) != 0) ++left;
      });
  if (!listed) return zv::win_error_from_errno(errno);
  if (left == 0 && rmdir(root.c_str()) == 0) return 0;
  return MERGE_INCOMPLETE;
}

}  // namespace

namespace {

// A file that has to leave its place in the merge: held for the caller's
// act, and what it holds. Without an account only the lease counts (its
// bytes go to the trash).
guard_answer hold(const std::string& path, const merge_context& ctx, local_guard* g) {
  guard_target t;
  t.full_path = path;
  if (!ctx.account) {
    const int e = g->lease.take(path);
    g->answer = e == 0 ? GUARD_GO : e == EAGAIN ? GUARD_WAIT : e == ENOENT ? GUARD_GONE : GUARD_FAIL;
    return g->answer;
  }
  const std::string& root = ctx.account->sync_dir;
  if (!root.empty() && path.compare(0, root.size(), root) == 0) t.rel_path = path.substr(root.size());
  return guard_local_file(*ctx.account, t, "merge_folders", g);
}

// Bytes the portal may lack stay beside the target under a name of their
// own, to go up as a new file.
int keep_beside(const std::string& path, const std::string& target, const merge_context& ctx) {
  std::string name;
  if (backup_file_name(*ctx.account, target, &name) != 0) return 22;
  name = free_backup_name(name);
  if (name.empty()) return kExistsCrt;
  const int e = zv::rename_noreplace(path.c_str(), name.c_str());
  LOG_TRACE("Kept (%s) as (%s), err=%i", path.c_str(), name.c_str(), e);
  return e;
}

// Moves a file out of the way: the trash when its bytes are on the portal
// (or no account tells), else a copy beside the target.
int put_aside(const std::string& path, const std::string& target, const merge_context& ctx, local_guard* g) {
  if (g->answer == GUARD_KEEP) return keep_beside(path, target, ctx);
  if (ctx.account) {
    // Our own delete: the watcher's notice of it is no delete of the user's.
    const std::string& root = ctx.account->sync_dir;
    if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0) {
      uint64_t ev_id = 0;
      register_action(now_ms(), path.substr(root.size()).c_str(), 0x10200, "ItemIsFile", false, false, 0, 0, "", "",
                      &ev_id, "", "", 1, 0, "", "", "", 0, "X", "merge_folders");
    }
  }
  const int e = utf8_MoveToTrash(path.c_str());
  return e == kNotFound ? 0 : e;
}

}  // namespace

void mf_add_file(const std::string& path, merge_context* ctx) {
  const std::string target = target_of(path, *ctx);
  const uint64_t src_mt = mtime_of(path);
  const uint64_t dst_mt = is_entry(target) ? mtime_of(target) : 0;
  LOG_TRACE("%s:%llu -> %s:%llu", path.c_str(), ull(src_mt), target.c_str(), ull(dst_mt));

  // Compared before anything is held: the hash reads the files by path.
  const bool target_file = is_entry(target) && !utf8_IsDirectory(target.c_str());
  const bool same = target_file && same_content(path, target);
  local_guard src;
  const guard_answer sa = hold(path, *ctx, &src);
  if (sa == GUARD_GONE) return;  // the source went away meanwhile
  if (sa == GUARD_WAIT || sa == GUARD_FAIL) {
    ++ctx->file_failures;
    LOG_ERROR("Failed to move FILE (%s)->(%s), %s", path.c_str(), target.c_str(),
              sa == GUARD_WAIT ? "it is open in a program" : "it cannot be read");
    return;
  }
  if (src_mt < dst_mt) {
    // The newer target stays; the older source is kept.
    if (const int e = put_aside(path, target, *ctx, &src); e != 0) {
      ++ctx->file_failures;
      LOG_ERROR("Failed to move FILE (%s) to the trash, err=%i", path.c_str(), e);
    }
    return;
  }
  // A target file with other content is kept before the source takes its
  // place; without that, both stay where they are.
  local_guard dst;
  if (target_file && !same) {
    const guard_answer da = hold(target, *ctx, &dst);
    int e = 0;
    if (da == GUARD_WAIT || da == GUARD_FAIL)
      e = GUARD_SHARING_VIOLATION;
    else if (da != GUARD_GONE)
      e = put_aside(target, target, *ctx, &dst);
    if (e != 0) {
      ++ctx->file_failures;
      LOG_ERROR("Failed to keep FILE (%s) before replacing it, err=%i", target.c_str(), e);
      return;
    }
  }
  if (utf8_rename(path.c_str(), target.c_str()) != 0) {
    const int e = rename_error();
    if (e == kNotFound) return;  // the source went away meanwhile
    ++ctx->file_failures;
    LOG_ERROR("Failed to move FILE (%s)->(%s), err=%i", path.c_str(), target.c_str(), e);
  }
}

void mf_add_dir(const std::string& path, merge_context* ctx) {
  const std::string target = target_of(path, *ctx);
  if (utf8_IsDirectory(target.c_str())) {
    // Its contents went over one by one; the emptied folder goes at the end.
    LOG_TRACE("DIR (%s) already exists", target.c_str());
    return;
  }
  if (utf8_rename(path.c_str(), target.c_str()) != 0) {
    const int e = rename_error();
    if (e == kNotFound || e == kExistsCrt || e == kExistsWin) return;
    ++ctx->dir_failures;
    LOG_ERROR("Failed to move DIR (%s)->(%s), err=%i", path.c_str(), target.c_str(), e);
  }
}

int merge_folders(const std::string& source, const std::string& target, const Account* account) {
  merge_context ctx;
  ctx.account = account;
  ctx.source = without_trailing_slash(source);
  ctx.target = without_trailing_slash(target);
  ctx.source_len = ctx.source.size();
  ctx.target_len = ctx.target.size();
  LOG_TRACE("MERGE (%s) -> (%s)", ctx.source.c_str(), ctx.target.c_str());

  errno = 0;
  const bool listed = enum_directory(
      ctx.source, [&](const std::string& p) { mf_add_file(p, &ctx); }, [&](const std::string& p) { mf_add_dir(p, &ctx); });
  if (!listed) {
    const int e = errno ? zv::win_error_from_errno(errno) : kPathNotFound;
    LOG_ERROR("Can't list (%s), err=%i", ctx.source.c_str(), e);
    return e;
  }
  if (ctx.dir_failures == 0 && ctx.file_failures == 0) {
    const int e = remove_emptied_tree(ctx.source);
    if (e != 0) LOG_ERROR("Merged folder (%s) not removed, err=%i", ctx.source.c_str(), e);
    return e;
  }
  LOG_ERROR("errs: %i, %i", ctx.dir_failures, ctx.file_failures);
  return MERGE_INCOMPLETE;
}
