// Bodies of the next downloads of a down-sync pass, fetched ahead.
#include "download_prefetch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "account.h"
#include "auth.h"
#include "credentials.h"
#include "download.h"
#include "file_info_db.h"
#include "file_win.h"
#include "http.h"
#include "log_line.h"
#include "md5.h"
#include "path_rules.h"
#include "platform/clock.h"

namespace {

using ull = unsigned long long;

// Items a fetcher may run ahead of the pass, per fetcher: bounds the
// temporary files waiting for their placing.
constexpr size_t kWindowPerFetcher = 8;
// Items that come into reach one at a time wake a fetcher once this many
// (at most a quarter of the window) are there, and it fetches them one
// after another: a wake-up per item cost more than its fetch's own work.
constexpr size_t kWakeStep = 4;
// Records a fetcher reads in one read transaction: its own and those of
// the next queued items.
constexpr size_t kRecordsPerRead = 8;
// A wait for a body larger than this lets go of the pass's batch of marks
// first (as the pass does before such a transfer of its own).
constexpr uint64_t kLargeBody = 1 << 20;

std::atomic<dl_prefetcher*> g_current{nullptr};

// Cuts the file back to the bytes it held before the reply.
void cut_to(dl_target& t, uint64_t size) {
  if (!t.temp_file) return;
  fflush(t.temp_file);
  if (utf8_chsize(fileno(t.temp_file), static_cast<int64_t>(size)) != 0)
    LOG_ERROR("Can't cut %s back to %llu (%i)", t.temp_path.c_str(), ull(size), errno);
}

}  // namespace

int dl_connections_setting() {
  return http_connections_setting("download_connections", DL_CONNECTIONS_DEFAULT, DL_CONNECTIONS_MAX);
}

dl_prefetcher::dl_prefetcher(Account& account, int fetchers) : account_(account) {
  const size_t n = fetchers > 0 ? static_cast<size_t>(fetchers) : 0;
  window_ = n * kWindowPerFetcher;
  for (size_t i = 0; i < n; ++i) threads_.push_back(http_transfer_thread([this] { run(); }));
  LOG_TRACE("Download fetchers: %u", static_cast<unsigned>(n));
}

dl_prefetcher::~dl_prefetcher() { stop(); }

void dl_prefetcher::collect_start() {
  std::lock_guard<std::mutex> lock(mu_);
  next_.clear();
}

void dl_prefetcher::note(dl_prefetch_item item) {
  std::lock_guard<std::mutex> lock(mu_);
  next_.push_back(std::move(item));
}

