/*
 * Turns the change records of a directory watch into callback calls, on the thread that called
 * MonitorDirectory. Each pass of its loop reads a group of records, hands them out in order as
 * full path and flag, then asks the idle function how long the next read may wait. The stop
 * function reaches the loop from other threads through a pointer and a flag, both guarded by one
 * mutex.
 */
#include "fs_event2_win.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "log_line.h"
#include "platform/dir_watch.h"
#include "platform/win_errors.h"

namespace {

using ull = unsigned long long;

// The running watch, so that another thread can end it.
std::mutex g_mutex;
// Points at a local of MonitorDirectory, so it is set only while that call's loop can run.
zv::DirWatch* g_active = nullptr;
// Stays set after a stop.
bool g_stopped = false;

int flags_of(const zv::WatchRecord& r) {
  switch (r.action) {
    case zv::WATCH_ADDED:
      return 0x100;
    case zv::WATCH_REMOVED:
      return 0x200;
    case zv::WATCH_MODIFIED:
      return 0x1000;
    case zv::WATCH_RENAMED_OLD:
    case zv::WATCH_RENAMED_NEW:
      return 0x800;
    default:
      LOG_ERROR("UNKNOWN_EVENT: %i [%s]", r.action, r.name.c_str());
      return 0;
  }
}

// The count includes the named folder: 3 prints as that folder and 2 more.
void log_watch_gap(int err, const std::string& folder, size_t count) {
  if (err == ENOSPC)
    LOG_ERROR(
        "Can't watch (%s) and %llu more folder(s): the inotify watch limit is reached; raise "
        "fs.inotify.max_user_watches (now %llu). Changes there reach the portal only with the full scan.",
        folder.c_str(), ull(count - 1), ull(zv::watch_limit()));
  else
    LOG_ERROR("Can't watch (%s) and %llu more folder(s), err=%i. Changes there reach the portal only with the full scan.",
              folder.c_str(), ull(count - 1), err);
}

}  // namespace

void MonitorDirectoryStop() {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_stopped = true;
  if (g_active) g_active->stop();
}

void monitor_stop_reset_for_tests() {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_stopped = false;
}

int MonitorDirectory(const std::string& folder, const monitor_callback& callback, void* user_data,
                     const monitor_idle_fn& idle) {
  if (folder.empty()) LOG_ERROR("ERR: dirname is too short");
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  fprintf(stderr, "WDIR:%s\n", dir.c_str());
  const std::string prefix = dir == "/" ? dir : dir + "/";

  zv::DirWatch watch;
  watch.on_watch_error(log_watch_gap);
  if (const int err = watch.open(dir)) {
    if (err == ENOSPC) log_watch_gap(err, dir, 1);
    const int code = zv::win_error_from_errno(err);
    LOG_ERROR("ERR:%i", code);
    return code;
  }
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    // Checked under the lock that publishes the pointer, so a stop from another thread either
    // finds the watch or has left the flag for this line.
    if (g_stopped) watch.stop();
    g_active = &watch;
  }

  int result = 0;
  std::vector<zv::WatchRecord> records;
  uint64_t wait = 0;
  for (;;) {
    records.clear();
    // A wait of 0 becomes -1, no time limit; the cap of 60000 ms keeps the cast within int.
    const int rc = watch.read(records, wait == 0 ? -1 : static_cast<int>(std::min<uint64_t>(wait, 60000)));
    if (rc == zv::WATCH_STOPPED) break;
    if (rc == zv::WATCH_TIMEOUT) {
      wait = idle ? idle(true) : 0;
      continue;
    }
    if (rc == zv::WATCH_OVERFLOW) {
      LOG_ERROR("buffer overflow!");
      // The record an overflow leaves: no action, no name.
      records.push_back(zv::WatchRecord{});
    } else if (rc != 0) {
      result = zv::win_error_from_errno(rc);
      LOG_ERROR("ERR: unknown %i", result);
      break;
    }
    for (const zv::WatchRecord& r : records) {
      const int flags = flags_of(r);
      // The overflow's record names the folder itself.
      const std::string path = r.name.empty() ? dir : prefix + r.name;
      if (callback) callback(path.c_str(), flags, user_data);
    }
    // Comes before the overflow exit, so the idle function also runs after the last records of an
    // overflow.
    wait = idle ? idle(false) : 0;
    if (rc == zv::WATCH_OVERFLOW) {
      result = MONITOR_OVERFLOW;
      break;
    }
  }
  {
    // Must precede the return, which destroys the watch: a stop holds this lock while it uses the
    // pointer.
    std::lock_guard<std::mutex> lk(g_mutex);
    g_active = nullptr;
  }
  LOG_TRACE("DONE.");
  return result;
}
