// The local web server's routes under "/zvd6/": the stop command, picture
// previews, and HTML pages of the account's files database (the records,
// the metadata stream of a file and how the sync rules decide about it).
//
// Every text from the database, the folder or the request is HTML-escaped
// before it goes into a page, and links carry paths percent-encoded. The
// pages forbid scripts and framing (Content-Security-Policy) and content
// sniffing. They read the database only, written piece by piece as the
// walk goes on.
#include <civetweb.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "account.h"
#include "config.h"
#include "encoding.h"
#include "file_info_db.h"
#include "file_status.h"
#include "log_line.h"
#include "main.h"
#include "path_rules.h"
#include "preview.h"
#include "sdb.h"
#include "sync_rules.h"
#include "ws.h"
#include "ws_internal.h"

namespace {

constexpr const char* kDbSuffix = "/files.mdb";
constexpr size_t kFlushAt = 64 * 1024;
constexpr size_t kCmdParamsShown = 60;
constexpr uint64_t kRecentMs = 3600000;

constexpr const char kTextHead[] =
    "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n\r\n";
constexpr const char kSizedHead[] =
    "HTTP/1.0 200 OK\r\nContent-Length: %zu\r\nContent-Type: %s; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n\r\n";
// The HTML pages are never closed: the tables simply end.
const std::string& page_head() {
  static const std::string head =
      std::string("HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
                  "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'\r\n"
                  "X-Content-Type-Options: nosniff\r\n\r\n"
                  "<!DOCTYPE html><html><head><title>Fendo/") +
      FENDO_VERSION +
      "</title>\r\n<style>body{font:menu} table{border-collapse: collapse} td{border: 1px solid;border-color: "
      "threedshadow threedhighlight threedhighlight threedshadow;padding: 1px 2px 1px 5px;} "
      "a{text-decoration:none} a:hover{text-decoration:underline} td.name {width:50%;max-width:70%} td.error "
      "a{color:red}</style><body>\r\n";
  return head;
}

// Buffered writes to the connection; once a write fails nothing more goes.
class page {
 public:
  explicit page(mg_connection* conn) : conn_(conn) {}
  ~page() { flush(); }
  page(const page&) = delete;
  page& operator=(const page&) = delete;

  void raw(std::string_view text) {
    buf_ += text;
    if (buf_.size() >= kFlushAt) flush();
  }
  void out(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n > 0) {
      const size_t at = buf_.size();
      buf_.resize(at + static_cast<size_t>(n) + 1);
      vsnprintf(buf_.data() + at, static_cast<size_t>(n) + 1, fmt, ap);
      buf_.resize(at + static_cast<size_t>(n));
    }
    va_end(ap);
    if (buf_.size() >= kFlushAt) flush();
  }
  void flush() {
    if (ok_ && !buf_.empty()) ok_ = mg_write(conn_, buf_.data(), buf_.size()) == static_cast<int>(buf_.size());
    buf_.clear();
  }
  bool ok() const { return ok_; }

 private:
  mg_connection* conn_;
  std::string buf_;
  bool ok_ = true;
};

// The database page of a path, as a link target (HTML-escaped).
std::string href_path(std::string_view path) { return "/zvd6/db" + url_encode_path(path); }

std::string esc(std::string_view text) { return html_escape(text); }

// The request path from the last character of the prefix on ("/" at least).
std::string route_path(const mg_request_info* ri, const char* prefix) {
  const std::string uri = ri->local_uri ? ri->local_uri : "";
  const size_t skip = std::strlen(prefix) - 1;
  return uri.size() > skip ? uri.substr(skip) : std::string("/");
}

db_env* open_db(page& p, const Account& account, const char* tag) {
  int err = 0;
  db_env* db =
      db_open(account_path(account.server, account.login, kDbSuffix), const_cast<Account*>(&account), tag, &err);
  if (db == nullptr) {
    LOG_ERROR("Can't open DB, err=%i, %s", err, db_strerror(err));
    p.out("Can't open DB, err=%i, %s", err, db_strerror(err));
  }
  return db;
}

