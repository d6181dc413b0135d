#include "platform/dir_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"

namespace zv {
namespace {

// What a folder's watch reports. The root may be a link to the folder that
// is synchronised; below it links are never followed.
constexpr uint32_t kRootMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR |
    IN_EXCL_UNLINK;
constexpr uint32_t kFolderMask = kRootMask | IN_DONT_FOLLOW;

// How long the old half of a move waits for its partner when a read ended
// between the two (the kernel queues both in the same call).
constexpr int kMovePartnerMs = 20;
// A wake-up within kBurstMs of the last read is part of a burst (the
// down-sync placing file after file): the notices of the next kGatherMs
// are let gather and taken in one read, rather than waking the thread for
// each of them. A lone notice is read at once.
constexpr uint64_t kBurstMs = 50;
constexpr int kGatherMs = 5;
// One read takes at most this much of the kernel's queue.
constexpr size_t kReadBuffer = 64 * 1024;
// Folders deeper than this are not walked.
constexpr size_t kMaxDepth = 1000;

uint64_t read_proc_number(const char* path) {
  FILE* f = std::fopen(path, "re");
  if (!f) return 0;
  unsigned long long v = 0;
  if (std::fscanf(f, "%llu", &v) != 1) v = 0;
  std::fclose(f);
  return v;
}

bool is_folder_entry(const std::string& abs, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::lstat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_prefix(const std::string& text, const std::string& prefix) {
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 && text[prefix.size()] == '/';
}

}  // namespace

uint64_t watch_limit() { return read_proc_number("/proc/sys/fs/inotify/max_user_watches"); }
uint64_t watch_queue_limit() { return read_proc_number("/proc/sys/fs/inotify/max_queued_events"); }

DirWatch::DirWatch() { stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

DirWatch::~DirWatch() {
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void DirWatch::stop() {
  const uint64_t one = 1;
  if (stop_fd_ >= 0) {
    ssize_t n = ::write(stop_fd_, &one, sizeof one);
    (void)n;
  }
}

bool DirWatch::stopped() const {
  if (stop_fd_ < 0) return false;
  pollfd p{stop_fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

std::string DirWatch::join(const std::string& dir, const char* name) const {
  return dir.empty() ? std::string(name) : dir + "/" + name;
}

int DirWatch::add_one(const std::string& rel) {
  const std::string abs = rel.empty() ? root_ : root_ + "/" + rel;
  const int wd = ::inotify_add_watch(fd_, abs.c_str(), rel.empty() ? kRootMask : kFolderMask);
  if (wd < 0) {
    const int err = errno;
    // A folder gone again before its watch came is no gap: its removal is
    // reported by its parent.
    if (err == ENOENT || err == ENOTDIR) return err;
    if (fail_count_++ == 0) {
      fail_err_ = err;
      fail_dir_ = rel;
    }
    return err;
  }
  const auto old = dirs_.find(wd);
  if (old != dirs_.end() && old->second != rel) wds_.erase(old->second);
  dirs_[wd] = rel;
  wds_[rel] = wd;
  return 0;
}

void DirWatch::add_tree(const std::string& rel, std::vector<WatchRecord>* found) {
  struct level {
    std::string rel;
    size_t depth;
  };
  std::vector<level> todo{{rel, 0}};
  while (!todo.empty()) {
    const level cur = std::move(todo.back());
    todo.pop_back();
    // The watch first, then the listing: what comes after the watch is an
    // event, what came before is in the listing.
    if (!cur.rel.empty()) {
      const int err = add_one(cur.rel);
      if (err == ENOENT || err == ENOTDIR) continue;  // gone again
      // Not watched (the limit): its folders are still walked, so that the
      // error counts every folder left out.
    }
    if (cur.depth >= kMaxDepth) continue;
    const std::string abs = cur.rel.empty() ? root_ : root_ + "/" + cur.rel;
    DIR* d = ::opendir(abs.c_str());
    if (!d) continue;
    std::vector<level> sub;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string child = join(cur.rel, e->d_name);
      if (found) found->push_back({WATCH_ADDED, child});
      if (is_folder_entry(abs + "/" + e->d_name, e)) sub.push_back({child, cur.depth + 1});
    }
    ::closedir(d);
    todo.insert(todo.end(), sub.rbegin(), sub.rend());
  }
}

void DirWatch::drop_tree(const std::string& rel) {
  std::vector<std::string> gone;
  if (wds_.count(rel)) gone.push_back(rel);
  for (auto it = wds_.upper_bound(rel); it != wds_.end() && it->first.compare(0, rel.size(), rel) == 0; ++it)
    if (has_prefix(it->first, rel)) gone.push_back(it->first);
  for (const std::string& name : gone) {
    const int wd = wds_[name];
    ::inotify_rm_watch(fd_, wd);
    dirs_.erase(wd);
    wds_.erase(name);
  }
}

void DirWatch::move_tree(const std::string& from, const std::string& to) {
  // A folder moved over an empty one replaced it: that one's watch goes,
  // or its later end would take the moved folder's name with it.
  drop_tree(to);
  std::vector<std::pair<std::string, int>> moved;
  if (auto it = wds_.find(from); it != wds_.end()) moved.emplace_back(*it);
  for (auto it = wds_.upper_bound(from); it != wds_.end() && it->first.compare(0, from.size(), from) == 0; ++it)
    if (has_prefix(it->first, from)) moved.emplace_back(*it);
  for (const auto& [name, wd] : moved) wds_.erase(name);
  for (const auto& [name, wd] : moved) {
    const std::string renamed = to + name.substr(from.size());
    dirs_[wd] = renamed;
    wds_[renamed] = wd;
  }
}

void DirWatch::flush_move(std::vector<WatchRecord>& out) {
  if (!move_.held) return;
  move_.held = false;
  // Moved out of the tree.
  out.push_back({WATCH_REMOVED, move_.name});
  if (move_.is_dir) drop_tree(move_.name);
}

bool DirWatch::parse(const char* buf, size_t len, std::vector<WatchRecord>& out, bool& root_gone) {
  for (size_t at = 0; at + sizeof(inotify_event) <= len;) {
    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
    at += sizeof(inotify_event) + e->len;
    queue_.push_back({e->wd, e->mask, e->cookie, e->len != 0 ? std::string(e->name) : std::string()});
  }
  return drain(out, root_gone, false);
}

bool DirWatch::drain(std::vector<WatchRecord>& out, bool& root_gone, bool partner_late) {
  for (;;) {
    if (move_.held) {
      // The kernel queues both halves in the rename's call, but another
      // program's events can land between them.
      auto partner = queue_.begin();
      for (; partner != queue_.end(); ++partner) {
        if (partner->mask & IN_Q_OVERFLOW) break;
        if ((partner->mask & IN_MOVED_TO) && partner->cookie == move_.cookie) break;
      }
      if (partner != queue_.end() && !(partner->mask & IN_Q_OVERFLOW)) {
        const raw_event to = std::move(*partner);
        queue_.erase(partner);
        handle(to, out, root_gone);
        continue;
      }
      const bool overflow = partner != queue_.end();
      if (!overflow && !partner_late && mono_ms() - move_.since_ms < kMovePartnerMs) return true;
      flush_move(out);
    }
    if (queue_.empty()) return true;
    const raw_event e = std::move(queue_.front());
    queue_.pop_front();
    if (e.mask & IN_Q_OVERFLOW) {
      queue_.clear();
      return false;
    }
    handle(e, out, root_gone);
  }
}

void DirWatch::handle(const raw_event& e, std::vector<WatchRecord>& out, bool& root_gone) {
  const auto dir = dirs_.find(e.wd);
  if (e.mask & IN_IGNORED) {
    if (dir != dirs_.end()) {
      if (dir->second.empty()) root_gone = true;
      // The name may be another watch's by now (a folder moved onto it).
      if (auto w = wds_.find(dir->second); w != wds_.end() && w->second == e.wd) wds_.erase(w);
      dirs_.erase(dir);
    }
    return;
  }
  if (dir == dirs_.end()) return;
  if (e.name.empty()) {
    if ((e.mask & IN_DELETE_SELF) && dir->second.empty()) root_gone = true;
    return;
  }
  const std::string name = join(dir->second, e.name.c_str());
  const bool is_dir = (e.mask & IN_ISDIR) != 0;
  if (e.mask & IN_MOVED_FROM) {
    move_ = {e.cookie, name, is_dir, true, mono_ms()};
  } else if (e.mask & IN_MOVED_TO) {
    if (move_.held) {
      move_.held = false;
      out.push_back({WATCH_RENAMED_OLD, move_.name});
      out.push_back({WATCH_RENAMED_NEW, name});
      if (is_dir) move_tree(move_.name, name);
    } else {
      // Moved in from outside the tree: its contents came with it.
      out.push_back({WATCH_ADDED, name});
      if (is_dir) add_tree(name, nullptr);
    }
  } else if (e.mask & IN_CREATE) {
    out.push_back({WATCH_ADDED, name});
    if (is_dir) add_tree(name, &out);
  } else if (e.mask & IN_DELETE) {
    out.push_back({WATCH_REMOVED, name});
    if (is_dir) drop_tree(name);
  } else if ((e.mask & (IN_MODIFY | IN_CLOSE_WRITE)) && !is_dir) {
    out.push_back({WATCH_MODIFIED, name});
  }
}

int DirWatch::open(const std::string& root) {
  root_ = root;
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (stop_fd_ < 0) return EMFILE;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return errno;
  queue_.clear();
  move_ = {};
  fail_count_ = 0;
  if (const int err = add_one("")) {
    fail_count_ = 0;
    ::close(fd_);
    fd_ = -1;
    return err;
  }
  add_tree("", nullptr);
  if (fail_count_ != 0 && on_error_) on_error_(fail_err_, fail_dir_, fail_count_);
  fail_count_ = 0;
  return 0;
}

int DirWatch::read(std::vector<WatchRecord>& out, int timeout_ms) {
  if (fd_ < 0) return EBADF;
  const size_t start = out.size();
  buf_.resize(kReadBuffer);
  const uint64_t deadline = timeout_ms < 0 ? 0 : mono_ms() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      const uint64_t now = mono_ms();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    // The old half of a move waits the rest of its time for the partner.
    if (move_.held) {
      const uint64_t held = mono_ms() - move_.since_ms;
      wait = held >= static_cast<uint64_t>(kMovePartnerMs) ? 0 : kMovePartnerMs - static_cast<int>(held);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (fds[1].revents & POLLIN) return WATCH_STOPPED;
    if (n > 0 && last_read_ms_ != 0 && mono_ms() - last_read_ms_ < kBurstMs) {
      pollfd stop{stop_fd_, POLLIN, 0};
      if (::poll(&stop, 1, kGatherMs) > 0 && (stop.revents & POLLIN)) return WATCH_STOPPED;
    }
    if (n == 0) {
      if (move_.held) {
        bool root_gone = false;
        const bool ok = drain(out, root_gone, true);
        if (!ok) return WATCH_OVERFLOW;
        if (root_gone) return ENOENT;
      }
      if (out.size() > start) return 0;
      if (timeout_ms >= 0 && mono_ms() >= deadline) return WATCH_TIMEOUT;
      continue;
    }
    const ssize_t got = ::read(fd_, buf_.data(), buf_.size());
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return errno;
    }
    last_read_ms_ = mono_ms();
    bool root_gone = false;
    fail_count_ = 0;
    const bool ok = parse(buf_.data(), static_cast<size_t>(got), out, root_gone);
    if (fail_count_ != 0 && on_error_) on_error_(fail_err_, fail_dir_, fail_count_);
    fail_count_ = 0;
    if (!ok) return WATCH_OVERFLOW;
    if (root_gone) return ENOENT;
    if (move_.held) continue;  // its partner comes with the next read
    if (out.size() > start) return 0;
  }
}

}  // namespace zv
