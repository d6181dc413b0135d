/*
 * Keeps what the library shares within its process, namely module handle, kind of host, log file,
 * config lock and object count, in one ModuleState reached through state(). shell_module_attach
 * has to come first: it opens a new log file in the temporary folder and notes whether the host is
 * the file manager. The log functions build a line and hand it to write_log, which drops it when
 * no log is open, so before a successful attach and after shell_module_detach. Other functions
 * find the library's own path and, from it, its icons.
 */
#include "shell_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <ctime>
#include <random>

#include "log_line.h"
#include "platform/com/message_box.h"
#include "platform/paths.h"

namespace {

struct ModuleState {
  std::once_flag attached;
  int attach_result = 0;
  HINSTANCE module = nullptr;
  std::atomic<bool> explorer_host{false};
  FILE* log = nullptr;
  std::string log_path;
  // Recursive, so a thread that already holds it may take it again in a function it calls without
  // blocking itself.
  std::recursive_mutex config_lock;
  std::atomic<int32_t> object_count{0};
};

ModuleState& state() {
  // Built on first use, which C++ makes thread-safe, so code running during static initialisation
  // can already call in here.
  static ModuleState s;
  return s;
}

void write_log(const std::string& text, bool flush) {
  FILE* f = state().log;
  if (f == nullptr) return;
  // The whole line goes out in one fwrite, which locks the stream, so lines of different threads
  // do not mix.
  std::fwrite(text.data(), 1, text.size(), f);
  if (flush) std::fflush(f);
}

std::string ids() { return std::to_string(getpid()) + ":" + std::to_string(shell_thread_id()); }

// A log line from a printf format: prefix, message, flushed or not.
void write_formatted(const std::string& prefix, bool flush, const char* fmt, va_list ap) {
  write_log(prefix + vformat(fmt, ap), flush);
}

// A new file "zv_<hex>.tmp" that did not exist before (the unique temporary
// file of the log). -1 when none can be made.
int create_unique_log(const std::string& dir, std::string* path) {
  std::random_device rd;
  std::mt19937 rng(rd() ^ static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "zv_%X.tmp", static_cast<unsigned>(rng()));
    const std::string candidate = dir + "/" + name;
    // O_EXCL makes the open fail if the name exists, so no existing file is reused; mode 0600
    // keeps the log to its owner.
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *path = candidate;
      return fd;
    }
    // Only a taken name is worth another try; any other error, such as a missing folder, would
    // meet the next name as well.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int attach(HINSTANCE module, const std::string& host_path) {
  ModuleState& s = state();
  s.module = module;
  const std::string temp = zv::temp_dir();
  if (temp.empty()) {
    MessageBox(nullptr, "GetTempPath failed", SHELL_EXT_TITLE, MB_OK);
    return 0;
  }
  std::string path;
  const int fd = create_unique_log(temp, &path);
  if (fd < 0) {
    MessageBox(nullptr, "GetTempFileName failed", SHELL_EXT_TITLE, MB_OK);
    return 0;
  }
  // Set only once the log file could be created. If that failed, the flag stays false and
  // overlay_decision answers no for every path.
  s.explorer_host = host_path_is_explorer(host_path);
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    // fdopen takes over the descriptor only when it succeeds, so here it must be closed by hand.
    close(fd);
    return 0;
  }
  s.log = f;
  s.log_path = path;
  shell_log_flush("DLL_PROCESS_ATTACH, %s%s, into %s, %i\n", SHELL_EXT_VERSION, "", host_path.c_str(),
                  s.explorer_host ? 1 : 0);
  return 1;
}

}  // namespace

// Looks for the name anywhere in the path and minds the case, so "/opt/Explorer.exe" matches and
// "/opt/eXplorer.exe" does not. regsvr32.exe counts as well.
bool host_path_is_explorer(const std::string& host_path) {
  for (const char* name : {"Explorer.EXE", "Explorer.exe", "explorer.exe", "EXPLORER.EXE", "regsvr32.exe"})
    if (host_path.find(name) != std::string::npos) return true;
  return false;
}

std::string host_program_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink writes no terminating zero, so the length has to come from n.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int shell_module_attach(HINSTANCE module, const std::string& host_path) {
  ModuleState& s = state();
  // Only the first call does the work. Later ones ignore their arguments and get its stored
  // result, a failure included; calls made at the same time wait for it.
  std::call_once(s.attached, [&] { s.attach_result = attach(module, host_path); });
  return s.attach_result;
}

void shell_module_detach() {
  ModuleState& s = state();
  if (s.log == nullptr) return;
  shell_log_flush("DLL_PROCESS_DETACH\n");
  // Must come before fclose, or the log outputs set by route_fendo_log_lines would still point to
  // a closed file. Clearing s.log afterwards makes later log calls and a second detach do nothing.
  log_set_outputs(nullptr, nullptr);
  std::fclose(s.log);
  s.log = nullptr;
}

void route_fendo_log_lines() {
  // Has no effect until attach has opened the log, so it must be called after it.
  if (FILE* f = state().log) log_set_outputs(f, nullptr);
}

bool is_explorer_host() { return state().explorer_host.load(); }
HINSTANCE shell_module_handle() { return state().module; }
std::recursive_mutex& config_lock() { return state().config_lock; }

void object_count_add(int32_t delta) { state().object_count.fetch_add(delta); }
int32_t object_count() { return state().object_count.load(); }

std::string module_path() {
  Dl_info info{};
  // Looks up the address of a function in this library, which yields the library's file and not
  // the host program's. realpath then resolves links, so the same file gives the same text at
  // registration and unregistration.
  if (dladdr(reinterpret_cast<void*>(&module_path), &info) == 0 || info.dli_fname == nullptr) return std::string();
  char real[PATH_MAX];
  if (realpath(info.dli_fname, real) != nullptr) return real;
  return info.dli_fname;
}

std::string module_icon_file(int icon_id) {
  const std::string self = module_path();
  const size_t slash = self.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  // With the library at "/opt/ext/lib.so", icon 102 is "/opt/ext/ZelvanShellExt-icons/102.svg".
  return dir + "/ZelvanShellExt-icons/" + std::to_string(icon_id) + ".svg";
}

std::string shell_log_path() { return state().log_path; }

// Not flushed, so the line may sit in the stream's buffer and be lost in a crash. The next flushed
// line or shell_log_sync brings it out.
void shell_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_formatted("[" + shell_time_str() + "][" + ids() + "] ", false, fmt, ap);
  va_end(ap);
}

void shell_log_flush(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_formatted("[" + shell_time_str() + "][" + ids() + "] ", true, fmt, ap);
  va_end(ap);
}

void shell_log_pid(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_formatted("[" + ids() + "] ", true, fmt, ap);
  va_end(ap);
}

void shell_log_text(const std::string& text) { write_log(text, true); }

void shell_log_sync() {
  if (FILE* f = state().log) std::fflush(f);
}

std::string shell_time_str() {
  const time_t t = time(nullptr);
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
  return buf;
}

int shell_thread_id() { return static_cast<int>(syscall(SYS_gettid)); }