void show_file_info(page& p, const file_info& fi) {
  p.out("<td><table><tr><td>size: %llu</td></tr>\n", static_cast<unsigned long long>(fi.size));
  p.out("<tr><td>version: %llu</td></tr>\n", static_cast<unsigned long long>(fi.version));
  p.out("<tr><td>revision: %llu</td></tr>\n", static_cast<unsigned long long>(fi.revision));
  p.out("<tr><td>original ts: %llu</td></tr>\n", static_cast<unsigned long long>(fi.original_ts));
  p.out("<tr><td>deleted ts: %llu</td></tr>\n", static_cast<unsigned long long>(fi.deleted_ts));
  p.out("<tr><td>renamed ts: %llu</td></tr>\n", static_cast<unsigned long long>(fi.renamed_ts));
  p.out("<tr><td>locked ts: %llu</td></tr>\n", static_cast<unsigned long long>(fi.locked_ts));
  p.out("<tr><td>record ts: %llu</td></tr>\n", static_cast<unsigned long long>(fi.record_ts));
  if (fi.is_dir)
    p.out("<tr><td><strong>is dir: %i</strong></td></tr>\n", fi.is_dir);
  else
    p.out("<td>is dir: %i</td></tr>\n", fi.is_dir);
  p.out("<tr><td>is deleted: %i</td></tr>\n", fi.is_deleted);
  p.out("<tr><td>is renamed: %i</td></tr>\n", fi.is_renamed);
  p.out("<tr><td>is shared: %i</td></tr>\n", fi.is_shared);
  p.out("<tr><td>is symlink: %i</td></tr>\n", fi.is_symlink);
  p.out("<tr><td>permissions: %s</td></tr>\n", esc(fi_permissions(fi)).c_str());
  p.out("<tr><td>created by: %i</td></tr>\n", static_cast<int>(fi.created_by));
  p.out("<tr><td>modified by: %i</td></tr>\n", static_cast<int>(fi.modified_by));
  p.out("<tr><td>renamed by: %i</td></tr>\n", static_cast<int>(fi.renamed_by));
  p.out("<tr><td>deleted by: %i</td></tr>\n", static_cast<int>(fi.deleted_by));
  p.out("<tr><td>locked by: %i</td></tr>\n", static_cast<int>(fi.locked_by));
  p.out("<tr><td>can unlock: %i</td></tr>\n", fi.can_unlock);
  p.raw("</table></td></tr>\n");
}

