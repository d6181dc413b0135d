// Download of one item: skip rules, the temporary file, the request.
#include "download.h"

#include <nlohmann/json.hpp>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "account.h"
#include "config.h"
#include "download_prefetch.h"
#include "edit.h"
#include "encoding.h"
#include "file_info_upd.h"
#include "file_status.h"
#include "file_win.h"
#include "fs_event2_db.h"
#include "history.h"
#include "log_line.h"
#include "md5.h"
#include "notify.h"
#include "path_rules.h"
#include "process.h"
#include "platform/clock.h"
#include "platform/fs_ops.h"
#include "platform/registry.h"
#include "shell.h"
#include "sync_backoff.h"

namespace {

using ull = unsigned long long;
using ojson = nlohmann::ordered_json;

void mark_synced(const dl_status& st, const char* permissions = nullptr) {
  mark_db_item_as_synced(st.files_db, st.rel_path, MARK_AFTER_DOWNLOAD, permissions,
                         st.placed ? &*st.placed : nullptr, &st.placed_strings);
}

// The notice of this download as the desktop application reads it.
ojson download_notice(const dl_status& st, bool is_new) {
  ojson j;
  j["size"] = st.size;
  j["originalTimestamp"] = std::to_string(st.ots ? st.ots : st.ots2);
  j["createdBy"] = std::to_string(static_cast<int32_t>(st.created_by));
  j["modifiedBy"] = std::to_string(static_cast<int32_t>(st.modified_by));
  j["path"] = st.rel_path;
  j["name"] = path_basename(st.rel_path.c_str());
  j["isNew"] = is_new;
  if (st.id.size() > 1) {
    j["id"] = st.id;
    j["version"] = std::to_string(st.version);
  }
  return j;
}

std::string with_status(ojson notice, const char* status) {
  notice["status"] = status;
  return notify_json_text(notice);
}

// Cuts the temporary file back to the bytes it held before the request.
void cut_back(dl_status& st) {
  if (!st.temp_file) return;
  fflush(st.temp_file);
  if (utf8_chsize(fileno(st.temp_file), static_cast<int64_t>(st.offset)) != 0)
    LOG_ERROR("Can't cut %s back to %llu (%i)", st.temp_path.c_str(), ull(st.offset), errno);
}

// A 200 reply to a range request went after the partial bytes: it is the
// whole file, so it moves to the front. The open handle appends, so the
// move goes through a second one.
bool move_body_to_front(dl_status& st) {
  fflush(st.temp_file);
  FILE* f = utf8_fopen(st.temp_path.c_str(), "r+b");
  if (!f) return false;
  std::string chunk(1 << 16, '\0');
  uint64_t from = st.offset, to = 0;
  bool ok = true;
  for (;;) {
    if (fseeko(f, static_cast<off_t>(from), SEEK_SET) != 0) { ok = false; break; }
    const size_t n = fread(chunk.data(), 1, chunk.size(), f);
    if (n == 0) {
      ok = !ferror(f);
      break;
    }
    if (fseeko(f, static_cast<off_t>(to), SEEK_SET) != 0 || fwrite(chunk.data(), 1, n, f) != n) {
      ok = false;
      break;
    }
    from += n;
    to += n;
  }
  if (fflush(f) != 0) ok = false;
  if (ok && utf8_chsize(fileno(f), static_cast<int64_t>(to)) != 0) ok = false;
  fclose(f);
  return ok;
}

int32_t reply_handler(http_request* r, std::string* buf, size_t size, dl_status* st) {
  if (st->temp_file && r->download_fp == st->temp_file && !is_json_reply(*r)) {
    switch (dl_resume_check(r->http_status, r->range_start, st->offset)) {
      case dl_resume::append:
        break;
      case dl_resume::replace:
        LOG_TRACE("Range ignored (%i), the reply replaces %llu partial bytes (%s)", r->http_status, ull(st->offset),
                  st->temp_path.c_str());
        if (!move_body_to_front(*st)) {
          LOG_ERROR("Can't rewrite %s", st->temp_path.c_str());
          st->restart = true;
          st->status = 22;
          return HTTP_REPLY_DONE;
        }
        st->offset = 0;
        break;
      case dl_resume::refuse:
        LOG_ERROR("Reply does not continue the partial file: status %i, range start %lli, expected %llu (%s)",
                  r->http_status, static_cast<long long>(r->range_start), ull(st->offset), st->temp_path.c_str());
        cut_back(*st);
        st->restart = true;
        st->status = 22;
        return HTTP_REPLY_DONE;
    }
  }
  return download_ok(r, buf, size, st);
}

std::string range_header(uint64_t offset, uint64_t range_end) {
  return "Range: bytes=" + std::to_string(offset) + "-" + (range_end ? std::to_string(range_end) : std::string());
}

bool error_handler(http_request* r, std::string* buf, size_t size, dl_status* st) {
  const bool again = zv_protocol_error_handler(r, buf, size, static_cast<dl_target*>(st));
  if (r->too_large) {
    // Longer than the item: not the file the record names.
    st->size_failed = true;
    st->status = HTTP_RESULT_TOO_LARGE;
    return false;
  }
  if (!st->temp_file || r->download_fp != st->temp_file) return again;
  // Only the body of an interrupted transfer that continues the file may
  // stay: a resend then asks for what is still missing, a later call
  // resumes from it. An error body, or a body that does not continue the
  // file, goes.
  const bool body = r->http_status == 200 || r->http_status == 206;
  const bool continues = r->curl_result != 0 && body && !is_json_reply(*r) &&
                         dl_resume_check(r->http_status, r->range_start, st->offset) == dl_resume::append;
  if (!continues) {
    cut_back(*st);
    return again;
  }
  if (!again) return false;  // kept for a later call
  fflush(st->temp_file);
  uint64_t mt = 0;
  int64_t now = 0;
  if (st->range_length == 0 && get_mtime_size_fd(fileno(st->temp_file), &mt, &now) == 0 &&
      static_cast<uint64_t>(now) > st->offset && static_cast<uint64_t>(now) < st->size) {
    st->offset = static_cast<uint64_t>(now);
    r->extra_header = range_header(st->offset, 0);
    r->done_size = static_cast<double>(st->offset);
    LOG_TRACE("(%s) %s", st->rel_path.c_str(), r->extra_header.c_str());
  } else {
    cut_back(*st);
  }
  return true;
}

// Creates the temporary file; the file-creation error, or 0.
int create_temp(dl_status& st, std::string* locking_app) {
  int err = 0;
  st.temp_file = CreateFilePath(st.temp_path.c_str(), &err, locking_app);
  if (st.temp_file) return 0;
  return err ? err : -1;
}

// Whether the file's bytes are the content the etag names (an etag that
// is no MD5 names none).
bool local_is_etag(const char* path, const std::string& etag) {
  std::string md5;
  return dl_etag_is_md5(etag) && md5_file(path, md5) == 0 && dl_md5_matches(md5, etag);
}

bool remote_deleted_or_renamed(const file_info& R) { return R.is_deleted || R.is_renamed; }


// An empty ".xlsx" is no workbook: office programs refuse to open it. The
// portal makes such files for new documents; the local copy gets the empty
// workbook instead. The result of the download stays what it was.
void replace_empty_workbook(const std::string& rel_path, const std::string& local_path) {
  if (!ends_with_ci(rel_path.c_str(), ".xlsx")) return;
  file_stat64 st;
  if (utf8_stat(local_path.c_str(), &st) != 0 || (st.mode & 0x4000) != 0 || st.size != 0) return;
  LOG_TRACE("WARNING: Empty Excel file, replacing with template content");
  FILE* f = utf8_fopen(local_path.c_str(), "wb");
  if (!f) {
    const int err = errno;
    LOG_ERROR("Failed to open the file, err=%i (%s)", err, local_path.c_str());
    return;
  }
  const bool written = fwrite(EDIT_EMPTY_XLSX, 1, EDIT_EMPTY_XLSX_SIZE, f) == EDIT_EMPTY_XLSX_SIZE;
  if (fclose(f) != 0 || !written) LOG_ERROR("Failed to write the file (%s)", local_path.c_str());
}

}  // namespace

