/*
 * Resolves per-account files and settings from a server text and a login, and holds the
 * process-wide flags. The file writers all end in write_account_text, which builds the path and
 * replaces the file whole, while settings go to the DomData functions under the server's host.
 * get_https_suffix combines registry values with an account file that is cached by its stamp. The
 * flags are separate atomics read without a lock, and the pause flag starts at 0 until
 * read_sync_pause has taken it from the registry.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "account.h"
#include "credentials.h"
#include "path_rules.h"
#include "log_line.h"
#include "platform/clock.h"
#include "platform/fs_ops.h"
#include "platform/paths.h"
#include "process.h"

namespace {

// 0 means not read yet. get_ipc_port never stores 0, since it replaces values outside 1 to 65535
// with the default.
std::atomic<uint32_t> g_ipc_port{0};
std::atomic<uint8_t> g_paused{0};
std::atomic<uint8_t> g_shutting_down{0};
std::atomic<uint64_t> g_last_sync_tick{0};

int write_account_text(const std::string& server, const std::string& login, const std::string& suffix,
                       const std::string& text) {
  std::string path = account_path(server, login, suffix);
  int err = zv::write_file_atomic(path, text);
  if (err != 0) LOG_ERROR("Can't write %s (%i, %s)", path.c_str(), err, strerror(err));
  return err;
}

// Parsing stops at the first non-digit, so "12\n" gives 12. Text without leading digits gives 0,
// the same as a missing setting.
uint64_t to_u64(const std::string& s) { return s.empty() ? 0 : std::strtoull(s.c_str(), nullptr, 10); }

// An account file read on every request: read again only when the file
// system shows another content (one stat in place of an open and a read).
std::string read_account_file_stamped(const std::string& server, const std::string& login,
                                      const std::string& suffix) {
  struct entry {
    zv::file_stamp stamp;
    std::string text;
  };
  static std::mutex mutex;
  // Keyed by full path and kept for the life of the process; a changed file replaces its entry.
  static std::map<std::string, entry> files;
  const std::string path = account_path(server, login, suffix);
  zv::file_stamp stamp;
  // The stamp is taken before the read. If the file changes in between, the new text is stored
  // under the old stamp and the next call reads again; the other order could keep old text under a
  // new stamp.
  if (!zv::file_stamp_of(path, &stamp)) return std::string();
  {
    // The lock is not held during the file read, so a slow disk does not block readers of other
    // accounts. Two threads may read the same file at once, and the later one's entry stays.
    std::lock_guard lk(mutex);
    if (auto it = files.find(path); it != files.end() && it->second.stamp == stamp) return it->second.text;
  }
  std::string text = read_file(path.c_str());
  std::lock_guard lk(mutex);
  files[path] = entry{stamp, text};
  return text;
}

}  // namespace

std::string account_path(const std::string& server, const std::string& login, const std::string& suffix) {
  return get_config_dir() + "/" + login + "@" + host_of(server) + suffix;
}

std::string read_account_file(const std::string& server, const std::string& login, const std::string& suffix) {
  return read_file(account_path(server, login, suffix).c_str());
}

// Only the end is trimmed: "a\nb\r\n" becomes "a\nb".
std::string trim_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

int write_account_int(const std::string& server, const std::string& login, const std::string& suffix, int32_t value) {
  return write_account_text(server, login, suffix, std::to_string(value));
}

int write_account_u64(const std::string& server, const std::string& login, const std::string& suffix,
                      uint64_t value) {
  return write_account_text(server, login, suffix, std::to_string(value));
}

int write_account_str(const std::string& server, const std::string& login, const std::string& suffix,
                      const std::string& text) {
  return write_account_text(server, login, suffix, text);
}

std::string get_account_setting(const std::string& server, const std::string& login, const std::string& name) {
  return GetUserDomData(host_of(server), login, name);
}

int set_account_setting(const std::string& server, const std::string& login, const std::string& name,
                        const std::string& value) {
  return SetUserDomData(host_of(server), login, name, value);
}

std::string get_domain_setting(const std::string& server, const std::string& key) {
  return GetDomData(host_of(server), key);
}

// Later sources override earlier ones: first the default, then the scheme of the registry address
// if it contains this server, then the account's ".proto" file.
std::string get_https_suffix(const std::string& server, const std::string& login, const std::string& dflt) {
  std::string result = dflt;
  std::string mode = RG_GetString("mode");
  std::string address = RG_GetString(mode.find("24") != std::string::npos ? "address2" : "address");
  // An empty server would be found in every address, so it is excluded first. An address without a
  // scheme leaves the default in place.
  if (!server.empty() && address.find(server) != std::string::npos) {
    std::string lower = utf8_lowercase(address);
    if (lower.find("http://") != std::string::npos) result = "";
    else if (lower.find("https://") != std::string::npos) result = "s";
  }
  std::string proto = read_account_file_stamped(server, login, "/.proto");
  if (!proto.empty()) {
    // "unknown" counts as https; other non-empty text without "https" in it, such as "http", gives
    // the empty suffix.
    if (proto == "unknown" || proto.find("https") != std::string::npos) return "s";
    return "";
  }
  return result;
}

int save_max_version(const std::string& server, const std::string& login, uint64_t version, uint64_t count) {
  LOG_TRACE("%llu, %llu", static_cast<unsigned long long>(version), static_cast<unsigned long long>(count));
  set_account_setting(server, login, "lsv2", std::to_string(version));
  set_account_setting(server, login, "lsvc", std::to_string(count));
  // The time of saving in seconds, which load_max_version hands out as save_time.
  set_account_setting(server, login, "lst", std::to_string(now_sec()));
  return 0;
}

// Each out pointer may be null. Settings that were never saved come back as 0.
uint64_t load_max_version(const std::string& server, const std::string& login, uint64_t* count, uint64_t* save_time,
                          uint64_t* lspt) {
  uint64_t version = to_u64(get_account_setting(server, login, "lsv2"));
  uint64_t c = to_u64(get_account_setting(server, login, "lsvc"));
  uint64_t p = to_u64(get_account_setting(server, login, "lspt"));
  uint64_t t = to_u64(get_account_setting(server, login, "lst"));
  if (count) *count = c;
  if (save_time) *save_time = t;
  if (lspt) *lspt = p;
  return version;
}

int get_ipc_port() {
  uint32_t port = g_ipc_port.load();
  if (port != 0) return static_cast<int>(port);
  long v = std::atol(RG_GetString("ipc_port").c_str());
  // Missing or non-numeric text becomes 0 in atol and so takes the default, as does "70000";
  // "8080" is kept. Threads racing here on the first call just read the registry twice.
  port = (v <= 0 || v > 65535) ? 20141u : static_cast<uint32_t>(v);
  g_ipc_port.store(port);
  return static_cast<int>(port);
}

void forget_ipc_port() { g_ipc_port.store(0); }

// Overwrites whatever set_sync_paused stored, because that function changes only the flag in
// memory and not the registry.
int read_sync_pause() {
  int flag = RG_GetString("sync_pause").find("true") != std::string::npos ? 1 : 0;
  g_paused.store(static_cast<uint8_t>(flag));
  return flag;
}

// Any nonzero flag is stored as 1, and the previous state is returned.
int set_sync_paused(int flag) { return g_paused.exchange(flag ? 1 : 0); }
int is_sync_paused() { return g_paused.load(); }
int is_shutting_down() { return g_shutting_down.load(); }

int set_shutting_down(int flag) {
  int prev = g_shutting_down.exchange(flag ? 1 : 0);
  // The flag is set first, so a thread woken by the stop request already sees is_shutting_down as
  // 1. Passing 0 clears the flag but does not withdraw an earlier stop request.
  if (flag) zv::request_stop();
  return prev;
}

uint64_t get_last_sync_tick() { return g_last_sync_tick.load(std::memory_order_acquire); }

uint64_t touch_last_sync_tick() {
  uint64_t t = now_ms();
  // Pairs with the acquire load in get_last_sync_tick: a thread that sees this tick also sees what
  // was written before it.
  g_last_sync_tick.store(t, std::memory_order_release);
  return t;
}

uint64_t get_scan_generation() { return 1; }
