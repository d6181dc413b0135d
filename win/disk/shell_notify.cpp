/*
 * Logs a changed path and passes it with its folder to one process-wide sink, copied under the
 * mutex and called after its release.
 */
#include "shell_notify.h"

#include <mutex>
#include <utility>

#include "log_line.h"

namespace {

std::mutex g_sink_mutex;
ShellNotifySink g_sink;

}  // namespace

ShellNotifySink set_shell_notify_sink(ShellNotifySink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  return std::exchange(g_sink, std::move(sink));
}

void ShellNotify(const char* path, char letter, int code) {
  if (!path || code == 32) return;
  LOG_TRACE("ShellNotify (%i): '%c' %s", code, letter, path);
  ShellChange change{path, std::string(), letter, code};
  // "C:/a\b.txt" gives the folder "C:\a"; "/b.txt" gives an empty folder and still reaches the
  // sink.
  const size_t last = change.path.find_last_of("/\\");
  if (last == std::string::npos) return;  // no folder to refresh
  change.folder = change.path.substr(0, last);
  for (char& c : change.folder)
    if (c == '/') c = '\\';
  ShellNotifySink sink;
  {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink) sink(change);
}