std::string dl_temp_path(const std::string& target, uint64_t version) {
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  return dir + "." + name + "." + std::to_string(version) + ".part";
}

namespace {

// The partial files of each folder, as a listing found them, kept by a
// down-sync pass (dl_listing_scope) on its thread: a listing per placed
// file made a flat folder of n files cost n^2 names. A partial file that
// the pass itself leaves is of the version it asked for, never stale for
// this pass; the next pass lists again.
constexpr std::string_view kPartSuffix = ".part";

using folder_parts = std::set<std::string>;  // names that start with "." and end with ".part"
thread_local std::map<std::string, folder_parts>* t_listings = nullptr;

// The folder's partial files (names only, no stat per entry); false when
// the folder cannot be read.
bool list_parts(const std::string& dir, folder_parts& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* e = readdir(d))
    if (dl_is_partial_name(e->d_name)) out.emplace(e->d_name);
  closedir(d);
  return true;
}

}  // namespace

dl_listing_scope::dl_listing_scope() {
  if (t_listings == nullptr) {
    t_listings = new std::map<std::string, folder_parts>();
    owner_ = true;
  }
}

dl_listing_scope::~dl_listing_scope() {
  if (!owner_) return;
  delete t_listings;
  t_listings = nullptr;
}

bool dl_is_partial_name(std::string_view name) {
  return name.size() > 1 + kPartSuffix.size() && name.front() == '.' &&
         name.substr(name.size() - kPartSuffix.size()) == kPartSuffix;
}

