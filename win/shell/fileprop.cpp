/*
 * Finds the configured accounts and maps paths to them. fileprop_init_dirs reads tabs.txt, or the
 * registry settings when that file cannot be opened, and init_tab_account fills a table record per
 * host with folders, flags and a read-only database connection. find_tab_for_path first lets
 * check_config_changed reload the table when config_identity differs from the stored one. item_key
 * and cache_path_for turn a path below a record's root into a database key or a cache path. The
 * table is shared by the whole process, and apart from fileprop_init_dirs_locked the functions
 * here leave taking config_lock to their callers.
 */
#include "fileprop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "account.h"
#include "config.h"
#include "credentials.h"
#include "db3.h"
#include "encoding.h"
#include "file_win.h"
#include "ipc.h"
#include "log_line.h"
#include "path_rules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "process.h"
#include "shell_module.h"

namespace {

// Tab lines of the service's central account host are not portals.
constexpr const char* kCentralAccountHost = "auth.zelvan.net";
constexpr const char* kCentralAccountHost2 = "zor-orerurir";

// What the last load was based on: identity is config_identity's text at that time,
// last_change_sec the second of the last reload by check_config_changed, 0 before the first.
struct ChangeState {
  std::string identity;
  uint64_t last_change_sec = 0;
};

// A map keeps its records in place while others are added, so a TabAccount pointer stays good
// until forget_accounts clears the table.
std::map<std::string, TabAccount>& table() {
  static std::map<std::string, TabAccount> t;
  return t;
}

ChangeState& change_state() {
  static ChangeState s;
  return s;
}

// A missing connection is tried again at most this often.
constexpr uint64_t kDbRetrySec = 1;

// Length of the sequence a lead byte opens: 0xD0 >> 5 is 6, so two bytes. A stray continuation
// byte counts as one.
size_t utf8_char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// The text without its first and last characters (UTF-8 sequences); empty
// when it holds fewer than two.
std::string strip_first_last_char(const std::string& text) {
  if (text.empty()) return std::string();
  size_t first = utf8_char_len(static_cast<unsigned char>(text[0]));
  // last steps back from the final byte to the start of its sequence. For the bytes C2 AB 61 C2 BB
  // first is 2 and last goes from 4 to 3, which leaves the byte 61.
  size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  // A single ASCII character gives first 1 and last 0, and the unsigned last - first would wrap.
  if (first > last) return std::string();
  return text.substr(first, last - first);
}

// The first line of a file (without its line end), none when the file
// cannot be opened.
std::optional<std::string> read_first_line(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  std::string line;
  char buf[4096];
  // A line longer than the buffer arrives in pieces, which are joined until a newline or the end
  // of the file.
  while (std::fgets(buf, sizeof buf, f)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') break;
  }
  std::fclose(f);
  const std::string_view text = skip_bom(line);
  return trim_line_end(std::string(text));
}

// Names that become parts of the account's paths: empty, or one plain name.
bool usable_name(const std::string& s) { return s.empty() || plain_name(s); }

// An absolute folder without trailing "/"; empty for anything else (a
// relative text, "/" itself), which gives no root.
std::string folder_form(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.size() < 2 || folder[0] != '/') return std::string();
  return folder;
}

std::string documents_folder() { return zv::home_dir() + "/Documents/Zelvora"; }

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Reads "tabs.txt" into the table; false when it cannot be opened.
bool read_tabs(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  std::string content;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  std::fclose(f);
  for (const TabLine& tab : parse_tabs(skip_bom(content))) init_tab_account(tab.host, tab.login, tab.order);
  return true;
}

}  // namespace