void dl_prefetcher::begin_pass(const std::string& db_file) {
  {
    std::lock_guard<std::mutex> g(reader_mu_);
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK) {
      db3_busy_timeout(h, 2000);
      reader_.reset(h);
      records_.clear();
    } else {
      LOG_ERROR("Can't open %s for the fetchers: %s", db_file.c_str(), db3_errmsg(h));
      sqlite3_close_retry(h);
      reader_.reset();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  items_ = std::move(next_);
  next_.clear();
  made_dir_.clear();
  states_.assign(items_.size(), state::queued);
  etags_.clear();
  pos_ = 0;
  unwoken_ = 0;
  active_ = !stopping_ && !items_.empty();
  dir_wait_ = false;
  if (active_) LOG_TRACE("Fetching ahead up to %llu files", ull(items_.size()));
  cv_.notify_all();
  work_cv_.notify_all();
}

void dl_prefetcher::settle(std::unique_lock<std::mutex>& lock, size_t from, size_t to) {
  const auto none_running = [&] {
    for (size_t i = from; i < to && i < states_.size(); ++i)
      if (states_[i] == state::running) return false;
    return true;
  };
  bool large = false;
  for (size_t i = from; i < to && i < states_.size(); ++i)
    if (states_[i] == state::running && items_[i].size > kLargeBody) large = true;
  if (large) let_go(lock);
  cv_.wait(lock, none_running);
}

void dl_prefetcher::let_go(std::unique_lock<std::mutex>& lock) {
  // The pass's open batch of marks is not held while it waits for a
  // transfer (other tasks wait for it).
  lock.unlock();
  zv::run_thread_wait_hook();
  lock.lock();
}

void dl_prefetcher::discard(size_t i) {
  switch (states_[i]) {
    case state::queued:
      states_[i] = state::dropped;
      break;
    case state::fetched:
    case state::partial: {
      const std::string temp = dl_temp_path(target_of(items_[i].rel_path), items_[i].version);
      LOG_TRACE("Delete temporary file (%s)", temp.c_str());
      if (utf8_unlink(temp.c_str()) != 0 && errno != ENOENT) LOG_ERROR("Can't delete %s (%i)", temp.c_str(), errno);
      states_[i] = state::dropped;
      break;
    }
    default:
      break;
  }
}

void dl_prefetcher::passed(std::string_view rel_path) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!active_) return;
  size_t end = pos_;
  while (end < items_.size() && std::string_view(items_[end].rel_path) <= rel_path) ++end;
  // The folder a fetcher waits for is made once the walk has got to it;
  // waking the fetchers before that only made them look again.
  bool dir_made = false;
  if (dir_wait_ && rel_path >= std::string_view(dir_wait_path_)) {
    dir_wait_ = false;
    dir_made = true;
  }
  if (end == pos_) {
    if (dir_made) work_cv_.notify_all();
    return;
  }
  // Nothing is started below the new position once it moves.
  for (size_t i = pos_; i < end; ++i)
    if (states_[i] == state::queued) states_[i] = state::dropped;
  settle(lock, pos_, end);
  for (size_t i = pos_; i < end; ++i) discard(i);
  // As many items come into reach as the position moved.
  const bool one = end - pos_ == 1 && !dir_made;
  pos_ = end;
  if (!one) {
    unwoken_ = 0;
    work_cv_.notify_all();
  } else if (++unwoken_ >= std::max<size_t>(1, std::min(kWakeStep, window_ / 4))) {
    unwoken_ = 0;
    work_cv_.notify_one();
  }
}

void dl_prefetcher::end_pass() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!active_ && items_.empty()) return;
  active_ = false;
  for (state& s : states_)
    if (s == state::queued) s = state::dropped;
  settle(lock, 0, states_.size());
  for (size_t i = 0; i < items_.size(); ++i) discard(i);
  items_.clear();
  states_.clear();
  etags_.clear();
  pos_ = 0;
  cv_.notify_all();
  work_cv_.notify_all();
  lock.unlock();
  std::lock_guard<std::mutex> g(reader_mu_);
  records_.clear();
  reader_.reset();
}

bool dl_prefetcher::claim(const std::string& rel_path, uint64_t version, std::string* checked_etag) {
  std::unique_lock<std::mutex> lock(mu_);
  const size_t i = find(rel_path);
  if (i == items_.size()) return false;
  if (states_[i] == state::queued) states_[i] = state::dropped;  // the pass fetches it itself
  // As for a transfer of its own: the pass committed its batch before a
  // large file.
  cv_.wait(lock, [&] { return states_[i] != state::running; });
  if (items_[i].version != version) {
    // Another version than the pass wants: it can never be placed.
    discard(i);
    return false;
  }
  const bool whole = states_[i] == state::fetched;
  const auto etag = etags_.find(i);
  if (checked_etag) *checked_etag = whole && etag != etags_.end() && dl_etag_is_md5(etag->second) ? etag->second : "";
  if (etag != etags_.end()) etags_.erase(etag);
  // A prefix is the pass's to resume, as its own partial file.
  if (whole || states_[i] == state::partial) states_[i] = state::claimed;
  return whole;
}

