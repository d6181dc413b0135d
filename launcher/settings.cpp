/*
 * Gives access to the settings store, the application-data paths and the service hosts.
 * RG_GetString and RG_SetString first see that the keys are open, then check the name, then go to
 * the store; RG_Get goes there directly. The application-data base is cached after the first
 * request, even when it is unknown. The base and the host list each have a mutex and are handed
 * out as copies, so callers use them without a lock.
 */
#include "launcher/settings.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/paths.h"
#include "platform/registry.h"

namespace zelvora {
namespace {

// RG_Open relies on the settings key standing at index 1.
constexpr const char* kKeys[4] = {"Software\\Zelvan\\Desktop", kSettingsKey, "Software\\Zelvan\\Desktop\\FileStorage",
                                  "Software\\Zelvan\\Desktop\\Authentication"};
constexpr int kInvalidName = 87;
// Counts UTF-16 units, not bytes: a name of 259 two-byte letters is 518 bytes long and still
// passes.
constexpr size_t kMaxNameUnits = 260;

std::atomic<bool> g_keys_open{false};

std::mutex g_base_mutex;
bool g_base_done = false;
std::string g_base;

std::mutex g_hosts_mutex;
// The setters replace entries 0 and 1 by position, so the order must stay and the list may never
// shrink below two.
std::vector<std::string> g_hosts = {
    "accounts.zelvan.net",      // authentication host of the central account service
    "www.zelvan.net",           // the www host of that domain
    "zelvan.net",               // the bare service domain
    ".zelvan.net",              // cookie-domain form
    ".accounts.zelvan.net",     // cookie-domain form of the authentication host
    "accounts2.zelvan.net",     // second authentication host
    "clone.zelvan.net",         // clone host
    "office.zelvan.net",        // office network
    "www.zelvan-private.net",   // www host of the private domain
    "zelvan-private.net",       // bare host of the private domain
    "zelvan.lan",               // local network
    "zelvan.intranet",          // private top-level domain
};

bool name_ok(const std::string& name) {
  const auto wide = utf8_to_wide(name);
  return wide && !wide->empty() && wide->size() < kMaxNameUnits;
}

// Makes at most two attempts. If both fail the flag stays false, so the next read or write tries
// again, while the current one goes on and meets the store's own error.
void ensure_open() {
  if (g_keys_open) return;
  RG_Open();
  if (!g_keys_open) RG_Open();
}

}  // namespace

int RG_Open() {
  int status = 0;
  for (int i = 0; i < 4; ++i) {
    status = zv::reg_create_key(zv::RegHive::HKCU, kKeys[i]);
    // Only the settings key counts as open; a failure on one of the other three does not cause
    // another attempt.
    if (i == 1 && status == 0) g_keys_open = true;
  }
  return status;
}

std::string RG_Get(const std::string& name) {
  zv::RegValue v;
  const int status = zv::reg_get_value(zv::RegHive::HKCU, kSettingsKey, name, &v);
  // Status 2 is the store's "not found", the normal case for a setting nobody has written, so it
  // is not reported.
  if (status != 0 && status != 2) {
    fprintf(stderr, "err1=%i, size=%i, type=%i, name=%s", status, 0, static_cast<int>(v.type), name.c_str());
    return std::string();
  }
  if (status != 0 || v.type != zv::REG_SZ || !utf8_to_wide(v.text)) return std::string();
  return v.text;
}

std::string RG_GetString(const std::string& name) {
  ensure_open();
  if (!name_ok(name)) return std::string();
  std::string text = RG_Get(name);
  // The length test keeps a lone quote, which is both first and last character, from being cut. A
  // quoted "de" has 4 characters and gives the 2 from position 1; a bare pair of quotes gives an
  // empty text.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

std::string RG_GetLang(const std::string& name) { return RG_GetString(name); }

int RG_SetString(const std::string& name, const std::string& value) {
  ensure_open();
  if (!name_ok(name) || !utf8_to_wide(value)) return kInvalidName;
  return zv::reg_set_string(zv::RegHive::HKCU, kSettingsKey, name, value);
}

void print_stdout(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fflush(stdout);
}

bool app_data_known() { return !app_data_path("").empty(); }

std::string app_data_path(const std::string& name) {
  std::string base;
  {
    std::lock_guard<std::mutex> lock(g_base_mutex);
    if (!g_base_done) {
      const std::string dir = zv::app_data_dir();
      // A relative folder would depend on the working directory, which the browser process
      // changes, so it counts as unknown.
      g_base = (!dir.empty() && dir[0] == '/') ? dir : std::string();
      g_base_done = true;
    }
    base = g_base;
  }
  if (base.empty()) return std::string();
  return name.empty() ? base : base + "/" + name;
}

std::vector<std::string> service_hosts() {
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  return g_hosts;
}

void set_service_host0(const std::string& host) {
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  g_hosts[0] = host;
}

void set_service_host1(const std::string& host) {
  std::lock_guard<std::mutex> lock(g_hosts_mutex);
  g_hosts[1] = host;
}

void forget_settings_state() {
  // The host list is not reset: hosts replaced through the setters stay replaced.
  g_keys_open = false;
  std::lock_guard<std::mutex> lock(g_base_mutex);
  g_base_done = false;
  g_base.clear();
}

}  // namespace zelvora