// The first max bytes of a text, not cutting a UTF-8 sequence.
std::string utf8_head(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

// One item_record as a table cell; false when it cannot be walked.
bool show_binn_record(page& p, const std::optional<std::string>& record, const char* title) {
  binn_iter it;
  if (!record || !binn_iter_init(&it, record->data(), record->size(), BINN_OBJECT)) return false;
  p.out("<td><strong>%s</strong><table>", title);
  char key[BINN_MAX_KEY + 1];
  binn value;
  while (binn_object_next(&it, key, &value)) {
    p.out("<tr><td>%s</td>", esc(key).c_str());
    if (value.type == BINN_STRING) {
      const std::string_view text(reinterpret_cast<const char*>(value.ptr), static_cast<size_t>(value.size));
      if (std::strcmp(key, "cmd_params") == 0)
        p.out("<td>%s...</td></tr>\n", esc(utf8_head(text, kCmdParamsShown)).c_str());
      else
        p.out("<td>%s</td></tr>\n", esc(text).c_str());
    } else if (std::strcmp(key, "fi") == 0 && value.type == BINN_BLOB) {
      if (auto fi = FI_Fetch(*record))
        show_file_info(p, *fi);
      else
        p.out("<td>type:0x%x size:(%i)</td></tr>\n", value.type, value.size);
    } else if (value.type == BINN_UINT16) {
      p.out("<td>u16:%i</td></tr>\n", value.vuint16);
    } else {
      p.out("<td>type:0x%x size:(%i)</td></tr>\n", value.type, value.size);
    }
  }
  p.raw("</table></td>");
  return true;
}

int show_xattr(page& p, const Account& account, const std::string& path) {
  uint64_t version = 0, mtime = 0;
  std::string md5;
  int err = 2;  // no synchronised folder: no stream to read
  const std::string file = account.sync_dir + path;
  const std::string owner = account.login + "@" + account.host;
  if (!account.sync_dir.empty()) err = FS_get_version_mt_hash(file.c_str(), owner.c_str(), &version, &mtime, &md5);
  if (err != 0) {
    p.out("no xattr data for %s (err=%i)\n", esc(path).c_str(), err);
    return err;
  }
  const std::string id = FS_get_id(file.c_str()).value_or("");
  p.out("<b>XATTR:</b> id=%s, version=%llu, ots=%llu\n", esc(id).c_str(), static_cast<unsigned long long>(version),
        static_cast<unsigned long long>(mtime));
  return 0;
}

void show_sync_decision(page& p, const file_info& R, const file_info& L, const std::string& remote_id) {
  const uint64_t now = now_sec() * 1000;
  const int64_t tdiff = static_cast<int64_t>(L.original_ts) - static_cast<int64_t>(R.original_ts);
  const bool modified = tdiff % static_cast<int64_t>(SYNC_HOUR_MS) >= static_cast<int64_t>(SYNC_MIN_CHANGE_MS);
  const bool c1 = modified && R.original_ts != 0;
  const bool c2 = now - L.original_ts > 1000;
  const bool c3 = R.original_ts == 0 && L.original_ts > R.version + 1000;
  const bool c4 = R.is_deleted == 1 && modified && !L.is_deleted && L.original_ts > R.deleted_ts;
  const bool c5 = !L.is_dir || R.is_deleted || R.version == 0;
  const bool c6 = R.version == 0;
  const bool c7 = remote_id.empty();
  const bool c8 = !L.is_deleted && !L.is_renamed;
  const bool c9 = (R.is_dir && R.is_deleted && R.deleted_ts > R.version) ? R.original_ts == SYNC_OTS_MARKER : true;
  const bool c10 = R.version > L.version ? R.is_deleted != 0 : true;
  const bool c11 = !fi_has_marker(R, "R");
  const bool c12 = !fi_has_marker(R, "ETAG");

  const bool candidate = (c1 && c2) || c3 || c4;
  bool upload = false;
  bool delete_side = L.is_deleted != 0;
  if ((candidate && c5) || c6 || c7) {
    if (L.is_deleted) {
      delete_side = true;
    } else if (L.is_renamed) {
      delete_side = false;
    } else if (R.is_dir && R.is_deleted && R.version < R.deleted_ts) {
      delete_side = false;
    } else {
      delete_side = false;
      upload = L.version >= R.version && c11 && c12;
    }
  }
  const bool marked =
      fi_has_marker(L, "NF") || fi_has_marker(R, "NF") || fi_has_marker(L, "AD") || fi_has_marker(R, "AD");
  const bool remove = !(delete_side == (R.is_deleted != 0) || marked);

  p.raw("<table border='1'>\n");
  p.out("<tr><td>tdiff</td><td>%lli</td></tr>\n", static_cast<long long>(tdiff));
  p.out("<tr><td>modified</td><td>%i</td></tr>\n", modified);
  p.out("<tr><td>#1 update req</td><td>%i</td></tr>\n", c1);
  p.out("<tr><td>& #2 write finished</td><td>%i</td></tr>\n", c2);
  p.out("<tr><td>||#3 update req no_ots</td><td>%i</td></tr>\n", c3);
  p.out("<tr><td>||#4 restored</td><td>%i</td></tr>\n", c4);
  p.out("<tr><td>#5 not new folder</td><td>%i</td></tr>\n", c5);
  p.out("<tr><td>||#6 version unknown</td><td>%i</td></tr>\n", c6);
  p.out("<tr><td>||#7 ID unknown</td><td>%i</td></tr>\n", c7);
  p.out("<tr><td>#8 not deleted (L)</td><td>%i</td></tr>\n", c8);
  p.out("<tr><td>#9 not deleted (R)</td><td>%i</td></tr>\n", c9);
  p.out("<tr><td>#10 not DL version</td><td>%i</td></tr>\n", c10);
  p.out("<tr><td>#11 not R/O</td><td>%i (%s)</td></tr>\n", c11, esc(fi_permissions(R)).c_str());
  p.out("<tr><td>#12 not wait etag</td><td>%i</td></tr>\n", c12);
  p.out("<tr><td>upload required</td><td>%i</td>\n", upload);
  p.out("<tr><td>delete required</td><td>%i</td></tr>\n", remove);
  p.raw("</table>\n");
}

void red_cell(page& p, const char* text) { p.out("<td><font color=\"red\">%s</font></td>", text); }

// The top table of one item: both records, the metadata line and the
// decision table.
void show_item(page& p, db_env* db, const Account& account, const std::string& path, const char* tag) {
  item_parts parts;
  if (!FI_Find2(db, path, &parts, tag)) {
    red_cell(p, "Not found");
  } else {
    if (!show_binn_record(p, parts.remote_blob, "server")) red_cell(p, "remote binn_iter_init failed");
    if (!show_binn_record(p, parts.local_blob, "local")) red_cell(p, "local binn_iter_init failed");
    show_xattr(p, account, path);
    if (parts.remote_info && parts.local_info) {
      item_strings rs;
      if (parts.remote_blob) FI_GetStrings(*parts.remote_blob, &rs);
      show_sync_decision(p, *parts.remote_info, *parts.local_info, rs.id);
    }
  }
  p.raw("</tr></table>\n");
  if (parts.remote_info && parts.remote_info->is_dir) p.raw("<hr/>\n");
}

using row_filter = bool (*)(const file_info& R, const file_info& L);

bool synced_filter(const file_info& R, const file_info& L) {
  return R.version != 0 && R.version == L.version && R.original_ts == L.original_ts &&
         fi_permissions(R).substr(0, 1) == "W" && fi_permissions(L).substr(0, 1) == "W";
}

int db_show_iterator(page& p, const Account& account, row_filter filter, uint64_t index, std::string_view path,
                     std::string_view state) {
  item_parts parts;
  FI_Split(state, &parts);
  const bool both = parts.remote_info && parts.local_info;
  if (filter && both && filter(*parts.remote_info, *parts.local_info)) return p.ok() ? 0 : 1;
  item_strings rs;
  if (parts.remote_blob) FI_GetStrings(*parts.remote_blob, &rs);
  const std::string spath(path);
  if (spath.find('\t') != std::string::npos) LOG_ERROR("WARNING: TAB in the filename: %s", spath.c_str());
  const unsigned long long key_len = path.size() + 1;
  if (both) {
    const file_info& R = *parts.remote_info;
    const file_info& L = *parts.local_info;
    std::string renamed, link;
    if (!rs.renamed_to.empty())
      renamed = "<br/>&#8618; <a href=\"" + esc(href_path(rs.renamed_to)) + "\">" + esc(rs.renamed_to) + "</a>";
    if (R.is_symlink)
      link = "&nbsp;&#8631; st" + esc(rs.extra_iblockId) + "|" + esc(rs.extra_sectionId) + "|s" +
             esc(rs.extra_linkSectionId);
    p.out("<tr><td>%llu</td><td class=\"name%s\">%s%s<a href=\"%s\">%s</a>%s%s%s%s</td><td>%llu</td><td>%llu</td>",
          static_cast<unsigned long long>(index), "", R.is_deleted ? "<del>" : "", R.is_dir ? "<strong>" : "",
          esc(href_path(spath)).c_str(), esc(spath).c_str(), R.is_dir ? "</strong>" : "",
          R.is_deleted ? "</del>" : "", link.c_str(), renamed.c_str(), static_cast<unsigned long long>(R.size),
          static_cast<unsigned long long>(state.size()));
    const bool recent = now_ms() - L.record_ts < kRecentMs;
    p.out("<td>%s%s%s</td><td>%sI:%llu%s</td><td>R:%llu</td><td>L:%llu</td><td>%s</td><td>(%i, %i, %s%s)</td>",
          upload_required(account, rs.id.c_str(), R, L, nullptr, nullptr) ? "&uArr; U" : "",
          download_required(R, L) ? "&dArr; D" : "", delete_required(R, L) ? "&dagger; X" : "",
          recent ? "<strong>" : "", static_cast<unsigned long long>(L.record_ts), recent ? "</strong>" : "",
          static_cast<unsigned long long>(R.original_ts), static_cast<unsigned long long>(L.original_ts),
          esc(rs.id).c_str(), static_cast<int>(path.size()), static_cast<int>(key_len),
          esc(fi_permissions(R)).c_str(), esc(fi_permissions(L)).c_str());
    if (!rs.id.empty() && rs.cmd_params.empty())
      p.out("<td><font color='red'>NCP</font><br/>%s, %s</td>", time_str(R.record_ts).c_str(),
            time_str(L.record_ts).c_str());
    else
      p.raw("<td></td>");
  } else {
    p.out("<tr><td>%llu</td><td>s<a href=\"%s\">%s</a></td><td>%llu</td>", static_cast<unsigned long long>(index),
          esc(href_path(spath)).c_str(), esc(spath).c_str(), static_cast<unsigned long long>(state.size()));
    red_cell(p, " INCOMPLETE");
  }
  p.raw("</tr>\n");
  return p.ok() ? 0 : 1;
}

// The head of a database page: the database, the route path's item when
// the path is longer than "/", and the start of the list. Null (with the
// error on the page) when the database cannot be opened.
db_env* db_page_top(page& p, const mg_request_info* ri, const char* prefix, const Account& account, const char* tag,
                    const char* heading_suffix, std::string& path) {
  p.raw(page_head());
  db_env* db = open_db(p, account, tag);
  if (db == nullptr) return nullptr;
  path = route_path(ri, prefix);
  if (path.size() > 1) {
    p.out("<h1>%s%s</h1><table><tr>\n", esc(path).c_str(), heading_suffix);
    show_item(p, db, account, path, tag);
  }
  p.raw("<table>");
  return db;
}

int show_db(mg_connection* conn, const mg_request_info* ri, const char* prefix, Account& account, row_filter filter) {
  page p(conn);
  std::string path;
  db_env* db = db_page_top(p, ri, prefix, account, "show_db", filter ? " (filtered)" : "", path);
  if (db == nullptr) return 1;
  int res = 0;
  db_iterate(db, DB_FILES, path, 0,
             [&](db_env*, int, uint64_t index, std::string_view key, std::string_view value) {
               return db_show_iterator(p, account, filter, index, key, value);
             },
             &res);
  p.raw("</table>\n");
  return 1;
}

int api6_db(mg_connection* conn, const mg_request_info* ri, const char* prefix, Account& account, Account&) {
  return show_db(conn, ri, prefix, account, nullptr);
}

int api6_dbns(mg_connection* conn, const mg_request_info* ri, const char* prefix, Account& account, Account&) {
  return show_db(conn, ri, prefix, account, synced_filter);
}

int api6_dbid(mg_connection* conn, const mg_request_info* ri, const char* prefix, Account& account, Account&) {
  page p(conn);
  std::string path;
  db_env* db = db_page_top(p, ri, prefix, account, "api6_dbid", "", path);
  if (db == nullptr) return 1;
  int res = 0;
  db_for_each(db, DB_IDS, std::nullopt, 0,
              [&](db_env*, int, uint64_t index, std::string_view id, std::string_view name) {
                p.out("<tr><td>%llu</td><td class=\"id\">%s</td><td class=\"name\">%s</td></tr>\n",
                      static_cast<unsigned long long>(index), esc(id).c_str(), esc(name).c_str());
                return p.ok() ? 0 : 1;
              },
              &res);
  p.raw("</table>\n");
  return 1;
}

int api6_stop(mg_connection* conn, const mg_request_info*, const char*, Account&, Account&) {
  if (!ws_stop_secret_ok(mg_get_header(conn, WS_STOP_SECRET_HEADER))) {
    LOG_ERROR("Stop refused: no or wrong secret");
    return ws_refuse(conn, 403, "Forbidden");
  }
  mg_write(conn, kTextHead, sizeof kTextHead - 1);
  LOG_TRACE("WS stopped by HTTP-command");
  ws_signal_stop();
  return 1;
}

int api6_preview(mg_connection* conn, const mg_request_info* ri, const char* prefix, Account& account, Account&) {
  const std::string path = route_path(ri, prefix);
  const char* mime = ends_with_ci(path.c_str(), ".jfif") ? "image/jpeg" : mg_get_builtin_mime_type(path.c_str());
  LOG_TRACE("MIME: %s, %s", mime, path.c_str());
  if (std::strstr(mime, "image") != nullptr) {
    const std::optional<std::string> png = get_preview(account, path, PREVIEW_SIZE);
    if (png && !png->empty()) {
      mg_printf(conn, kSizedHead, png->size(), "image/png");
      mg_write(conn, png->data(), png->size());
      return 1;
    }
  }
  mg_printf(conn, kSizedHead, path.size(), "text/plain");
  mg_write(conn, path.data(), path.size());
  return 1;
}

int api6_timeout(mg_connection*, const mg_request_info*, const char*, Account&, Account&) { return 0; }

int api6_index(mg_connection* conn, const mg_request_info*, const char*, Account&, Account&);

}  // namespace

