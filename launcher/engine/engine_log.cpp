/*
 * Builds each log line as one string and hands it to the file, standard error or both. LogMessage
 * and VerboseMessage go through write_line, which filters by level, formats the text and has
 * open_locked open the file when needed. The settings, file name and descriptor are shared and
 * touched only under g_mutex. InitLogging and CloseLogFile close the descriptor and put the
 * configured name in place, so the next file line starts the search for a file again.
 */
#include "launcher/engine/engine_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/paths.h"

namespace engine {
namespace {

std::mutex g_mutex;
LoggingSettings g_settings;
std::string g_name;  // the default is set once, the fallback replaces it
int g_fd = -1;

// O_APPEND puts each write at the current end of the file, so several processes can log to the
// same one.
int open_append(const std::string& name) {
  return open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// The caller must hold g_mutex, which one thread cannot lock twice. The name is settled before the
// destination is checked, so LogFileName can report it even with file output off.
bool open_locked() {
  if (g_fd >= 0) return true;
  if (g_name.empty()) {
    const std::string base = zv::app_data_dir();
    if (base.empty() || base[0] != '/') return false;
    g_name = base + "/debug.log";
  }
  if (!(g_settings.destination & LOG_TO_FILE)) return true;
  g_fd = open_append(g_name);
  if (g_fd >= 0) return true;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return false;
  std::string fallback = cwd;
  if (fallback.empty() || fallback.back() != '/') fallback += '/';
  fallback += "debug.log";
  g_fd = open_append(fallback);
  if (g_fd < 0) return false;
  // The name changes only once the fallback is open; if both fail, the first name stays and the
  // next line tries it again.
  g_name = fallback;
  return true;
}

const char* level_name(int level) {
  switch (level) {
    case LOG_INFO: return "INFO";
    case LOG_WARNING: return "WARNING";
    case LOG_ERROR: return "ERROR";
    default: return "VERBOSE";
  }
}

std::string format_text(const char* fmt, va_list ap) {
  // vsnprintf uses up a va_list, so measuring takes a copy and leaves the original for the real
  // pass. For "ab" n is 2, the buffer 3 bytes with the terminator, the result 2.
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// verbosity > 0 for a verbose line, checked against the verbose level.
void write_line(int level, int verbosity, const char* file, int line, const char* fmt, va_list ap) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Verbose lines ignore min_level: verbosity 2 is dropped at vlog_level 1 and written at 2.
    if (verbosity > 0 ? verbosity > g_settings.vlog_level : level < g_settings.min_level) return;
  }
  const std::string msg = format_text(fmt, ap);
  const char* slash = strrchr(file, '/');
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm lt{};
  localtime_r(&tv.tv_sec, &lt);
  char head[160];
  snprintf(head, sizeof head, "[%d:%ld:%02d%02d/%02d%02d%02d.%03ld:%s:%s(%d)] ", static_cast<int>(getpid()),
           static_cast<long>(syscall(SYS_gettid)), lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
           static_cast<long>(tv.tv_usec / 1000), level_name(level), slash ? slash + 1 : file, line);
  const std::string text = std::string(head) + msg + "\n";
  // The lock was free during formatting, so the destination is read afresh here.
  std::lock_guard<std::mutex> lock(g_mutex);
  if ((g_settings.destination & LOG_TO_FILE) && open_locked() && g_fd >= 0)
    (void)!write(g_fd, text.data(), text.size());
  if (g_settings.destination & LOG_TO_STDERR) (void)!write(2, text.data(), text.size());
}

}  // namespace

void InitLogging(const LoggingSettings& settings) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = settings;
  g_name = settings.log_file;
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

bool OpenDefaultLogFile() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return open_locked();
}

std::string LogFileName() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_name;
}

void CloseLogFile() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  g_name = g_settings.log_file;
}

void LogMessage(int level, const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_line(level, 0, file, line, fmt, ap);
  va_end(ap);
}

void VerboseMessage(int verbosity, const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Zero must not reach write_line from here, since it marks an ordinary line, to be judged by
  // min_level.
  write_line(LOG_VERBOSE, verbosity > 0 ? verbosity : 1, file, line, fmt, ap);
  va_end(ap);
}

}  // namespace engine