bool dl_is_temp_name(std::string_view name) {
  if (!dl_is_partial_name(name)) return false;
  const std::string_view rest = name.substr(1, name.size() - 1 - kPartSuffix.size());  // "<name>.<version>"
  const size_t dot = rest.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < rest.size() &&
         rest.substr(dot + 1).find_first_not_of("0123456789") == std::string_view::npos;
}

void remove_stale_temps(const std::string& target, uint64_t keep_version) {
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) return;
  const std::string dir = target.substr(0, slash);
  const std::string prefix = "." + target.substr(slash + 1) + ".";
  const std::string own = keep_version ? std::to_string(keep_version) : std::string();
  folder_parts once;
  folder_parts* parts = &once;
  if (t_listings) {
    auto it = t_listings->find(dir);
    if (it == t_listings->end()) {
      folder_parts listed;
      if (!list_parts(dir, listed)) return;
      it = t_listings->emplace(dir, std::move(listed)).first;
    }
    parts = &it->second;
  } else if (!list_parts(dir, once)) {
    return;
  }
  std::vector<std::string> stale;
  for (auto it = parts->lower_bound(prefix); it != parts->end() && it->compare(0, prefix.size(), prefix) == 0;) {
    const std::string_view name(*it);
    const std::string_view middle =
        name.size() > prefix.size() + kPartSuffix.size()
            ? name.substr(prefix.size(), name.size() - prefix.size() - kPartSuffix.size())
            : std::string_view();
    if (middle.empty() || middle == own || middle.find_first_not_of("0123456789") != std::string_view::npos) {
      ++it;
      continue;
    }
    stale.emplace_back(name);
    it = parts->erase(it);
  }
  for (const std::string& name : stale) {
    const std::string file = dir + "/" + name;
    LOG_TRACE("Delete temporary file (%s)", file.c_str());
    // A kept listing may name a file that was resumed and placed since.
    if (utf8_unlink(file.c_str()) != 0 && errno != ENOENT) LOG_ERROR("Can't delete %s (%i)", file.c_str(), errno);
  }
}

bool dl_etag_is_md5(const std::string& etag) {
  if (etag.size() != 32) return false;
  for (char c : etag)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool dl_md5_matches(const std::string& md5, const std::string& etag) {
  if (md5.size() != etag.size()) return false;
  for (size_t i = 0; i < md5.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(md5[i])) != std::tolower(static_cast<unsigned char>(etag[i])))
      return false;
  return true;
}

bool dl_error_handler(http_request* request, std::string* reply_buf, size_t reply_size, dl_status* st) {
  return error_handler(request, reply_buf, reply_size, st);
}

namespace {

// The last request address of this thread and what it was derived from:
// the session, the token and the protocol come from about ten settings
// reads, the same for every file of a pass.
struct dl_url_cache {
  zv::RegStamp settings;
  zv::file_stamp proto;
  bool has_proto = false;
  uint32_t slot = 0;
  bool user_known = false;
  std::string server, login, session, token, url;
};
thread_local dl_url_cache t_url;

}  // namespace

