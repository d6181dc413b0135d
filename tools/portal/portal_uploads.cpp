/*
 * Collects a file sent in parts into one temporary blob and hands the finished blob to a commit. A
 * part runs from begin_part, which picks the position and marks the upload busy, to end_part,
 * which accepts the bytes under a fresh token or undoes them; claim and release enclose a commit
 * likewise. The mutex guards only the bookkeeping, and between the paired calls the busy flag
 * keeps other requests off the blob. Each successful begin_part or claim therefore needs its
 * closing call, or the upload stays busy and is never evicted.
 */
#include "portal_uploads.h"

#include <set>
#include <vector>

namespace portal {

namespace {
// Marks of an upload's file: where the part being received began, and
// where the last accepted part began (to take that part again).
constexpr int kAttempt = 0;
constexpr int kAccepted = 1;
}  // namespace

bool parse_content_range(const std::string& header, PartRange& out) {
  out = PartRange();
  if (header.empty()) return true;
  if (header.rfind("bytes ", 0) != 0) return false;
  std::string spec = header.substr(6);
  size_t dash = spec.find('-'), slash = spec.find('/');
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  uint64_t last = 0;
  if (!parse_u64(spec.substr(0, dash), out.first) || !parse_u64(spec.substr(dash + 1, slash - dash - 1), last) ||
      !parse_u64(spec.substr(slash + 1), out.total))
    return false;
  // An empty closing part such as "bytes 100-99/100" passes, as first may equal total. The cap of
  // 2^62 lets last fit a signed integer and keeps the sums in end_part from overflowing. Whether
  // first and last agree with the length is tested there.
  if (out.first > out.total || last > out.total || out.total > (uint64_t{1} << 62)) return false;
  out.last = static_cast<int64_t>(last);
  out.given = true;
  return true;
}

std::shared_ptr<Upload> Uploads::begin_part(Store& store, int64_t uid, const std::string& token,
                                            const PartRange& range, std::string& err) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t now = now_ms();
  // Eviction precedes the token lookup, so a part can find that its own upload has just expired.
  evict(now);
  if (token.empty()) {
    if (range.first != 0) {
      err = "Not found file by token";
      return nullptr;
    }
    auto up = std::make_shared<Upload>();
    up->uid = uid;
    // Without a Content-Range this is 0 for now; end_part fills in the length received.
    up->total = range.total;
    up->blob = std::make_unique<Store::BlobWriter>(store);
    if (!up->blob->ok()) {
      err = "Cannot store the file";
      return nullptr;
    }
    up->busy = true;
    up->used_ms = now;
    // The new upload is not in the map yet: it gets a token only once end_part accepts its first
    // part.
    return up;
  }
  std::shared_ptr<Upload> up = find_idle(uid, token, false, err);
  if (!up) return nullptr;
  if (range.given && range.total != up->total) {
    err = "Wrong total size: the upload has " + std::to_string(up->total) + " bytes";
    return nullptr;
  }
  // Example with parts of 100 bytes: the second carries token A and starts at 100, the blob's
  // size, so the attempt mark is set there. Once it is accepted the size is 200 and last_start
  // 100. If A comes again with start 100, the blob is cut back to 100 and the copy is written in
  // its place.
  if (token == up->token && range.first == up->blob->size()) {
    up->blob->mark(kAttempt);
  } else if (token == up->prev_token && range.first == up->last_start) {
    if (!up->blob->rewind(kAccepted)) {
      err = "Cannot store the file";
      return nullptr;
    }
    up->blob->mark(kAttempt);
  } else {
    err = "Wrong range: the next part starts at " + std::to_string(up->blob->size());
    return nullptr;
  }
  up->busy = true;
  up->used_ms = now;
  return up;
}

