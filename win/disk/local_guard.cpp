/*
 * Decides whether a local file may be replaced or removed without losing bytes the portal lacks.
 * guard_local_file takes a lease on the file, looks for proof that its content was synced, and
 * returns with the lease still held on GUARD_GO and GUARD_KEEP so that the caller can act under
 * it. The proof is a match with a known portal hash or, failing that, local_copy_synced, which
 * asks the metadata stream and then the history. guard_local_tree puts the same question to the
 * files of a folder and sums up the answers, and guard_report_wait tells the user about a file
 * another program holds open.
 */
#include "local_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "account.h"
#include "download.h"
#include "file_status.h"
#include "file_win.h"
#include "history.h"
#include "log_line.h"
#include "md5.h"
#include "notify.h"
#include "path_rules.h"
#include "postponed.h"
#include "process.h"

namespace {

using ull = unsigned long long;
using ojson = nlohmann::ordered_json;

// Every result of guard_local_file goes through here, so the stored answer and the lease agree:
// the lease outlives the call only for GUARD_GO and GUARD_KEEP.
guard_answer answer(local_guard* g, guard_answer a) {
  g->answer = a;
  if (a != GUARD_GO && a != GUARD_KEEP) g->lease.release();
  return a;
}

bool same_bytes_on_portal(const guard_target& t, const std::string& md5) {
  // An empty hash means the file was not or could not be read, and must not match an empty entry
  // in the portal's list.
  return !md5.empty() && std::find(t.portal_md5.begin(), t.portal_md5.end(), md5) != t.portal_md5.end();
}

}  // namespace

// Takes the strongest evidence first: the stream's size, then its hash, then its time if it holds
// no hash, and the history only when the stream cannot be read. has_stream, which may be null,
// tells the caller which kind of evidence was used.
bool local_copy_synced(const Account& account, const std::string& rel_path, const std::string& local_path,
                       const char* id, const std::string& md5, bool* has_stream) {
  const std::string acct = fs_account_text(account.login.c_str(), account.host.c_str());
  uint64_t version = 0, stream_mt = 0, stream_size = 0;
  std::string stream_md5;
  uint64_t mt = 0;
  int64_t size = 0;
  get_mtime_size(local_path.c_str(), &mt, &size);
  const int err = FS_get_version_mt_hash_size(local_path.c_str(), acct.c_str(), &version, &stream_mt, &stream_md5,
                                              &stream_size);
  if (has_stream) *has_stream = err == 0;
  if (err == 0) {
    // The stream describes the bytes the engine placed: another size, or
    // (where it holds one) another hash, is a local edit, whatever the
    // file's time says (copies and archive tools keep times).
    if (static_cast<uint64_t>(size) != stream_size) {
      LOG_TRACE("Local version was changed (size %llu, synced %llu) (%s)", ull(static_cast<uint64_t>(size)),
                ull(stream_size), local_path.c_str());
      return false;
    }
    if (!stream_md5.empty()) {
      std::string hash = md5;
      // Hashes by path only when the caller gave no hash. A file of FS_MD5_LIMIT bytes or more is
      // not read here; its empty hash then fails the comparison and the file counts as changed.
      if (hash.empty() && static_cast<uint64_t>(size) < FS_MD5_LIMIT) md5_file(local_path, hash);
      if (hash == stream_md5) {
        LOG_TRACE("Old local version was synced (hash match %s), backup not required (%s)", hash.c_str(),
                  local_path.c_str());
        return true;
      }
      LOG_TRACE("Local version was changed (hash %s, synced %s) (%s)", hash.c_str(), stream_md5.c_str(),
                local_path.c_str());
      return false;
    }
    // Reached only when the size agrees and the stream holds no hash. A stream time of 0 is no
    // evidence, even if the file's own time reads as 0.
    if (stream_mt != 0 && stream_mt == mt) {
      LOG_TRACE("Old local version was synced (modtime match %llu), backup not required (%s)", ull(stream_mt),
                local_path.c_str());
      return true;
    }
    return false;
  }
  LOG_ERROR("No xattr data (err=%i), %s", err, local_path.c_str());
  // Without a stream, the file counts as synced when the history gives a non-zero version for its
  // modification time.
  return GetVersionByModTimeMs(account, rel_path.c_str(), id, mt, nullptr, nullptr) != 0;
}