std::string dl_request_url(uint32_t slot, Account& account, std::string& session, std::string& token) {
  dl_url_cache& c = t_url;
  zv::RegStamp settings;
  zv::file_stamp proto;
  const bool stamped = zv::reg_change_stamp(&settings) == 0;
  const bool has_proto = zv::file_stamp_of(account_path(account.server, account.login, "/.proto"), &proto);
  if (stamped && !c.url.empty() && c.settings == settings && c.has_proto == has_proto &&
      (!has_proto || c.proto == proto) && c.slot == slot && c.user_known == (account.user_id.load() > 0) &&
      c.server == account.server && c.login == account.login) {
    session = c.session;
    token = c.token;
    return c.url;
  }
  login(slot, account, session);
  get_token_sid(slot, account, session, token);
  std::string url = "http" + get_https_suffix(account.server, account.login, "s") + "://" + account.server +
                    "/desktop_app/storage.php?action=Download&token_sid=" + url_encode(token);
  c = dl_url_cache();
  // Kept only when nothing was written while it was read (a login or a
  // new token moves the stamp, and is read again next time).
  zv::RegStamp after;
  if (stamped && !session.empty() && !token.empty() && zv::reg_change_stamp(&after) == 0 && after == settings) {
    c.settings = settings;
    c.proto = proto;
    c.has_proto = has_proto;
    c.slot = slot;
    c.user_known = account.user_id.load() > 0;
    c.server = account.server;
    c.login = account.login;
    c.session = session;
    c.token = token;
    c.url = url;
  }
  return url;
}

dl_resume dl_resume_check(int http_status, int64_t range_start, uint64_t offset) {
  if (http_status == 206)
    return range_start >= 0 && static_cast<uint64_t>(range_start) == offset ? dl_resume::append : dl_resume::refuse;
  if (http_status == 200 && offset > 0) return dl_resume::replace;
  return dl_resume::append;
}

