#include "merge_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_win.h"
#include "file_win_trash.h"
#include "log_line.h"
#include "md5.h"
#include "path_rules.h"
#include "platform/win_errors.h"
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

void mf_add_file(const std::string& path, merge_context* ctx) {
  const std::string target = target_of(path, *ctx);
  const uint64_t src_mt = mtime_of(path);
  const uint64_t dst_mt = is_entry(target) ? mtime_of(target) : 0;
  LOG_TRACE("%s:%llu -> %s:%llu", path.c_str(), ull(src_mt), target.c_str(), ull(dst_mt));

  if (src_mt < dst_mt) {
    // The newer target stays; the older source is kept in the trash.
    const int e = utf8_MoveToTrash(path.c_str());
    if (e != 0 && e != kNotFound) {
      ++ctx->file_failures;
      LOG_ERROR("Failed to move FILE (%s) to the trash, err=%i", path.c_str(), e);
    }
    return;
  }
  // A target file with other content goes to the trash before the source
  // takes its place; without that, both stay where they are.
  if (is_entry(target) && !utf8_IsDirectory(target.c_str()) && !same_content(path, target)) {
    const int e = utf8_MoveToTrash(target.c_str());
    if (e != 0 && e != kNotFound) {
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

int merge_folders(const std::string& source, const std::string& target) {
  merge_context ctx;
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
