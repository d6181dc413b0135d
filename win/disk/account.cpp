/*
 * Builds the account of a run and keeps the state its tasks share. account_from_args creates it
 * from the command line, and load then fills in the cookie file, folder and user id from the
 * account files. Login texts are copied in and out under session_mutex_, while the busy counts and
 * thread ids are atomics. Uploading threads announce themselves with upload_busy_hold and call
 * upload_yield_to_down_sync before taking a hold, so that uploads and the down-sync take turns.
 */
#include "account.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "platform/fs_ops.h"
#include "log_line.h"
#include "path_rules.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace {

// Guards g_fallback_sync_dir, which is process-wide and not part of an Account; set it before
// load, which reads it once.
std::mutex g_fallback_mutex;
std::optional<std::string> g_fallback_sync_dir;

std::optional<std::string> fallback_sync_dir() {
  std::lock_guard<std::mutex> lk(g_fallback_mutex);
  return g_fallback_sync_dir;
}

// Writes this process's id to "<account dir>/.fendo_pid".
void write_pid_file(const Account& a) {
  int err = write_account_int(a.server, a.login, "/.fendo_pid", static_cast<int32_t>(getpid()));
  if (err != 0) {
    std::string path = account_path(a.server, a.login, "/.fendo_pid");
    LOG_ERROR("Can't create %s (%i, %s)", path.c_str(), err, strerror(err));
  }
}

}  // namespace

// The copy is made while the lock is held, so a later set_password can't change it. Password,
// session id and token are locked one call at a time: reading two of them in a row may straddle a
// login.
std::string Account::password() const {
  std::lock_guard<std::mutex> lk(session_mutex_);
  return password_;
}
void Account::set_password(std::string value) {
  std::lock_guard<std::mutex> lk(session_mutex_);
  password_ = std::move(value);
}
std::string Account::session_id() const {
  std::lock_guard<std::mutex> lk(session_mutex_);
  return session_id_;
}
void Account::set_session_id(std::string value) {
  std::lock_guard<std::mutex> lk(session_mutex_);
  session_id_ = std::move(value);
}
std::string Account::session_token() const {
  std::lock_guard<std::mutex> lk(session_mutex_);
  return session_token_;
}
void Account::set_session_token(std::string value) {
  std::lock_guard<std::mutex> lk(session_mutex_);
  session_token_ = std::move(value);
}

uint64_t current_thread_id() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

namespace {
thread_local bool t_upsync_helper = false;
// How many holds this thread has itself; upload_busy is the sum over all threads and can't tell
// whose they are.
thread_local int t_busy_held = 0;
}  // namespace

bool on_upsync_thread(const Account& a) {
  if (t_upsync_helper) return true;
  const uint64_t id = a.upsync_thread.load();
  // 0 means that no up-sync thread has been recorded, so it must not match.
  return id != 0 && id == current_thread_id();
}

void upsync_helper_thread() { t_upsync_helper = true; }

void upload_yield_to_down_sync(Account& a) {
  // A thread with a hold would wait for a pass that is itself skipped because of that hold.
  if (t_busy_held > 0) return;
  const uint64_t since = a.down_sync_waiting_since.load();
  if (since == 0 || zv::mono_ms() - since < zv::scaled_ms(UPLOAD_YIELD_AFTER_MS)) return;
  LOG_TRACE("The down-sync has waited %llu ms for changes carried to the portal: its pass goes first",
            static_cast<unsigned long long>(zv::mono_ms() - since));
  const uint64_t deadline = zv::mono_ms() + zv::scaled_ms(UPLOAD_YIELD_MAX_MS);
  // Ends when the down-sync clears its waiting time, when the deadline passes, or when wait_ms
  // returns false. With unscaled times that is at most about 60 waits of 50 ms.
  while (a.down_sync_waiting_since.load() != 0 && zv::mono_ms() < deadline)
    if (!zv::wait_ms(50)) break;
}

upload_busy_hold::upload_busy_hold(Account& a) : a_(a) {
  // The shared count and the thread's own rise and fall together, so holds may nest, but one must
  // be destroyed on the thread that made it.
  a_.upload_busy.fetch_add(1);
  ++t_busy_held;
}

upload_busy_hold::~upload_busy_hold() {
  --t_busy_held;
  a_.upload_busy.fetch_sub(1);
}

int upload_busy_let_go(Account& a) {
  // Lowers only the shared count. t_busy_held stays, so the thread still counts as a holder in
  // upload_yield_to_down_sync; the returned number must go to upload_busy_take_back on the same
  // thread.
  const int held = t_busy_held;
  if (held > 0) a.upload_busy.fetch_sub(static_cast<uint8_t>(held));
  return held;
}