guard_answer guard_local_file(const Account& account, const guard_target& t, const char* road, local_guard* g) {
  // A guard can be used again: the earlier lease and results are dropped first, so nothing from
  // another file shows in this answer.
  g->release();
  g->md5.clear();
  g->holder.clear();
  g->error = 0;
  const int e = g->lease.take(t.full_path);
  if (e == ENOENT) return answer(g, GUARD_GONE);
  // EAGAIN is the one failure that passes with time, so it becomes GUARD_WAIT with the holder's
  // name, which may be empty. Other errors end as GUARD_FAIL with the code in g->error.
  if (e == EAGAIN) {
    g->holder = get_locking_app(t.full_path.c_str());
    LOG_TRACE("%s: (%s) is open in another program (%s), not now", road, t.full_path.c_str(),
              g->holder.empty() ? "-" : g->holder.c_str());
    return answer(g, GUARD_WAIT);
  }
  if (e != 0) {
    g->error = e;
    LOG_ERROR("%s: can't hold (%s), err=%i", road, t.full_path.c_str(), e);
    return answer(g, GUARD_FAIL);
  }
  // What the caller already knows spares the proof but not the lease, which was taken above.
  if (t.known == GUARD_ON_PORTAL) return answer(g, GUARD_GO);
  if (t.known == GUARD_UNSENT) return answer(g, GUARD_KEEP);
  // Read under the lease, through its own descriptor (an open of the path
  // would break the lease, ours too): nobody changes the bytes between the
  // proof and the road's act.
  struct stat sb {};
  // Small files are hashed even when there is no portal hash to compare: given an empty hash,
  // local_copy_synced would open them by path.
  const bool small = fstat(g->lease.fd(), &sb) == 0 && static_cast<uint64_t>(sb.st_size) < FS_MD5_LIMIT;
  if (!t.portal_md5.empty() || small) md5_fd(g->lease.fd(), g->md5);
  if (!t.portal_md5.empty()) {
    // A miss here is not yet an answer. The bytes may still be those last synced, which
    // local_copy_synced can show.
    if (same_bytes_on_portal(t, g->md5)) {
      LOG_TRACE("%s: (%s) holds the portal's content (%s)", road, t.full_path.c_str(), g->md5.c_str());
      return answer(g, GUARD_GO);
    }
  }
  const char* id = t.id.empty() ? nullptr : t.id.c_str();
  if (local_copy_synced(account, t.rel_path, t.full_path, id, g->md5, nullptr)) return answer(g, GUARD_GO);
  LOG_TRACE("%s: (%s) holds bytes the portal may lack", road, t.full_path.c_str());
  return answer(g, GUARD_KEEP);
}

// Goes through the whole listing before it answers, because an unsent file found late outranks an
// open one found early. first, which may be null, receives the first file of the kind that
// decided.
guard_answer guard_local_tree(const Account& account, const std::string& rel_path, const std::string& folder,
                              const char* road, std::string* first) {
  std::string unsent, open;
  const bool listed = enum_directory(
      folder,
      [&](const std::string& file) {
        // Partial downloads are passed over, so they do not hold the folder back.
        if (dl_is_partial_name(path_basename(file.c_str()))) return;
        struct stat sb {};
        // lstat does not follow links, so a symbolic link is skipped and its target is not
        // examined.
        if (lstat(file.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return;
        guard_target t;
        t.full_path = file;
        // The part after the folder keeps its leading slash: folder "/s/d" with rel_path "d" turns
        // "/s/d/x" into "d/x".
        t.rel_path = rel_path + file.substr(folder.size());
        local_guard g;
        const guard_answer a = guard_local_file(account, t, road, &g);
        if (a == GUARD_KEEP && unsent.empty()) unsent = file;
        if (a == GUARD_WAIT && open.empty()) open = file;
      },
      nullptr);
  if (!listed) {
    LOG_ERROR("%s: can't list (%s)", road, folder.c_str());
    return GUARD_FAIL;
  }
  if (!unsent.empty()) {
    if (first) *first = unsent;
    return GUARD_KEEP;
  }
  if (!open.empty()) {
    if (first) *first = open;
    return GUARD_WAIT;
  }
  return GUARD_GO;
}

void guard_report_wait(const Account& account, char kind, const std::string& rel_path, const std::string& full_path,
                       const local_guard& g, uint64_t version) {
  LOG_ERROR("(%s) is open in (%s), left as it is until it is closed", full_path.c_str(),
            g.holder.empty() ? "another program" : g.holder.c_str());
  std::string text;
  // With a known holder the notification names the application, the direction and the version;
  // otherwise a general text with GUARD_SHARING_VIOLATION is sent.
  if (!g.holder.empty()) {
    ojson j;
    j["status"] = "local_access_denied";
    j["application"] = g.holder;
    j["isDownloaded"] = kind == NOTIFY_KIND_DOWNLOAD;
    j["version"] = std::to_string(version);
    text = notify_json_text(j);
  } else {
    text = notify_item_error_text("local_access_denied", GUARD_SHARING_VIOLATION, "file is open");
  }
  NotifyFileError(account.server, kind, rel_path, 0, text, full_path);
  // Raised on every call, so reporting the same file twice counts it twice.
  ++pending_count;
}