void dl_prefetcher::stop() {
  end_pass();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    work_cv_.notify_all();
  }
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void dl_prefetcher::run() {
  // A failure is handed back at once (http_transfer_thread): the pass
  // fetches the item itself.
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    size_t pick = items_.size();
    if (active_) {
      // The item the pass may be on now is left to it.
      const size_t from = pos_ + 1;
      const size_t to = std::min(items_.size(), pos_ + 1 + window_);
      for (size_t i = from; i < to; ++i) {
        if (states_[i] != state::queued) continue;
        // A folder the pass has not made yet is not made here: the fetch
        // waits until the pass made it.
        std::string dir = path_dirname(target_of(items_[i].rel_path).c_str());
        if (dir != made_dir_) {
          if (!utf8_IsDirectory(dir.c_str())) {
            // Another fetcher may wait for an earlier folder.
            std::string rel_dir = path_dirname(items_[i].rel_path.c_str());
            if (!dir_wait_ || rel_dir < dir_wait_path_) dir_wait_path_ = std::move(rel_dir);
            dir_wait_ = true;
            break;
          }
          made_dir_ = std::move(dir);
        }
        pick = i;
        break;
      }
    }
    if (pick == items_.size()) {
      work_cv_.wait(lock);
      continue;
    }
    states_[pick] = state::running;
    const dl_prefetch_item item = items_[pick];
    std::vector<std::string> ahead;
    for (size_t i = pick + 1; i < items_.size() && ahead.size() + 1 < kRecordsPerRead; ++i)
      if (states_[i] == state::queued) ahead.push_back(items_[i].rel_path);
    lock.unlock();
    std::string etag;
    const state result = fetch(item, ahead, &etag);
    lock.lock();
    states_[pick] = result;
    if (result == state::fetched) etags_[pick] = std::move(etag);
    cv_.notify_all();  // only the pass waits on it
  }
}

size_t dl_prefetcher::find(std::string_view rel_path) const {
  const auto it = std::lower_bound(items_.begin(), items_.end(), rel_path,
                                   [](const dl_prefetch_item& a, std::string_view p) { return a.rel_path < p; });
  return it != items_.end() && it->rel_path == rel_path ? static_cast<size_t>(it - items_.begin()) : items_.size();
}