std::vector<TabLine> parse_tabs(std::string_view text) {
  std::vector<TabLine> out;
  int32_t accepted = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    // Cut before the tests below, so a host named only in a comment does not get the line skipped.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    line = trim_line_end(std::move(line));
    if (line.find(kCentralAccountHost) != std::string::npos || line.find(kCentralAccountHost2) != std::string::npos)
      continue;
    // The "://" test comes first: it proves that the line is not empty before line[0] is read.
    if (line.find("://") == std::string::npos || line[0] != 'h') continue;
    TabLine tab;
    tab.login = url_query_param(line, "login");
    shell_log("=========TAB=[%s], login=[%s]\n", line.c_str(), tab.login.c_str());
    tab.host = url_host(line);
    if (!usable_name(host_of(tab.host)) || !usable_name(tab.login)) {
      shell_log("bad tab, skipped: host=[%s], login=[%s]\n", tab.host.c_str(), tab.login.c_str());
      continue;
    }
    // Only accepted lines are counted, so the orders run 0, 1, 2 without gaps for skipped ones.
    tab.order = accepted++;
    out.push_back(std::move(tab));
  }
  return out;
}

// --- registry readers ---------------------------------------------------------

void open_settings_key() { zv::reg_create_key(zv::RegHive::HKCU, ZV_REGISTRY_KEY); }

// Takes off the stored value's outer characters, such as a pair of quotes. A value stored without
// them would lose its own first and last letters.
std::string settings_get_wide(const std::string& name) { return strip_first_last_char(RG_Get(name)); }

std::string settings_get_utf8(const std::string& name) {
  const std::string v = RG_GetString(name);
  shell_log("{%s}{%s}\n", name.c_str(), v.c_str());
  return v;
}

bool settings_is_intranet() {
  const std::string mode = settings_get_wide("mode");
  // One pair of outer characters is already gone here; the quoted form matches a value that had
  // two.
  return mode == "intranet" || mode == "\"intranet\"";
}

std::string settings_get_address() {
  // settings_get_login makes the same choice by mode, so address goes with login and address2 with
  // login2.
  std::string a = settings_get_wide(settings_is_intranet() ? "address" : "address2");
  if (size_t p = a.find("://"); p != std::string::npos) a = a.substr(p + 3);
  if (!a.empty() && a.back() == '/') a.pop_back();
  return a;
}

std::string settings_get_login() { return settings_get_wide(settings_is_intranet() ? "login" : "login2"); }

std::string read_disk_status(const std::string& login, const std::string& host) {
  return settings_get_utf8("disk_status_" + login + "@" + host);
}

// --- per-account settings -------------------------------------------------------

std::string dom_data_for_host(const std::string& host, const std::string& login, const std::string& name) {
  return get_account_setting(host, login, name);
}

bool read_lock_enabled(const std::string& host, const std::string& login) {
  TabAccount& tab = table()[host_of(host)];
  // Off unless the setting contains "true", so a missing one means no lock commands. The [] above
  // adds an empty record for an unknown host; item_of_path passes over it because its root is
  // empty.
  tab.lock_enabled = dom_data_for_host(host, login, "lock_enabled").find("true") != std::string::npos;
  shell_log(".lockEnabled=%i\n", tab.lock_enabled ? 1 : 0);
  return tab.lock_enabled;
}

bool read_publink_enabled(const std::string& host, const std::string& login) {
  TabAccount& tab = table()[host_of(host)];
  // The default is the reverse of the lock setting's: links stay enabled unless the text contains
  // "false".
  tab.publink_enabled = dom_data_for_host(host, login, "publink_enabled").find("false") == std::string::npos;
  shell_log(".publinkEnabled=%i\n", tab.publink_enabled ? 1 : 0);
  return tab.publink_enabled;
}

int fendo_rpc_port(const std::string& host, const std::string& login) {
  return get_endpoint_port(host, login, FENDO_RPC);
}

// --- discovery --------------------------------------------------------------------

std::string config_identity() {
  struct stat st {};
  const std::string tabs = get_config_dir() + "/tabs.txt";
  // The file's modification time stands for the whole configuration; the registry account counts
  // only without it. A time of 0 is treated as no file.
  if (stat(tabs.c_str(), &st) == 0 && st.st_mtime != 0)
    return "tabs.txt:" + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(st.st_mtime)));
  const std::string login = settings_get_login();
  const std::string address = settings_get_address();
  if (!login.empty() && !address.empty()) return login + "@" + address;
  return std::string();
}