void upload_busy_take_back(Account& a, int held) {
  if (held > 0) a.upload_busy.fetch_add(static_cast<uint8_t>(held));
}

std::string host_of(const std::string& server) {
  std::string h = server.substr(0, 255);
  size_t colon = h.find(':');
  return colon == std::string::npos ? h : h.substr(0, colon);
}

bool split_server_text(const std::string& text, std::string* server, std::string* proto, std::string* why) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos) {
    *server = text;
    proto->clear();
    return true;
  }
  std::string scheme = text.substr(0, sep);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "http" && scheme != "https") {
    *why = "only http:// and https:// are understood";
    return false;
  }
  std::string rest = text.substr(sep + 3);
  // One final "/" is dropped; with two, the other remains and is refused below.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest[0] == ':') {
    *why = "no host";
    return false;
  }
  if (rest.find_first_of("/?#@\\") != std::string::npos) {
    *why = "the server is a host and an optional port, with nothing after them";
    return false;
  }
  *server = rest;
  *proto = scheme;
  return true;
}

std::unique_ptr<Account> account_new(const std::string& server, const std::string& login,
                                     const std::string& password) {
  auto a = std::make_unique<Account>();
  a->server = server;
  a->host = host_of(server);
  a->login = login;
  a->set_password(password);
  return a;
}

std::unique_ptr<Account> account_from_args(int argc, const char* const* argv) {
  if (argc < 4 || !argv || !argv[1] || !argv[2] || !argv[3]) return nullptr;
  auto a = account_new(argv[1], argv[2], argv[3]);
  if (argc > 4 && argv[4]) a->command = std::string(argv[4]);
  return a;
}

void set_fallback_sync_dir(std::optional<std::string> dir) {
  std::lock_guard<std::mutex> lk(g_fallback_mutex);
  g_fallback_sync_dir = std::move(dir);
}

// A failed pid or cookie file is logged and loading goes on; only an unknown folder stops it.
int load(Account& a) {
  write_pid_file(a);

  a.cookie_file = account_path(a.server, a.login, "/.cookies");
  LOG_TRACE("COOKIES = %s", a.cookie_file.c_str());
  // It holds the live session id: private before libcurl first writes it
  // (libcurl keeps the mode of a jar that exists).
  if (const int e = zv::make_private_file(a.cookie_file); e != 0)
    LOG_ERROR("Can't make %s private (%i)", a.cookie_file.c_str(), e);

  std::string dir = trim_line_end(read_account_file(a.server, a.login, "/.sync"));
  if (dir.empty()) {
    if (auto fb = fallback_sync_dir()) dir = *fb;
  }
  a.sync_dir = dir;

  if (a.mode == 1) {
    LOG_TRACE("MOUNT POINT = %s", a.mount_point.c_str());
    LOG_TRACE("CACHE DIR = %s", a.cache_dir.c_str());
    LOG_TRACE("SYNC DIR = %s", a.sync_dir.c_str());
  } else {
    // The size test keeps a lone "/" from becoming an empty path.
    if (!a.sync_dir.empty() && (a.sync_dir.back() == '\\' || a.sync_dir.back() == '/') && a.sync_dir.size() > 1)
      a.sync_dir.pop_back();
    if (a.sync_dir.empty()) {
      if (a.command) {
        LOG_ERROR("Sync dir is unknown (%s), command=%s", "NULL", a.command->c_str());
        return 2;
      }
      a.sync_dir = ".tests";
    }
    LOG_TRACE("SYNC DIR = %s", a.sync_dir.c_str());
    // Taken after the trailing separator is cut and the default is set, so both agree with the
    // final sync_dir.
    a.sync_dir_len = a.sync_dir.size();
    a.sync_dir_slash = forward_slashes(a.sync_dir);
  }

  std::string uid = read_account_file(a.server, a.login, "/.uid");
  // Without a stored id, user_id keeps its value and load still succeeds; a login reply can set it
  // later.
  if (uid.empty()) return 0;
  a.user_id.store(static_cast<int32_t>(std::atol(uid.c_str())));
  LOG_TRACE("UID = %i", a.user_id.load());
  return 0;
}

bool Account::exchange_api_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  // Comparing and storing under one lock means that of two threads bringing the same new text just
  // one gets true.
  if (api_text_ == text) return false;
  api_text_ = text;
  return true;
}

int32_t get_api_level(Account& a) {
  int32_t level = a.api_level.load();
  if (level > 0) return level;
  level = static_cast<int32_t>(std::atol(get_account_setting(a.server, a.login, "API").c_str()));
  a.api_level.store(level);
  return level;
}