std::optional<std::string> dl_prefetcher::record_of(const std::string& rel_path,
                                                    const std::vector<std::string>& ahead) {
  std::lock_guard<std::mutex> g(reader_mu_);
  if (!reader_) return std::nullopt;
  if (const auto kept = records_.find(rel_path); kept != records_.end()) {
    std::string record = std::move(kept->second);
    records_.erase(kept);
    return record;
  }
  // Records of items passed or dropped meanwhile are never asked for.
  records_.clear();
  sqlite3* db = reader_.get();
  static const char sql[] = "SELECT binn FROM files WHERE pathname = ?";
  const auto read = [db](const std::string& path) -> std::optional<std::string> {
    db3_stmt st;
    // Once per connection (a pass): the prepare was most of the read.
    if (const int rc = st.prepare_cached(db, sql); rc != SQLITE_OK) {
      DB3_LOG_PREPARE_ERR(rc, db, sql);
      return std::nullopt;
    }
    st.bind_text(1, path);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return std::string(st.blob(0));
  };
  // One read transaction for all of them; without it, each read alone.
  const bool txn = !ahead.empty() && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  std::optional<std::string> record = read(rel_path);
  if (txn) {
    for (const std::string& path : ahead)
      if (std::optional<std::string> r = read(path)) records_[path] = std::move(*r);
    // A transaction left open would keep its old view for good.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return record;
}

std::string dl_prefetcher::target_of(const std::string& rel_path) const {
  return forward_slashes(account_.sync_dir + rel_path);
}

dl_prefetcher::state dl_prefetcher::fetch(const dl_prefetch_item& item, const std::vector<std::string>& ahead,
                                          std::string* etag) {
  // The request as the record has it; another version is the pass's.
  const std::optional<std::string> record = record_of(item.rel_path, ahead);
  if (!record) return state::failed;
  item_parts parts;
  FI_Split(*record, &parts);
  if (!parts.remote_info || !parts.remote_blob || parts.remote_info->version != item.version) return state::failed;
  item_strings rs;
  FI_GetStrings(*parts.remote_blob, &rs);
  if (rs.cmd_params.empty()) return state::failed;
  *etag = rs.etag;
  dl_status st;
  st.rel_path = item.rel_path;
  st.local_path = target_of(item.rel_path);
  st.size = item.size;
  st.version = item.version;
  st.account = &account_;
  st.temp_path = dl_temp_path(st.local_path, item.version);
  // Only a file of our own: one already there (a partial download) is the
  // pass's to resume.
  st.temp_file = utf8_fopen(st.temp_path.c_str(), "ab+x");
  if (!st.temp_file) {
    if (errno != EEXIST) LOG_ERROR("Can't create %s (%i)", st.temp_path.c_str(), errno);
    return state::failed;
  }
  LOG_TRACE("Fetch ahead (%s) v=%llu into %s", item.rel_path.c_str(), ull(item.version), st.temp_path.c_str());
  bool refused = false;
  const http_reply_handler on_reply = [&](http_request* r, std::string*, size_t, void*) -> int32_t {
    if (is_json_reply(*r)) {
      // The portal's answer instead of the file: a renewed session sends
      // again; anything else is the pass's to settle.
      fflush(st.temp_file);
      if (r->reply.empty()) r->reply = read_file_tail(st.temp_file, static_cast<int64_t>(st.offset));
      if (auth_required(r) == AUTH_RENEWED) {
        cut_to(st, st.offset);
        return HTTP_REPLY_RENEWED;
      }
      refused = true;
      return HTTP_REPLY_DONE;
    }
    if (dl_resume_check(r->http_status, r->range_start, st.offset) != dl_resume::append) refused = true;
    return HTTP_REPLY_DONE;
  };
  const http_error_handler on_error = [&st](http_request* r, std::string* buf, size_t size, void*) {
    return dl_error_handler(r, buf, size, &st);
  };
  std::string session, token;
  const std::string url = dl_request_url(HTTP_SLOT_SYNC, account_, session, token);
  std::string reply;
  const int res = http_get_ex(HTTP_SLOT_SYNC, url.c_str(), &account_, rs.cmd_params.c_str(),
                              rs.cmd_params.size(), nullptr, on_reply, on_error, nullptr, st.temp_file,
                              static_cast<double>(item.size), 0, &reply, 100, nullptr, static_cast<dl_target*>(&st),
                              static_cast<int64_t>(item.size));
  // Size and hash through the open file: no second open of it.
  bool closed = fflush(st.temp_file) == 0;
  file_stat64 fs;
  const int64_t n = file_fstat(fileno(st.temp_file), &fs) == 0 ? fs.size : 0;
  const bool whole = res == 0 && !refused && closed && n >= 0 && static_cast<uint64_t>(n) == item.size;
  std::string md5;
  if (whole && dl_etag_is_md5(rs.etag)) md5_fd(fileno(st.temp_file), md5);
  if (fclose(st.temp_file) != 0) closed = false;
  st.temp_file = nullptr;
  state result = state::failed;
  if (whole && closed) {
    result = state::fetched;
    if (dl_etag_is_md5(rs.etag)) {
      if (!dl_md5_matches(md5, rs.etag)) {
        LOG_ERROR("Fetched ahead content of (%s) is not its etag (%s, %s)", item.rel_path.c_str(), md5.c_str(),
                  rs.etag.c_str());
        result = state::failed;
      }
    }
  } else if (res != 0 && !refused && !st.size_failed && closed && n > 0 && static_cast<uint64_t>(n) < item.size) {
    // A cut transfer: the error handler kept only what continues the body.
    result = state::partial;
  }
  if (result == state::failed) {
    LOG_TRACE("Fetch ahead of (%s) failed (res=%i, %lli bytes), the pass fetches it", item.rel_path.c_str(), res,
              static_cast<long long>(n));
    if (utf8_unlink(st.temp_path.c_str()) != 0 && errno != ENOENT)
      LOG_ERROR("Can't delete %s (%i)", st.temp_path.c_str(), errno);
  } else if (result == state::partial) {
    LOG_TRACE("Fetch ahead of (%s) cut after %lli bytes (res=%i), the pass resumes it", item.rel_path.c_str(),
              static_cast<long long>(n), res);
  }
  return result;
}

void dl_prefetch_set_current(dl_prefetcher* prefetcher) { g_current.store(prefetcher); }

dl_prefetcher* dl_prefetch_current() { return g_current.load(); }

bool dl_prefetch_claim(const std::string& rel_path, uint64_t version, std::string* checked_etag) {
  dl_prefetcher* p = g_current.load();
  return p != nullptr && p->claim(rel_path, version, checked_etag);
}