void fileprop_init_dirs() {
  try {
    open_settings_key();
    shell_log("RG_Init(), %s\n", SHELL_EXT_VERSION);
    const std::string cfgdir = get_config_dir();
    shell_log("CFGDIR=%s\n", cfgdir.c_str());
    // Records are marked, not erased: init_tab_account sets listed again for accounts still
    // configured, and pointers to the others stay valid.
    for (auto& [key, tab] : table()) tab.listed = false;
    // The registry account is a fallback for a file that cannot be opened; a readable file without
    // usable lines leaves no account listed.
    if (!read_tabs(cfgdir + "/tabs.txt")) {
      const std::string address = settings_get_address();
      const std::string login = settings_get_login();
      if (usable_name(host_of(address)) && usable_name(login))
        init_tab_account(address, login, 0);
      else
        shell_log("bad account, skipped: host=[%s], login=[%s]\n", address.c_str(), login.c_str());
    }
    // The identity the change check compares with, computed the same way.
    change_state().identity = config_identity();
    shell_log_flush("LLC: %s\n", change_state().identity.c_str());
  } catch (...) {
    // The exception ends here. If it came before the new identity was stored, the old one remains,
    // and a later check_config_changed can load again.
    shell_log_pid("EXCEPTION in fileprop_init_dirs()\n");
  }
}

void fileprop_init_dirs_locked() {
  if (!is_explorer_host()) return;
  // QueryContextMenu already holds config_lock when find_tab_for_path leads here through
  // check_config_changed, so the lock must let the same thread take it again.
  std::lock_guard lk(config_lock());
  try {
    fileprop_init_dirs();
  } catch (...) {
    shell_log_flush("fileprop_init_dirs() ERROR\n");
  }
}

// The steps depend on each other: the disk status decides on_demand, on_demand decides what folder
// and root mean, and the database comes last. A host already in the table has its record refilled
// in place.
TabAccount* init_tab_account(const std::string& tab_host, const std::string& login, int32_t order) {
  const std::string host_key = host_of(tab_host);
  const std::string status = read_disk_status(login, host_key);
  TabAccount& tab = table()[host_key];
  tab.host_key = host_key;
  tab.order = order;
  tab.listed = true;
  shell_log("Status: %s\n", status.c_str());
  tab.on_demand = status == "elastic";
  tab.tab_host = tab_host;
  tab.login = login;

  const std::string sync_file = account_path(host_key, login, "/.sync");
  std::optional<std::string> sync = read_first_line(sync_file);
  // A missing or empty file gives the default folder. A relative text does not: folder_form turns
  // it into an empty folder.
  if (!sync || sync->empty()) {
    shell_log("Default sync folder for %s\n", sync_file.c_str());
    sync = documents_folder();
  }
  tab.folder = folder_form(*sync);
  // For an on-demand account folder is the local cache, while the user sees the files under
  // mount_point. If the cache folder cannot be had, the empty folder makes cache_path_for return
  // nothing.
  if (tab.on_demand) {
    std::string cache;
    tab.folder = get_vfs_cache_dir(cache, host_key, login) == 0 ? cache : std::string();
  }
  shell_log("%s=%s\n", tab.on_demand ? "CACHEFOLDER" : "SYNCFOLDER", tab.folder.c_str());

  auto account_file = [&](const char* suffix) { return read_first_line(account_path(host_key, login, suffix)); };
  tab.discuss_path = account_file("/.pathToDiscuss").value_or("");
  tab.user_lib_path = account_file("/.pathToUserLib").value_or("");
  if (tab.user_lib_path.size() > 1) tab.user_lib_path.pop_back();
  tab.extranet = account_file("/.extranet").value_or("");
  tab.proto = account_file("/.proto").value_or("");
  if (tab.proto.size() < 4) tab.proto = tab_host.rfind("http://", 0) == 0 ? "http" : "https";
  tab.url_suffix = tab.proto == "https" ? "s" : "";
  // The record may be a refilled one, and a mount point from an earlier load must not outlive its
  // file.
  tab.mount_point.clear();
  if (std::optional<std::string> mp = account_file("/.mountPoint")) tab.mount_point = folder_form(*mp);

  const std::string& base = tab.on_demand ? tab.mount_point : tab.folder;
  // The closing slash makes prefix tests end at a whole folder name. An empty root matches no
  // path.
  tab.root = base.empty() ? std::string() : base + "/";

  read_lock_enabled(tab_host, login);
  read_publink_enabled(tab_host, login);

  tab.db_base = account_path(host_key, login, "/files.mdb");
  if (!tab.db) {
    const std::string file = tab.db_base + ".db3";
    if (file_exists(file)) {
      shell_log_flush("open DB=%s\n", file.c_str());
      int rc = 0;
      tab.db = db_open_ro(tab.db_base, &rc);
      if (!tab.db) {
        // Only a failed open starts the retry delay; a missing file does not, so
        // reopen_db_if_missing need not wait once it appears.
        tab.db_retry_sec = now_sec();
        shell_log_flush("can't open DB=%s, rc=%i\n", tab.db_base.c_str(), rc);
      }
    } else {
      shell_log_flush("DB not exists, %s\n", file.c_str());
    }
  }
  shell_log("mdb=%s\n", tab.db_base.c_str());
  shell_log("el=%i [%s] %s\n", tab.on_demand ? 1 : 0, status.c_str(), tab.mount_point.c_str());
  shell_log("DIR=%s (%i)\n", tab.root.c_str(), static_cast<int>(tab.root.size()));
  return &tab;
}

