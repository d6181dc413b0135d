/*
 * Keeps sessions in a map by id, with one mutex around the map accesses, and reads the id out of a
 * Cookie header. Callers receive copies, so a later rotate or expire shows only after another
 * find.
 */
#include "portal_sessions.h"

#include "portal_util.h"

namespace portal {

Session Sessions::create(int64_t uid) {
  Session s{random_hex(16), random_hex(16), uid};
  std::lock_guard<std::mutex> lock(mu_);
  by_sid_[s.sid] = s;
  return s;
}

bool Sessions::find(const std::string& sid, Session& out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_sid_.find(sid);
  if (it == by_sid_.end()) return false;
  out = it->second;
  return true;
}

int Sessions::expire(int64_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (auto it = by_sid_.begin(); it != by_sid_.end();) {
    if (uid == 0 || it->second.uid == uid) {
      // erase returns the next element, which keeps the loop's iterator valid.
      it = by_sid_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

bool Sessions::expire_one(const std::string& sid) {
  std::lock_guard<std::mutex> lock(mu_);
  return by_sid_.erase(sid) > 0;
}

int Sessions::rotate(int64_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (auto& [sid, s] : by_sid_) {
    if (uid == 0 || s.uid == uid) {
      s.token = random_hex(16);
      ++n;
    }
  }
  return n;
}

bool Sessions::rotate_one(const std::string& sid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_sid_.find(sid);
  if (it == by_sid_.end()) return false;
  it->second.token = random_hex(16);
  return true;
}

std::string session_cookie(const std::string& header) {
  const std::string name = std::string(kSessionCookie) + "=";
  size_t pos = 0;
  while (pos < header.size()) {
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == ';')) ++pos;
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    // The name is compared at the start of a cookie, so "XZVSESSID=1" does not match. In "a=1;
    // ZVSESSID=ab" pos is 5 and end is 16, which leaves 16 - 5 - 9 = 2 characters, "ab".
    if (header.compare(pos, name.size(), name) == 0) return header.substr(pos + name.size(), end - pos - name.size());
    pos = end;
  }
  return std::string();
}

}  // namespace portal