bool Uploads::end_part(const std::shared_ptr<Upload>& up, const std::string& carried, const PartRange& range,
                       uint64_t len, bool stored, std::string& token, std::string& err) {
  std::lock_guard<std::mutex> lock(mu_);
  up->busy = false;
  uint64_t start = up->blob->marked(kAttempt);
  bool is_new = carried.empty();
  if (is_new && !range.given) up->total = len;
  // For "bytes 100-199/250" a length of 100 passes, since 100 + 100 equals 199 + 1; a length of 99
  // is refused.
  if (!stored) {
    err = "Cannot store the file";
  } else if (range.given && (static_cast<int64_t>(range.first + len) != range.last + 1 || range.first + len > range.total)) {
    err = "Content-Range does not match the part (" + std::to_string(len) + " bytes)";
  } else if (!range.given && len != up->total) {
    err = "A part without Content-Range must be the whole file";
  }
  // The caller must pass err in empty, because text already in it counts as a failure. A failed
  // first part needs no rewind: no token leads to it, so it goes with its last pointer.
  if (!err.empty()) {
    if (!is_new) up->blob->rewind(kAttempt);
    return false;
  }
  up->blob->copy_mark(kAttempt, kAccepted);
  // The tokens before are done with (after a part sent again, the one its
  // lost reply named too); the one this part carried now stands for
  // sending the part again.
  if (!up->token.empty() && up->token != carried) by_token_.erase(up->token);
  if (!up->prev_token.empty() && up->prev_token != carried) by_token_.erase(up->prev_token);
  up->prev_token = carried;
  if (!carried.empty()) by_token_[carried] = up;
  up->last_start = start;
  up->token = random_hex(16);
  by_token_[up->token] = up;
  up->used_ms = now_ms();
  token = up->token;
  return true;
}

std::shared_ptr<Upload> Uploads::claim(int64_t uid, const std::string& token, std::string& err) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the latest token can commit; the previous one serves for resending alone.
  std::shared_ptr<Upload> up = find_idle(uid, token, true, err);
  if (!up) return nullptr;
  if (!up->complete()) {
    err = "The upload is not complete: " + std::to_string(up->blob->size()) + " of " + std::to_string(up->total) +
          " bytes";
    return nullptr;
  }
  up->busy = true;
  return up;
}

std::shared_ptr<Upload> Uploads::find_idle(int64_t uid, const std::string& token, bool current, std::string& err) {
  auto it = by_token_.find(token);
  // Another user's token gets the same message as an unknown one, and the busy state is looked at
  // only after the owner matches.
  if (token.empty() || it == by_token_.end() || it->second->uid != uid || (current && it->second->token != token)) {
    err = "Not found file by token";
    return nullptr;
  }
  if (it->second->busy) {
    err = "The upload is busy with another part";
    return nullptr;
  }
  return it->second;
}

void Uploads::release(const std::shared_ptr<Upload>& up, bool consumed) {
  std::lock_guard<std::mutex> lock(mu_);
  up->busy = false;
  // A commit that did not consume the upload restarts its idle time, leaving it a full kIdleMs for
  // another try.
  up->used_ms = now_ms();
  if (consumed) forget(up);
}

size_t Uploads::open_count() {
  std::lock_guard<std::mutex> lock(mu_);
  // An upload can stand in the map under two tokens, so distinct objects are counted, not entries.
  std::set<Upload*> all;
  for (auto& [token, up] : by_token_) all.insert(up.get());
  return all.size();
}

// Only the map entries go; the blob lives on while a request still holds the pointer.
void Uploads::forget(const std::shared_ptr<Upload>& up) {
  by_token_.erase(up->token);
  if (!up->prev_token.empty()) by_token_.erase(up->prev_token);
}

void Uploads::evict(uint64_t now) {
  std::vector<std::shared_ptr<Upload>> idle;
  std::set<Upload*> seen;
  std::shared_ptr<Upload> oldest;
  for (auto& [token, up] : by_token_) {
    // Busy uploads enter seen before they are skipped, so they count towards the limit but are not
    // removed.
    if (!seen.insert(up.get()).second || up->busy) continue;
    if (now - up->used_ms > kIdleMs) idle.push_back(up);
    else if (!oldest || up->used_ms < oldest->used_ms) oldest = up;
  }
  // Erasing waits until the loop is over, because forget() would invalidate the iterator in use.
  for (auto& up : idle) forget(up);
  // With 200 open and 3 expired, 197 remain and no more go; with none expired, the oldest idle one
  // makes room. If all are busy, nothing is dropped.
  if (seen.size() - idle.size() >= kMaxOpen && oldest) forget(oldest);
}

}  // namespace portal