std::unique_ptr<db_env> db_open_ro(const std::string& base, int* rc_out) {
  LOG_TRACE("DB_OPEN_RO: %s", base.c_str());
  const std::string file = base + ".db3";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    // Proves the file is a files database before any lookup relies on it.
    db3_stmt probe;
    // Preparing is enough: it fails when the table or a column is missing, and no row is read.
    rc = probe.prepare(db, "SELECT binn FROM files WHERE pathname = ?");
  }
  if (rc != SQLITE_OK) {
    LOG_ERROR("Can't open database: %s, %u [%s]", db3_errmsg(db), static_cast<unsigned>(rc), file.c_str());
    // SQLite can hand back a handle even when the open fails, and that handle still has to be
    // closed.
    if (db) sqlite3_close_retry(db);
    if (rc_out) *rc_out = rc;
    return nullptr;
  }
  db3_busy_timeout(db, DB3_BUSY_TIMEOUT_MS);
  auto env = std::make_unique<db_env>();
  env->connection = db;
  if (rc_out) *rc_out = SQLITE_OK;
  return env;
}

void reset_tab_account(TabAccount& tab) {
  if (tab.db) {
    // The mutex lives inside the db_env, so the guard must end with this block, before reset
    // destroys the object.
    std::lock_guard g(tab.db->lock);
    if (tab.db->connection) sqlite3_close_retry(tab.db->connection);
    tab.db->connection = nullptr;
  }
  tab.db.reset();
}

bool check_config_changed() {
  ChangeState& cs = change_state();
  const uint64_t now = now_sec();
  // Allows one reload a second: after one at 100, calls during 100 return false and the comparison
  // resumes at 101.
  if (now <= cs.last_change_sec) return false;
  const std::string current = config_identity();
  if (current == cs.identity) return false;
  shell_log("config changed (%s,%s)\n", cs.identity.c_str(), current.c_str());
  // Closed before the reload, because init_tab_account opens a database only for a record that has
  // none.
  for (auto& [key, tab] : table()) reset_tab_account(tab);
  fileprop_init_dirs_locked();
  cs.last_change_sec = now;
  return true;
}

const std::string& stored_config_identity() { return change_state().identity; }

std::map<std::string, TabAccount>& tab_accounts() { return table(); }

void forget_accounts() {
  // Connections are closed before clear destroys their records. TabAccount pointers taken earlier
  // are invalid afterwards.
  for (auto& [key, tab] : table()) reset_tab_account(tab);
  table().clear();
  change_state() = ChangeState{};
}

