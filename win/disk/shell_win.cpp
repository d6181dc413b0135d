// The file refresh of the file-manager notices (see shell.h).
#include "log_line.h"
#include "shell.h"

void ShellRefreshFile(std::string& path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  LOG_TRACE("%s", path.c_str());
  ShellChange change;
  change.event = SHCNE_UPDATEITEM;
  change.folder = path;
  shell_change_notify(change);
}
