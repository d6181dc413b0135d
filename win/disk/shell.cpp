/*
 * Packs folder changes into ShellChange notices and passes them to one process-wide sink:
 * ShellNotify and shell_update_dir both end in shell_change_notify, which calls a copy of the sink
 * or does nothing when it is empty.
 */
#include "shell.h"

#include <mutex>
#include <utility>

#include "log_line.h"
#include "path_rules.h"

namespace {

std::mutex g_sink_mutex;
ShellNotifySink g_sink;

void to_backslashes(std::string& path) {
  for (char& c : path)
    if (c == '/') c = '\\';
}

}  // namespace

ShellNotifySink set_shell_notify_sink(ShellNotifySink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  return std::exchange(g_sink, std::move(sink));
}

void shell_change_notify(const ShellChange& change) {
  ShellNotifySink sink;
  {
    // The call works on a copy, so a sink may itself replace the sink; std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink) sink(change);
}

void ShellNotify(const char* path, char letter, int code) {
  if (!path || code == 32) return;
  LOG_TRACE("ShellNotify (%i): '%c' %s", code, letter, path);
  ShellChange change;
  change.folder = path_dirname(path);
  to_backslashes(change.folder);
  change.path = path;
  change.letter = letter;
  change.code = code;
  shell_change_notify(change);
}

void shell_update_dir(std::string& path) {
  to_backslashes(path);
  ShellChange change;
  change.folder = path;
  shell_change_notify(change);
}