const ws_route WS_ROUTES[] = {
    {"/zvd6/db/", api6_db},
    {"/zvd6/dbid/", api6_dbid},
    {"/zvd6/dbns/", api6_dbns},
    {"/zvd6/stop/", api6_stop},
    {"/zvd6/preview/", api6_preview},
    {"/zvd6/TIMEOUT/", api6_timeout},
    {"/zvd6/", api6_index},
    {nullptr, nullptr},
};
const size_t WS_ROUTE_ROWS = sizeof WS_ROUTES / sizeof WS_ROUTES[0];

namespace {

int api6_index(mg_connection* conn, const mg_request_info*, const char*, Account&, Account&) {
  page p(conn);
  p.raw(page_head());
  for (size_t i = 0; i + 1 < WS_ROUTE_ROWS; ++i)
    p.out("<a href=\"%s\">%s</a><br/>\n", WS_ROUTES[i].prefix, WS_ROUTES[i].prefix);
  return 1;
}

}  // namespace

int zvd6_api(mg_connection* conn, const mg_request_info* ri, const ws_route* table, size_t rows, Account& account) {
  const char* uri = ri->local_uri ? ri->local_uri : "";
  for (size_t i = 0; i < rows && table[i].prefix; ++i) {
    if (std::strncmp(uri, table[i].prefix, std::strlen(table[i].prefix)) != 0) continue;
    return table[i].handler ? table[i].handler(conn, ri, table[i].prefix, account, account) : 0;
  }
  return 0;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}
