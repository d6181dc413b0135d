// Login sessions. A login makes a session: its id travels as the session
// cookie (and as "sessionId"), its token as "zelvanSessionId" and later as
// every storage request's token_sid. Sessions live in memory only: a restart
// of the emulator ends them all, as a portal restart would.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace portal {

inline constexpr const char* kSessionCookie = "ZVSESSID";

struct Session {
  std::string sid;    // 32 hex characters
  std::string token;  // 32 hex characters; all tokens have one length
  int64_t uid = 0;
};

class Sessions {
 public:
  Session create(int64_t uid);
  bool find(const std::string& sid, Session& out);
  // Ends the sessions of a user (uid 0: of everybody); returns how many.
  int expire(int64_t uid);
  bool expire_one(const std::string& sid);
  // Gives sessions a new token; the old one is refused from then on.
  int rotate(int64_t uid);
  bool rotate_one(const std::string& sid);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Session> by_sid_;
};

// The session id in a Cookie header, or the empty text.
std::string session_cookie(const std::string& cookie_header);

}  // namespace portal