bool reopen_db_if_missing(TabAccount& tab) {
  if (tab.db) return true;
  // Fendo makes the database after the extension has looked: a missing file
  // costs a stat, a file that does not open is tried again a second later.
  if (tab.db_base.empty() || !file_exists(tab.db_base + ".db3")) return false;
  const uint64_t now = now_sec();
  // 0 means that no open has failed yet. After a failure at 500, calls at 500 are turned away and
  // one at 501 tries again.
  if (tab.db_retry_sec != 0 && now < tab.db_retry_sec + kDbRetrySec) return false;
  int rc = 0;
  tab.db = db_open_ro(tab.db_base, &rc);
  if (!tab.db) {
    tab.db_retry_sec = now;
    shell_log_flush("can't open DB=%s, rc=%i\n", tab.db_base.c_str(), rc);
    return false;
  }
  shell_log_flush("open DB=%s.db3\n", tab.db_base.c_str());
  return true;
}

// --- paths --------------------------------------------------------------------------

TabAccount* item_of_path(const std::string& path) {
  for (auto& [key, tab] : table()) {
    // Root "/home/u/Z/" does not claim "/home/u/Zoo/a", thanks to its closing slash. The path must
    // be longer than the root, so the account's folder itself is no item.
    if (!tab.root.empty() && tab.root.size() < path.size() && path.compare(0, tab.root.size(), tab.root) == 0)
      return &tab;
  }
  return nullptr;
}

// May reload the accounts before it searches, so fields read from a record earlier can be out of
// date after this call.
TabAccount* find_tab_for_path(const std::string& path) {
  check_config_changed();
  shell_log("Selected file: %s\n", path.c_str());
  return item_of_path(path);
}

std::optional<std::string> item_key(const TabAccount& tab, const std::string& path) {
  if (tab.root.empty() || path.size() <= tab.root.size() - 1 || path.compare(0, tab.root.size(), tab.root) != 0)
    return std::nullopt;
  // Starting at root.size() - 1 keeps the slash: root "/home/u/Z/" has 10 bytes, so
  // "/home/u/Z/a.txt" is cut at 9 and gives "/a.txt".
  std::string key = path.substr(tab.root.size() - 1);
  return utf8_normalize_nfc(key);
}

std::string cache_path_for(const std::string& path, const TabAccount& tab) {
  // The path must already be known to lie below tab.root, as after find_tab_for_path; the length
  // test only keeps substr in range.
  if (!tab.on_demand || tab.folder.empty() || path.size() < tab.root.size()) return std::string();
  std::string rest = path.substr(tab.root.size());
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  // Freeing space deletes below this path: it never climbs out of the cache.
  for (size_t start = 0; start <= rest.size();) {
    const size_t end = std::min(rest.find('/', start), rest.size());
    // Whole parts are compared: "a/../b" gives an empty result, while a name such as "..a" passes.
    if (rest.compare(start, end - start, "..") == 0) return std::string();
    start = end + 1;
  }
  return tab.folder + "/" + rest;
}

// --- URL utilities --------------------------------------------------------------------

std::string url_query_part(const std::string& url) {
  const size_t q = url.find('?');
  // Without a "?" the whole text counts as the query, so a bare "login=ann" works too.
  return q == std::string::npos ? url : url.substr(q + 1);
}

std::string url_query_value(const std::string& query, const std::string& name) {
  const std::string lead = name + "=";
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    // The name must open a pair, so "xlogin=ann" does not answer for "login". The first match
    // wins, and a missing name reads the same as an empty value.
    if (query.compare(pos, lead.size(), lead) == 0 && end - pos >= lead.size())
      return percent_decode(query.substr(pos + lead.size(), end - pos - lead.size()));
    pos = end + 1;
  }
  return std::string();
}

std::string url_query_param(const std::string& url, const std::string& name) {
  return url_query_value(url_query_part(url), name);
}

std::string url_host(const std::string& url) {
  if (url.empty()) return std::string();
  if (url.find("://") == std::string::npos) return url;
  // The third piece between "/" separators: "scheme:", "", authority.
  size_t start = 0;
  for (int piece = 0; piece < 2; ++piece) {
    start = url.find('/', start);
    if (start == std::string::npos) return std::string();
    ++start;
  }
  const size_t end = url.find('/', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