int download_file(Account& account, db_env* db, const char* rel_path, const char* local_path, std::string* reply_buf,
                  size_t reply_size, bool moved_aside, bool stale_copy) {
  LOG_TRACE("DOWNLOAD: %s to %s", rel_path ? rel_path : "", local_path ? local_path : "-");
  dl_status st;
  st.rel_path = rel_path ? rel_path : "";
  st.local_path = local_path ? forward_slashes(local_path) : std::string();
  st.account = &account;
  st.files_db = db;
  st.started_ms = now_ms();
  const bool folder_mode = account.mode == 0;
  const std::string rel_fs = forward_slashes(st.rel_path);
  const std::string default_path = account.root() + rel_fs;

  item_parts& parts = st.record;
  st.record_mark = db_read_mark_now(db);
  FI_Find2(db, st.rel_path, &parts, "download_file");
  if (!parts.remote_blob) {
    LOG_ERROR("remote data unknown, DB error? %s", st.rel_path.c_str());
    return 2;
  }
  item_strings rs;
  FI_GetStrings(*parts.remote_blob, &rs);
  st.id = rs.id;
  st.etag = rs.etag;
  st.cmd_params = rs.cmd_params;
  if (rs.id.empty()) {
    LOG_TRACE("Unknown ID: %s", st.rel_path.c_str());
    mark_synced(st, "R");
    return 2;
  }
  if (rs.cmd_params.empty()) {
    LOG_ERROR("Unknown download params (%s)", st.rel_path.c_str());
    mark_synced(st, "R");
    return 2;
  }
  if (!parts.remote_info) {
    LOG_TRACE("Nothing known about: %s", st.rel_path.c_str());
    return 2;
  }
  // The portal's name becomes a local path only when it stays below the
  // root; such a name will never fit, so the record is settled with "R".
  if (!st.local_path.empty() && !is_safe_record_path(rel_fs)) {
    LOG_ERROR("Unsafe path from the portal (%s), will not download", st.rel_path.c_str());
    mark_synced(st, "R");
    return 22;
  }
  const file_info& R = *parts.remote_info;
  st.placed = R;
  st.placed_strings = rs;
  st.version = R.version;
  st.revision = R.revision;
  st.size = R.size;
  st.ots = R.original_ts;
  st.ots2 = R.second_ts;
  st.created_by = R.created_by;
  st.modified_by = R.modified_by;
  st.is_dir = R.is_dir;

  if (R.is_dir && !st.local_path.empty()) return download_dir(&st, parts, rs);
  if (!folder_mode && remote_deleted_or_renamed(R)) {
    LOG_TRACE("FILE [%s] exists, but name (%s) is marked as %s, will not DOWNLOAD FILE", st.id.c_str(),
              st.rel_path.c_str(), R.is_deleted ? "deleted" : "renamed");
    return 2;
  }
  LOG_TRACE("DOWNLOAD FILE [%s] %s (%llu bytes) v=%llu, ots=%llu, etag=%s", st.id.c_str(), st.rel_path.c_str(),
            ull(st.size), ull(st.version), ull(st.ots), st.etag.c_str());

  uint64_t mt = 0;
  int64_t local_size = 0;
  if (st.local_path.empty()) {
    LOG_TRACE("WARNING: downloading into memory buffer!");
  } else {
    if (st.local_path != default_path)
      LOG_TRACE("WARNING: ordered (%s) differs from default (%s)", st.local_path.c_str(), default_path.c_str());
    const char* local = st.local_path.c_str();
    const char* etag_arg = st.etag.empty() ? nullptr : st.etag.c_str();
    const int mtr = get_mtime_size(local, &mt, &local_size);
    const bool same_size = static_cast<uint64_t>(local_size) == st.size;
    bool etag_mismatch = false;
    if (mtr == 0) {
      if ((mt == st.ots || mt == st.version) && same_size) {
        const std::optional<std::string> saved = FS_get_etag(local);
        const bool both = saved && !saved->empty() && !st.etag.empty();
        if (both && *saved != st.etag) {
          LOG_TRACE("ETAG mismatch (%s,%s) %s", saved->c_str(), st.etag.c_str(), local);
          etag_mismatch = true;
        } else if (!both && !st.etag.empty() && local_is_etag(local, st.etag)) {
          // A file placed whose stream was never written (a stop between
          // the two) is known by its bytes when the etag is their MD5.
          LOG_TRACE("SKIP download (%s) - OTS match (%llu), SIZE match(%llu), content is the etag (%s) %s",
                    st.id.c_str(), ull(st.ots), ull(st.size), st.etag.c_str(), local);
          dl_mark_and_refresh(st);
          return 0;
        } else if (!both && !st.etag.empty()) {
          // Time and size in whole seconds do not tell contents apart (an
          // edit in the same second): without the stream's etag the file
          // is fetched, and the placing compares the bytes.
          LOG_TRACE("OTS match (%llu), SIZE match(%llu), no etag of the local file: compared by content %s",
                    ull(st.ots), ull(st.size), local);
          etag_mismatch = true;
        } else {
          if (both)
            LOG_TRACE("SKIP download (%s) - OTS match (%llu), SIZE match(%llu), ETAG match(%s) %s", st.id.c_str(),
                      ull(st.ots), ull(st.size), st.etag.c_str(), local);
          else
            LOG_TRACE("SKIP download (%s) - OTS match (%llu), SIZE match(%llu) %s", st.id.c_str(), ull(st.ots),
                      ull(st.size), local);
          dl_mark_and_refresh(st);
          return 0;
        }
      }
      if (!folder_mode && mt > st.ots && !stale_copy) {
        LOG_TRACE("SKIP elastic download (%s) - local file is newer (%llu) than remote (%llu) %s", st.id.c_str(),
                  ull(mt), ull(st.ots), local);
        return 0;
      }
    }
    if (mtr == 2 || st.size != 0 || local_size != 0 || folder_mode) {
      if (R.is_deleted) {
        LOG_TRACE("SKIP download deleted file (%s)", local);
        return 0;
      }
      // A file that is not there has no stream to read.
      if (mtr != 2 && xattr_match(account, local, R, st.id.c_str(), etag_arg) && same_size && !etag_mismatch) {
        LOG_TRACE("SKIP download (%s) - XATTR match, SIZE match(%llu) %s", st.id.c_str(), ull(st.size), local);
        dl_mark_and_refresh(st);
        return 0;
      }
      LOG_TRACE("mtr=%i, mt_ms=%llu, dl_status.ots=%llu (%s)", mtr, ull(mt), ull(st.ots), local);
      // Our own upload left its etag in the file's stream; a stream that
      // names other content (a move whose portal content moved on) is no
      // echo.
      const std::optional<std::string> saved = mtr == 0 ? FS_get_etag(local) : std::nullopt;
      const bool stream_names_other = saved && !saved->empty() && !st.etag.empty() && *saved != st.etag;
      uint64_t hr_time = 0;
      const uint64_t ev = folder_mode && !etag_mismatch && !moved_aside && !stream_names_other
                              ? was_uploaded(st.id.c_str(), st.rel_path.c_str(), st.version, st.ots,
                                             st.etag.c_str(), &hr_time)
                              : 0;
      if (ev) {
        bool restore = false;
        if (mt < st.ots && parts.local_info) {
          const file_info& L = *parts.local_info;
          const uint64_t now = now_ms();
          if (L.is_deleted && L.deleted_ts < st.version) restore = true;
          else if (L.version == 0 && now > hr_time && now - hr_time >= 5001) restore = true;
        }
        if (restore) {
          LOG_TRACE("RESTORING [%s]:%llu (%s) mt=%llu", st.id.c_str(), ull(st.version), local, ull(mt));
        } else if (mtr == 0 && (mt > st.ots || !same_size)) {
          // Changed here after that upload: the record takes the upload, the
          // file keeps its time and stream, so the newer content still reads
          // as a local change that goes up next.
          LOG_TRACE("SKIP download <%llu> [%s]:%llu (%s) - echo of upload, changed since (mt=%llu, size=%llu)", ull(ev),
                    st.id.c_str(), ull(st.version), local, ull(mt), ull(local_size));
          mark_synced(st);
          return 0;
        } else {
          LOG_TRACE("SKIP download <%llu> [%s]:%llu (%s) - echo of upload", ull(ev), st.id.c_str(),
                    ull(st.version), local);
          dl_mark_and_refresh(st);
          return 0;
        }
      }
    } else {
      LOG_TRACE("SKIP elastic download (%s) - zero size", local);
      dl_mark_and_refresh(st);
      return 0;
    }

    // The temporary file; a fetch of it ahead of the pass has ended first.
    st.temp_path = dl_temp_path(st.local_path, st.version);
    std::string checked_etag;
    st.prefetched = dl_prefetch_claim(st.rel_path, st.version, &checked_etag);
    const int64_t n = st.prefetched ? 0 : utf8_FileSize(st.temp_path.c_str());  // 0 when there is none
    if (st.prefetched) {
      LOG_TRACE("Temporary file (%s) was fetched ahead", st.temp_path.c_str());
      // The fetcher checked the body against an etag that is its MD5.
      if (!checked_etag.empty()) {
        st.known_md5 = checked_etag;
        for (char& ch : st.known_md5) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
    } else if (n > 0) {
      st.offset = static_cast<uint64_t>(n);
      if (st.offset == st.size) {
        LOG_ERROR("Temporary file (%s) already exists, has right size %llu, skip downloading, retry rename.",
                  st.temp_path.c_str(), ull(st.size));
        http_request request;
        request.account = &account;
        request.bytes_received = st.size;
        st.skip_download = true;
        return download_ok(&request, reply_buf, reply_size, &st);
      }
      if (st.offset < st.size) {
        LOG_TRACE("Temporary file (%s) already exists, will attempt to resume from position %llu.",
                  st.temp_path.c_str(), ull(st.offset));
        st.temp_file = utf8_fopen(st.temp_path.c_str(), "ab+");
        if (!st.temp_file) {
          LOG_ERROR("Unable to open (%s) in append mode. ERR=%i", st.temp_path.c_str(), errno);
          st.offset = 0;
          st.range_end = 0;
        }
      } else {
        LOG_ERROR("Temporary file (%s) has wrong size %llu, deleting.", st.temp_path.c_str(), ull(st.offset));
        utf8_unlink(st.temp_path.c_str());
        st.offset = 0;
        st.range_end = 0;
      }
    }
    if (!st.temp_file && !st.prefetched) {
      LOG_TRACE("Temporary file (%s)", st.temp_path.c_str());
      const std::string dir = path_dirname(st.temp_path.c_str());
      const bool dn_exists = utf8_IsDirectory(dir.c_str());
      LOG_TRACE("dn_exists:%i (%s)", dn_exists ? 1 : 0, dir.c_str());
      const std::string rel_dir = path_dirname(rel_fs.c_str());
      if (!dn_exists && folder_mode) {
        uint64_t hr = 0;
        if (const uint64_t ev = was_renamed_or_deleted("-", rel_dir.c_str(), st.version, st.ots, &hr)) {
          LOG_TRACE("SKIP download <%llu> [%s]:%llu (%s) - parent folder moved", ull(ev), st.id.c_str(),
                    ull(st.version), st.rel_path.c_str());
          mark_synced(st);
          return 0;
        }
        for (std::string p = rel_fs; !p.empty(); p = path_dirname(p.c_str())) {
          if (const uint64_t ev = has_local_changes(p.c_str(), st.version)) {
            LOG_TRACE("SKIP download <%llu> [%s]:%llu (%s) - local changes pending (%s)", ull(ev), st.id.c_str(),
                      ull(st.version), st.rel_path.c_str(), p.c_str());
            return 0;
          }
        }
      }
      std::string la;
      const int err = create_temp(st, &la);
      if (err == 0) {
        LOG_TRACE("Temp.file handle=%p", static_cast<void*>(st.temp_file));
        if (!dn_exists && rel_dir.size() > 1) {
          LOG_TRACE("Set xattr for dn: %s (%s)", rel_dir.c_str(), dir.c_str());
          mark_db_item_as_synced(db, rel_dir, MARK_AFTER_DOWNLOAD, nullptr);
          db_to_xattr(account, db, rel_dir, dir);
        }
      } else {
        LOG_ERROR("Can't create temporary download file (%s), err=%i, la=%s", st.temp_path.c_str(), err,
                  la.empty() ? "-" : la.c_str());
        // No wait here: the item waits alone (its back-off), the other
        // downloads of the pass go on.
        switch (err) {
          case 22:
            LOG_TRACE("File under local symlink? (directory junction) %s", st.local_path.c_str());
            mark_synced(st, "R");
            return 0;
          case 38: case 63: case 123:
            LOG_TRACE("Filename is too long %s", st.local_path.c_str());
            mark_synced(st, "R");
            return 0;
          case 2: case 3:
            if (st.rel_path.find(" /") != std::string::npos) {
              LOG_ERROR("BUG#94424 workaround (%s)", st.rel_path.c_str());
              mark_synced(st, "R");
              return 0;
            }
            return err;
          default:
            return err;
        }
      }
    }
  }

  // The request.
  const ojson notice = download_notice(st, mt == 0);
  const std::string notice_text = notify_json_text(notice);
  if (st.range_length == 0) {
    NotifyFileStart(account.server, NOTIFY_KIND_DOWNLOAD, st.rel_path, st.size, notice_text);
    if (folder_mode) ShellNotify(st.local_path, 'R', 6);
  }
  const http_reply_handler on_reply = [&st](http_request* r, std::string* buf, size_t size, void*) {
    return reply_handler(r, buf, size, &st);
  };
  const http_error_handler on_error = [&st](http_request* r, std::string* buf, size_t size, void*) {
    return error_handler(r, buf, size, &st);
  };

  int res = 0;
  if (st.prefetched) {
    // The body is here already: only the placing is left.
    http_request request;
    request.account = &account;
    request.bytes_received = st.size;
    download_ok(&request, reply_buf, reply_size, &st);
  }
  std::string session, token;
  const std::string url = st.prefetched ? std::string() : dl_request_url(HTTP_SLOT_SYNC, account, session, token);
  for (bool restarted = false; !st.prefetched; restarted = true) {
    std::string header;
    if ((st.offset || st.range_length) && st.offset < st.size) {
      header = range_header(st.offset, st.range_end);
      LOG_TRACE("(%s) %s", st.rel_path.c_str(), header.c_str());
    } else {
      st.offset = 0;
      st.range_end = 0;
    }
    LOG_TRACE("%s", st.cmd_params.c_str());
    res = http_get_ex(HTTP_SLOT_SYNC, url.c_str(), &account, st.cmd_params.c_str(), st.cmd_params.size(),
                      header.empty() ? nullptr : header.c_str(), on_reply, on_error, st.rel_path.c_str(),
                      st.temp_file, static_cast<double>(st.size), st.offset, reply_buf, reply_size, nullptr,
                      static_cast<dl_target*>(&st), static_cast<int64_t>(st.size));
    // A range the portal cannot serve, or a reply that does not continue
    // the partial file: the partial file goes, the transfer starts over
    // from zero, once.
    if (restarted || !st.temp_file || (res != 416 && !st.restart)) break;
    LOG_ERROR("%s, discarding temporary file %s and starting over",
              res == 416 ? "416 Requested Range Not Satisfiable" : "Unusable range reply", st.temp_path.c_str());
    fclose(st.temp_file);
    st.temp_file = nullptr;
    utf8_unlink(st.temp_path.c_str());
    st.offset = 0;
    st.range_end = 0;
    st.restart = false;
    st.status = 0;
    std::string la;
    if (const int err = create_temp(st, &la)) {
      LOG_ERROR("Can't create temporary download file (%s), err=%i, la=%s", st.temp_path.c_str(), err,
                la.empty() ? "-" : la.c_str());
      res = err;
      break;
    }
  }

  if (res != 403 && res != 404 && st.status == 0) {
    if (st.range_length == 0 && !st.temp_path.empty() && !utf8_FileExists(st.temp_path.c_str())) {
      NotifyFileStop(account.server, NOTIFY_KIND_DOWNLOAD, st.rel_path, st.size, notice_text);
      if (folder_mode) ShellNotify(st.local_path, 'S', 7);
      sync_log(account, st.id.c_str(), st.version, notice_text.c_str());
    }
  } else {
    st.locking_app.clear();
    if (folder_mode) ShellNotify(st.local_path, 'E', 8);
  }

  if (st.size_failed) {
    // A reply of another size than the record's: nothing of it is kept,
    // and the item waits before its next try (the portal would send the
    // same again).
    if (st.temp_file) fclose(st.temp_file);
    st.temp_file = nullptr;
    if (!st.temp_path.empty() && utf8_FileExists(st.temp_path.c_str())) utf8_unlink(st.temp_path.c_str());
    ojson error = notice;
    error["status"] = "error";
    error["code"] = st.status;
    error["message"] = "size mismatch";
    NotifyFileError(account.server, NOTIFY_KIND_DOWNLOAD, st.rel_path, st.size, notify_json_text(error),
                    st.local_path);
  }
  if (st.temp_file) {
    fclose(st.temp_file);
    st.temp_file = nullptr;
    if (utf8_FileExists(st.temp_path.c_str())) {
      if (res < 301) {
        if (res == 23)
          NotifyFileError(account.server, NOTIFY_KIND_DOWNLOAD, st.rel_path, st.size,
                          with_status(notice, "local_no_space"), st.local_path);
        LOG_TRACE("Leaving temporary file %s to continue.", st.temp_path.c_str());
      } else {
        LOG_TRACE("Deleting temporary file %s, res=%i", st.temp_path.c_str(), res);
        utf8_unlink(st.temp_path.c_str());
        if (res == 403 || res == 404) {
          mark_synced(st, "NF");
          NotifyFileError(account.server, NOTIFY_KIND_DOWNLOAD, st.rel_path, st.size,
                          with_status(notice, "not_found"), st.local_path);
        }
      }
    }
  }
  if (res == 0 && local_path && st.status == 0) replace_empty_workbook(st.rel_path, st.local_path);
  // A placing failure is no success.
  return res != 0 || st.settled ? res : st.status;
}

namespace {

// Keyed by the path; a new version of the item starts afresh.
item_backoff g_dl_backoff;

}  // namespace

bool dl_backoff_waiting(const std::string& rel_path, uint64_t version, uint64_t* left_ms) {
  return g_dl_backoff.waiting(rel_path, std::to_string(version), left_ms);
}

void dl_backoff_note(const std::string& rel_path, uint64_t version, int result) {
  if (result == 0) {
    g_dl_backoff.succeeded(rel_path);
    return;
  }
  const uint64_t wait = g_dl_backoff.failed(rel_path, std::to_string(version));
  LOG_TRACE("Download of (%s) failed %u time(s) (result %i), next try in %llu ms", rel_path.c_str(),
            g_dl_backoff.failures(rel_path), result, ull(wait));
}
