// dir_watch: the changes of a folder tree as the system reports them
// (inotify), as records of a name below the root and an action.
//
// inotify watches single folders, so the tree gets one watch per folder:
// added when a folder appears (created, or moved in from elsewhere), moved
// along when a folder is renamed inside the tree, dropped when it goes. A
// folder made inside the tree can fill before its watch exists: what it
// holds by the time the watch is in place is reported as added, so nothing
// made there is missed. A folder moved in is reported alone (its contents
// came with it).
//
// The two halves of a move are paired by inotify's cookie and reported
// together, old name first, even when another program's changes fell
// between them in the kernel's queue (those are reported after the move).
// A half whose partner lies outside the tree is a plain removal (moved out)
// or addition (moved in); nothing outside the tree is ever named. A modification is reported for every write and for
// the close of a file opened for writing; times, modes and extended
// attributes alone are not changes.
//
// The kernel's queue overflow is reported as WATCH_OVERFLOW once the
// records read before it have been handed out; the changes after it are
// lost, the watch must end. stop() wakes a blocked read from any thread (an
// eventfd polled with the inotify descriptor); every later read answers
// WATCH_STOPPED at once.
//
// Threads: open and read on one thread; stop on any.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace zv {

// Actions, numbered as the Windows change records number them.
enum : int {
  WATCH_ADDED = 1,
  WATCH_REMOVED = 2,
  WATCH_MODIFIED = 3,
  WATCH_RENAMED_OLD = 4,
  WATCH_RENAMED_NEW = 5,
};

struct WatchRecord {
  int action = 0;
  std::string name;  // below the root, "/"-separated, no leading "/"
};

// read results besides 0 and an errno.
constexpr int WATCH_OVERFLOW = -1;
constexpr int WATCH_STOPPED = -2;
constexpr int WATCH_TIMEOUT = -3;

class DirWatch {
 public:
  DirWatch();
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Folders below the root that could not be watched: the errno (ENOSPC:
  // the user's watch limit is reached), the first such folder (below the
  // root) and how many failed in the same step. Called on the reading
  // thread, from open and read.
  using error_fn = std::function<void(int err, const std::string& folder, size_t count)>;
  void on_watch_error(error_fn fn) { on_error_ = std::move(fn); }

  // Watches the tree at root. 0, or the errno of the root's own watch (the
  // tree is not watched then).
  int open(const std::string& root);
  // Waits for the next changes and appends their records in the order of
  // the events: 0 (at least one record), WATCH_OVERFLOW (with the records
  // read before it), WATCH_STOPPED, WATCH_TIMEOUT (nothing came within
  // timeout_ms; -1 waits as long as it takes), or an errno (ENOENT when the
  // root went).
  int read(std::vector<WatchRecord>& out, int timeout_ms = -1);
  // Ends the watch; a read blocked now or later returns WATCH_STOPPED.
  // Async-signal-safe.
  void stop();

  size_t watches() const { return dirs_.size(); }

 private:
  struct pending_move {
    uint32_t cookie = 0;
    std::string name;
    bool is_dir = false;
    bool held = false;
    uint64_t since_ms = 0;  // when the old half was taken
  };
  // An event as the kernel queued it, kept until it can be handled.
  struct raw_event {
    int wd = 0;
    uint32_t mask = 0;
    uint32_t cookie = 0;
    std::string name;
  };

  bool stopped() const;
  // Watches the folder (relative name) and, recursively, the folders in
  // it; the records of what it holds go to found when given.
  void add_tree(const std::string& rel, std::vector<WatchRecord>* found);
  int add_one(const std::string& rel);
  void drop_tree(const std::string& rel);
  void move_tree(const std::string& from, const std::string& to);
  // Queues the events of one read and handles what it can; false after an
  // overflow event.
  bool parse(const char* buf, size_t len, std::vector<WatchRecord>& out, bool& root_gone);
  // Handles the queued events in order. A held old half of a move takes
  // its partner from anywhere in the queue; without one the events after
  // it wait, until partner_late (then it is a move out of the tree).
  bool drain(std::vector<WatchRecord>& out, bool& root_gone, bool partner_late);
  void handle(const raw_event& e, std::vector<WatchRecord>& out, bool& root_gone);
  void flush_move(std::vector<WatchRecord>& out);
  std::string join(const std::string& dir, const char* name) const;

  std::string root_;
  int fd_ = -1;
  int stop_fd_ = -1;
  std::vector<char> buf_;  // heap memory: aligned for the kernel's records
  std::unordered_map<int, std::string> dirs_;  // watch -> folder below the root ("" = root)
  std::map<std::string, int> wds_;             // folder -> watch, in name order for subtree moves
  pending_move move_;
  std::deque<raw_event> queue_;  // read, not yet handled (behind a held move)
  uint64_t last_read_ms_ = 0;    // monotonic time of the last read that got events
  // Watch failures of the running step: the first errno and folder, and
  // how many.
  int fail_err_ = 0;
  std::string fail_dir_;
  size_t fail_count_ = 0;
  error_fn on_error_;
};

// The user's inotify watch limit (fs.inotify.max_user_watches), 0 when it
// cannot be read.
uint64_t watch_limit();
// The size of the kernel's change queue (fs.inotify.max_queued_events), 0
// when it cannot be read.
uint64_t watch_queue_limit();

}  // namespace zv
