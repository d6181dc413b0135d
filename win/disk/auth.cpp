// Login, re-login, the reply checks and the protocol error handler.
#include <charconv>
#include "auth.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "account.h"
#include "config.h"
#include "credentials.h"
#include "encoding.h"
#include "jsmn.h"
#include "log_line.h"
#include "messages.h"
#include "notify.h"
#include "platform/clock.h"

using nlohmann::json;

namespace {

constexpr size_t kSessionBuffer = 100;
// Size of the token array on the stack; a login reply that needs more makes jsmn_parse return an
// error and yields no session.
constexpr int kLoginTokens = 100;
constexpr const char* kLoginPageMark = "VEDodezodIduvud.Login(";

// When the last re_login ended, in seconds. One value serves the whole process, across slots.
std::atomic<uint64_t> g_last_relogin_s{0};
std::mutex g_refusal_mutex;
login_refusal_hook g_refusal_hook;

void login_refused(login_refusal kind, const std::string& detail) {
  // The hook is copied under the lock and called without it, so it may take its time or call
  // set_login_refusal_hook without a deadlock.
  login_refusal_hook hook;
  {
    std::lock_guard<std::mutex> lk(g_refusal_mutex);
    hook = g_refusal_hook;
  }
  if (hook) hook(kind, detail);
}
std::mutex g_body_mutex;
std::string g_last_good_body;  // body of the last successful login, for the wrong-password line

std::string last_good_body() {
  std::lock_guard<std::mutex> lk(g_body_mutex);
  return g_last_good_body;
}

// The "%.*s" precision must be an int; this also caps the logged length, so clip(5000, 100) gives
// 100.
int clip(size_t n, size_t most) { return static_cast<int>(n < most ? n : most); }

// A secret shown in a line that has no "name=" form for the logger to find.
const char* masked(const std::string& secret) { return secret.empty() ? "" : "***"; }

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The desktop application's saved password of this account ("/.sa").
std::string saved_desktop_password(const Account& a) {
  std::string sealed = trim_line_end(read_account_file(a.server, a.login, "/.sa"));
  if (sealed.empty()) return std::string();
  return DecryptDomData(sealed, a.server, "sa");
}

// Keys whose string or plain values dump_value prints as "***". xjson_login dumps the whole reply
// when it meets an unknown key, so a new secret field must be added here.
bool is_secret_key(std::string_view key) {
  return key == "sessionId" || key == "zelvanSessionId" || key == "token_sid" || key == "password";
}

std::string token_text(const char* js, const jsmn_token& t) {
  // jsmn marks unset positions with -1, and end lies one past the last character.
  if (t.start < 0 || t.end < t.start) return std::string();
  return std::string(js + t.start, static_cast<size_t>(t.end - t.start));
}

// One value of the token tree; the number of tokens it spans.
int dump_value(const char* js, const jsmn_token* t, int count, int level, bool secret, std::string& out) {
  // count is the number of tokens left from t on, so a tree that claims more children than were
  // parsed can't lead past the array.
  if (count <= 0) return 0;
  std::string text = token_text(js, *t);
  switch (t->type) {
    case JSMN_STRING: out += "'" + std::string(secret ? "***" : text) + "'"; return 1;
    case JSMN_PRIMITIVE: out += secret ? "***" : text; return 1;
    case JSMN_OBJECT: {
      int used = 1;
      out += "\n";
      // An object's size counts its keys, while the tokens below it can be far more. {"a":[1,2]}
      // has size 1 but spans 5 tokens: the object, the key, the array and two numbers. used starts
      // at 1, grows to 2 after the key and to 5 after the array.
      for (int i = 0; i < t->size && used < count; ++i) {
        out += std::string(static_cast<size_t>(2 * level), ' ');
        std::string key = token_text(js, t[used]);
        used += dump_value(js, t + used, count - used, level + 1, false, out);
        out += ": ";
        // A key at the very end of the tokens has no value to print. Whether to mask is decided by
        // the key, so it is passed down with the value.
        if (used < count) used += dump_value(js, t + used, count - used, level + 1, is_secret_key(key), out);
        out += "\n";
      }
      return used;
    }
    case JSMN_ARRAY: {
      int used = 1;
      out += "\n";
      for (int i = 0; i < t->size && used < count; ++i) {
        out += std::string(static_cast<size_t>(2 * level), ' ') + "   - ";
        used += dump_value(js, t + used, count - used, level + 1, false, out);
        out += "\n";
      }
      return used;
    }
    default: return 1;
  }
}

}  // namespace

// --- small JSON helpers shared with the storage initialisation -------------

namespace {

template <class J>
bool parse_reply_as(std::string_view text, J& out, int& code, std::string& name, std::string* mended) {
  if (mended) mended->clear();
  try {
    out = J::parse(skip_bom(text));
    return true;
  } catch (const typename J::exception& e) {
    // Kept from the first attempt even when the mended text parses, so code and name may be set
    // although the function returns true. Callers must go by the return value; a non-empty *mended
    // tells that a repair was needed.
    code = e.id;
    name = e.what();
  }
  // A piece that is no UTF-8 spoils only the values that carry it.
  if (const std::optional<std::string> fixed = mend_json_utf8(skip_bom(text))) {
    try {
      out = J::parse(*fixed);
      if (mended) *mended = name;
      return true;
    } catch (const typename J::exception&) {
    }
  }
  // Callers find a null value after a failure, not a half-built tree.
  out = nullptr;
  return false;
}

}  // namespace

bool parse_json_reply(std::string_view text, json& out, int& code, std::string& name) {
  return parse_reply_as(text, out, code, name, nullptr);
}

bool parse_json_reply(std::string_view text, nlohmann::ordered_json& out, int& code, std::string& name,
                      std::string* mended) {
  return parse_reply_as(text, out, code, name, mended);
}

// Returns 0 for equal, as strcmp does, and -1 otherwise. Token text has no terminating NUL, so the
// lengths are compared first; that also keeps "code" from matching "codes".
int json_key_equals(const char* js, const jsmn_token& t, const char* name) {
  if (t.type != JSMN_STRING && t.type != JSMN_PRIMITIVE) return -1;
  size_t len = std::strlen(name);
  if (t.start < 0 || t.end < t.start || static_cast<size_t>(t.end - t.start) != len) return -1;
  return std::memcmp(js + t.start, name, len) == 0 ? 0 : -1;
}

void dump_json_tokens(const char* js, const jsmn_token* tokens, int count) {
  std::string out;
  dump_value(js, tokens, count, 0, false, out);
  log_plain("%s\n", out.c_str());
}

// --- login ------------------------------------------------------------------

void set_login_refusal_hook(login_refusal_hook hook) {
  std::lock_guard<std::mutex> lk(g_refusal_mutex);
  g_refusal_hook = std::move(hook);
}

// True for an HTTP status taken as a sign that the server is not a portal: 404 and 501 give true,
// while 401, 429, 500 and 503 give false and leave the question open.
bool login_status_not_portal(int status) {
  if (status == 501 || status == 505) return true;
  return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408 && status != 410 &&
         status != 429;
}

// Accepts the portal's own login page or any JSON object, even one that reports an error; other
// text, such as a plain HTML page, is refused.
bool login_reply_from_portal(const std::string& reply) {
  if (contains(reply, kLoginPageMark)) return true;
  json j;
  int code = 0;
  std::string name;
  return parse_json_reply(reply, j, code, name) && j.is_object();
}

// Returns the length of the session id, or 0 on failure with session left empty. A stored "sid" is
// returned without asking the portal, so a caller that knows it has expired must go through
// re_login.
int login(uint32_t slot, Account& a, std::string& session) {
  session.clear();
  std::string sid = get_account_setting(a.server, a.login, "sid");
  if (!sid.empty()) {
    session = sid;
    return static_cast<int>(session.size());
  }

  std::string password = a.password();
  // These two passwords stand for a saved one. The sources are tried in order, first the account's
  // "/.sa", then the server settings, and the first non-empty text wins. It replaces the password
  // in the account, so the next login starts from it.
  if (password == "@1" || password == "@2") {
    std::string value = saved_desktop_password(a);
    if (value.empty()) value = get_domain_setting(a.server, "sa");
    if (value.empty()) value = get_domain_setting(a.server, "app2");
    if (value.empty()) value = get_domain_setting(a.server, "sa2");
    a.set_password(value);
    password = value;
  }
  if (password.empty()) {
    LOG_ERROR("Empty password, reloading");
    std::string saved = saved_desktop_password(a);
    if (!saved.empty()) {
      a.set_password(saved);
      password = saved;
    } else {
      LOG_ERROR("Password unknown");
    }
  }

  std::string url = "http" + get_https_suffix(a.server, a.login, "s") + "://" + a.server + "/desktop_app/login/";
  // Both values are encoded because a "&" in a password would end the field and a "+" would be
  // read as a space.
  std::string body = "action=login&login=" + url_encode(a.login) + "&password=" + url_encode(password);
  // Whether a 200 came from the portal is known only from its body.
  bool portal_reply = true;
  // Wraps xjson_login to note what kind of page came, since http_get's result alone doesn't tell.
  // The flag is captured by reference and stays true when the handler is not called.
  const auto reply_handler = [&portal_reply](http_request* r, std::string* buf, size_t size, void* user_data) {
    portal_reply = login_reply_from_portal(r->reply);
    return xjson_login(r, buf, size, user_data);
  };
  int res = http_get(slot, url.c_str(), &a, body.c_str(), body.size(), nullptr, reply_handler,
                     http_default_error_handler, nullptr, nullptr, 0, 0, &session, kSessionBuffer, &a);

  if (res == 0) {
    size_t len = session.size();
    // A 200 with no usable session id also ends up here, so the length decides between success and
    // failure.
    if (len >= LOGIN_SID_MIN && len <= LOGIN_SID_MAX) {
      LOG_TRACE("Logged in, %i", static_cast<int>(len));
      log_plain("\n");
      set_account_setting(a.server, a.login, "llt", std::to_string(static_cast<int32_t>(now_sec())));
      // Lets later calls of login return at once. The token stored next was put into the account
      // by xjson_login during this request.
      set_account_setting(a.server, a.login, "sid", session);
      set_account_setting(a.server, a.login, "ts", a.session_token());
      std::lock_guard<std::mutex> lk(g_body_mutex);
      g_last_good_body = body;
      return static_cast<int>(len);
    }
    LOG_ERROR("Login failed, %i, [%s]", static_cast<int>(len), masked(session));
    log_plain("\n");
    // An id of the wrong length must not reach the caller, which would see a non-empty session
    // beside a result of 0.
    session.clear();
    if (!portal_reply) login_refused(LOGIN_NOT_PORTAL, "its login answered with a page that is no login reply");
    // Slows down a caller that retries in a loop.
    zv::wait_ms(LOGIN_FAILED_WAIT_MS);
    return 0;
  }
  session.clear();
  switch (res) {
    case 410:
      NotifyDisk(a.server, translate("Портал отключен"));
      return 0;
    case 401: {
      NotifyDisk(a.server, translate("Неправильный пароль"));
      LOG_ERROR("Wrong password or OTP required: [%s], previous success: [%s]", body.c_str(),
                last_good_body().c_str());
      LOG_ERROR("Compare with backup");
      std::string saved = saved_desktop_password(a);
      // The desktop application may have saved a newer password since. It is adopted here but not
      // tried: this call still returns 0, without the refusal hook or the long wait, and the next
      // login sends it.
      if (!saved.empty() && saved != a.password()) {
        LOG_TRACE("Password restored from last Desktop login");
        a.set_password(saved);
        return 0;
      }
      if (saved.empty()) LOG_ERROR("Desktop password unknown");
      else LOG_TRACE("Desktop password match");
      LOG_ERROR("Wrong password! Re-login in the Desktop required.");
      Notify(a.server, "disk_logout", "");
      login_refused(LOGIN_WRONG_PASSWORD, "HTTP 401");
      zv::wait_ms(WRONG_PASSWORD_WAIT_MS);
      return 0;
    }
    // A redirect is no refusal: it ends without a notification or the hook.
    case 301:
    case 302: return 0;
    case 403:
    case 404:
      NotifyDisk(a.server, translate("Ошибка"));
      LOG_ERROR("ERROR %i, unable to login.", res);
      break;
    default:
      if (res >= 201) {
        LOG_ERROR("Failed login res=%i", res);
        NotifyDisk(a.server, translate("Ошибка"));
      } else {
        LOG_ERROR("Unknown login error %i", res);
      }
      break;
  }
  // Reached by the cases that break. 404 is reported to the hook as not a portal; 403 is not.
  if (login_status_not_portal(res)) login_refused(LOGIN_NOT_PORTAL, "its login answered HTTP " + std::to_string(res));
  return 0;
}

int re_login(uint32_t slot, Account& a, std::string& session) {
  // Must come before login, which would otherwise hand back the stored session id that has just
  // been rejected.
  set_account_setting(a.server, a.login, "sid", "");
  LOG_TRACE("Relogin %s @ %s [%i]", a.login.c_str(), a.server.c_str(), static_cast<int>(slot));
  // Holds back attempts that follow closely: with the last one ended at second 100, a call at 100
  // or 101 waits and one at 102 does not.
  if (now_sec() <= g_last_relogin_s.load() + 1) zv::wait_ms(RELOGIN_DAMP_WAIT_MS);
  int res = login(slot, a, session);
  // Taken after login, so the time spent waiting inside it doesn't count towards the pause.
  g_last_relogin_s.store(now_sec());
  return res;
}

// Returns 0 on each path; success shows only in buf, which login checks by length. It also stores
// the session id, token and user id in the account.
int32_t xjson_login(http_request* r, std::string* buf, size_t, void* user_data) {
  // Only a sessionId of the reply may become the session: never the reply itself.
  if (buf) buf->clear();
  if (r->reply.empty()) return 0;
  // An account passed as user_data takes precedence over the request's own.
  Account* a = user_data ? static_cast<Account*>(user_data) : r->account;
  const std::string& reply = r->reply;
  const char* js = reply.c_str();
  if (std::getenv("FENDO_DEBUG"))
    LOG_TRACE("LOGIN:%i,[%.*s]", r->http_status, clip(reply.size(), 200), js);

  jsmn_parser p;
  jsmn_init(&p);
  jsmn_token tokens[kLoginTokens];
  // Negative for malformed or cut-off JSON as well as for too many tokens.
  int n = jsmn_parse(&p, js, reply.size(), tokens, kLoginTokens);
  if (n < 0) {
    LOG_ERROR("Jsmn ERR=%d, [%.*s]", n, clip(reply.size(), 100), js);
    return 0;
  }
  if (n < 1 || tokens[0].type != JSMN_OBJECT) {
    LOG_ERROR("Object expected, [%.*s]", clip(reply.size(), 100), js);
    return 0;
  }
  // The object itself counts as a token: {"success":true,"sessionId":"x"} makes 5 and is refused,
  // so a third member is needed.
  if (n < 6) {
    LOG_ERROR("Reply is too short, [%.*s]", clip(reply.size(), 100), js);
    return 0;
  }

  int unknown = 0;
  // Walks the tokens as a flat list. A known key skips its value too (i += 2), while an unknown
  // one moves on by a single token, so the walk enters nested objects: in
  // {"data":{"sessionId":"ab"}} the inner id is found. Because of this, unknown counts tokens that
  // matched nothing, not just keys.
  for (int i = 1; i < n;) {
    const jsmn_token& key = tokens[i];
    bool has_value = i + 1 < n;
    std::string value = has_value ? token_text(js, tokens[i + 1]) : std::string();
    int len = static_cast<int>(value.size());
    if (json_key_equals(js, key, "success") == 0) {
    } else if (json_key_equals(js, key, "sessionId") == 0) {
      // The caller's session comes from buf, while other tasks read the copy in the account.
      if (buf) *buf = value;
      if (a) a->set_session_id(value);
    } else if (json_key_equals(js, key, "zelvanSessionId") == 0) {
      if (a) a->set_session_token(value);
    } else if (json_key_equals(js, key, "captchaCode") == 0) {
      LOG_TRACE("- captchaCode: %.*s", len, value.c_str());
    } else if (json_key_equals(js, key, "desktopRevision") == 0) {
      LOG_TRACE("- desktopRevision: %.*s", len, value.c_str());
    } else if (json_key_equals(js, key, "userId") == 0) {
      LOG_TRACE("- userId: %.*s", len, value.c_str());
      long uid = std::atol(value.c_str());
      // atol gives 0 for text that is no number, so such a value, like 0 or a negative one, leaves
      // the known user id alone.
      if (uid > 0 && a) a->user_id.store(static_cast<int32_t>(uid));
    } else if (json_key_equals(js, key, "code") == 0) {
      LOG_TRACE("- code: %.*s", len, value.c_str());
    } else if (json_key_equals(js, key, "reason") == 0) {
      LOG_TRACE("- reason: %.*s", len, value.c_str());
    } else {
      ++unknown;
      ++i;
      continue;
    }
    i += 2;
  }
  if (unknown) {
    LOG_TRACE("WARNING: unknown keys in login reply!");
    dump_json_tokens(js, tokens, n);
  }
  return 0;
}

bool take_auth_retry(http_request* r) {
  // The count belongs to the request and is raised even when the answer is no. With a limit of 2
  // the first two calls return true and the third false, which ends a loop of renewals that don't
  // help.
  if (r->auth_retry_count++ >= AUTH_RETRY_LIMIT) {
    LOG_TRACE("No more auth retries");
    return false;
  }
  return true;
}

void patch_with_session_token(http_request* r) {
  std::string token = r->account->session_token();
  // Without a token the request stays as it was, rather than getting an empty token_sid.
  if (!token.empty()) patch_token_sid(r, token);
}

void patch_token_sid(http_request* r, const std::string& token) {
  std::string value = url_encode(token);
  // The token may travel in the body or in the URL, so both are rewritten; it is encoded once for
  // the two.
  r->post_body = replace_param_value(r->post_body, "token_sid", value);
  r->url = replace_param_value(r->url, "token_sid", value);
}

// --- reply checks -------------------------------------------------------

namespace {

// The login page instead of a reply: the session is repaired (answer as
// auth_required1), or nullopt for any other text.
std::optional<int> login_page_check(http_request* r) {
  const std::string& reply = r->reply;
  // A reply of 10000 bytes or more is not taken for the login page, even if it contains the mark.
  if (reply.size() >= 10000 || !contains(reply, kLoginPageMark)) return std::nullopt;
  LOG_ERROR("Wrong format of auth request! (ar) [%.*s]", clip(reply.size(), 2000), reply.c_str());
  // With the retries used up the page is passed on as AUTH_OK; a caller such as xjson_obj then
  // fails to parse it and ends there.
  if (!take_auth_retry(r)) return AUTH_OK;
  std::string session;
  if (re_login(r->slot, *r->account, session) < 1) return AUTH_RELOGIN_FAILED;
  // The request still carries the old token and has to be rewritten before AUTH_RENEWED is
  // returned.
  patch_with_session_token(r);
  return AUTH_RENEWED;
}

// The checks of a parsed reply (parsed null: the text was no JSON).
template <class J>
int session_check(http_request* r, const J* parsed, int code, const std::string& name) {
  const std::string& reply = r->reply;
  if (parsed == nullptr) {
    LOG_ERROR("JSON error %i (%s) [%.*s]", code, name.c_str(), clip(reply.size(), 1000), reply.c_str());
    // Paces callers that ask again after a broken reply.
    zv::wait_ms(BAD_REPLY_WAIT_MS);
    return AUTH_BAD_REPLY;
  }
  const J& j = *parsed;
  if (!j.is_object()) {
    LOG_ERROR("JSON is not object! [%.*s]", clip(reply.size(), 100), reply.c_str());
    zv::wait_ms(BAD_REPLY_WAIT_MS);
    return AUTH_BAD_REPLY;
  }
  auto status = j.find("status");
  auto message = j.find("message");
  // Both the status and the exact message are needed: a "denied" with another message is an
  // ordinary answer and passes as AUTH_OK.
  bool expired = status != j.end() && status->is_string() && (*status == "denied" || *status == "unknown") &&
                 message != j.end() && message->is_string() && *message == "Need to authorize";
  if (!expired) return AUTH_OK;
  if (!take_auth_retry(r)) return AUTH_OK;
  Account& a = *r->account;
  // Checked after the retry is counted but before re_login, which would clear the stored session
  // id.
  if (a.server.empty() || a.login.empty() || a.password().empty()) {
    LOG_ERROR("ERROR: Session expired, but re-login credentials not set.");
    return AUTH_NO_CREDENTIALS;
  }
  LOG_TRACE("Need to authorize");
  std::string session;
  if (re_login(r->slot, a, session) < 1) return AUTH_RELOGIN_FAILED;
  patch_with_session_token(r);
  return AUTH_RENEWED;
}

}  // namespace

// Decides whether a reply means an expired session and, if so, logs in again and patches the
// request. AUTH_RENEWED means that the request is ready to be sent again; AUTH_OK also covers an
// empty reply and the case of no retries left.
int auth_required1(http_request* r) {
  if (r->reply.empty()) return AUTH_OK;
  if (const std::optional<int> page = login_page_check(r)) return *page;
  json j;
  int code = 0;
  std::string name;
  const bool parsed = parse_json_reply(r->reply, j, code, name);
  return session_check(r, parsed ? &j : nullptr, code, name);
}

// Does the work of auth_required1 but hands over the parsed tree, which saves a second parse. Look
// at the result before using out: after AUTH_RENEWED it still holds the "Need to authorize" reply,
// and for an empty reply or the login page it is null.
int auth_required_parsed(http_request* r, nlohmann::ordered_json& out, std::string* mended) {
  out = nullptr;
  if (mended) mended->clear();
  if (r->reply.empty()) return AUTH_OK;
  if (const std::optional<int> page = login_page_check(r)) return *page;
  int code = 0;
  std::string name;
  const bool parsed = parse_json_reply(r->reply, out, code, name, mended);
  return session_check(r, parsed ? &out : nullptr, code, name);
}

int auth_required(http_request* r) { return auth_required1(r); }

// Lets a member be sent as 42 or "42" with the same result. A missing member, null, a boolean, a
// fraction, an array or an object gives an empty text.
std::string reply_member_text(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned() || it->is_number_integer()) return it->dump();
  return {};
}

uint64_t reply_member_u64(const json& obj, const char* key) {
  const std::string text = reply_member_text(obj, key);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number that fits: "12a", "-5", an empty text and an overflow all give
  // 0, so 0 can't be told from a missing member.
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// Leaves the reply in obj if it is a JSON object. The return value is 0 for failures too, so
// callers must test obj for null.
int32_t xjson_obj(http_request* r, std::string* buf, size_t, void*, json& obj) {
  obj = nullptr;
  int check = auth_required1(r);
  // The reply is the expired one and is dropped; the request already carries the new token.
  if (check == AUTH_RENEWED) {
    LOG_TRACE("SESSION EXPIRED, retry after re-login");
    return HTTP_REPLY_RENEWED;
  }
  if (check != AUTH_OK) {
    if (buf) buf->clear();
    return 0;
  }
  if (r->reply.empty()) return 0;
  json j;
  int code = 0;
  std::string name;
  // auth_required1 keeps its parsed tree to itself, so the text is parsed again. This can still
  // fail after AUTH_OK, when the reply is the login page and no retry was left.
  if (!parse_json_reply(r->reply, j, code, name)) {
    LOG_TRACE("JSON error %i (%s)", code, name.c_str());
    log_plain("\n");
    // 101 is nlohmann's id for a syntax error, where the text itself helps to find the cause.
    if (code == 101) LOG_TRACE("DATA=[%s]", r->reply.c_str());
    return 0;
  }
  if (!j.is_object()) {
    LOG_TRACE("Is not object, [%s]", r->reply.c_str());
    return 0;
  }
  obj = std::move(j);
  return 0;
}

namespace {

// The error body went into the download file: take it back into memory and
// cut the file back to what it held before this request.
void take_back_error_body(http_request* r, dl_target* t) {
  FILE* f = t->temp_file;
  // Written data must be flushed before the same stream is read. This function only reads; the
  // shortening is done by cut_download_file, which must therefore run after it.
  fflush(f);
  if (t->offset > 0) LOG_TRACE("Range: %llu", static_cast<unsigned long long>(t->offset));
  // offset is the file length before this request, so reading from there gets the error text and
  // not the part downloaded earlier.
  if (fseeko(f, static_cast<off_t>(t->offset), SEEK_SET) != 0) return;
  std::string body;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) body.append(chunk, n);
  // Reading to the end set the end-of-file flag, which would otherwise stay on the stream for its
  // next user.
  clearerr(f);
  if (body.empty()) return;
  r->reply = body;
  LOG_TRACE("Got error response body from %s [%.*s] len=%llu", t->temp_path.c_str(), clip(body.size(), 1000),
            body.c_str(), static_cast<unsigned long long>(body.size()));
}

// Cuts the download file back to the bytes it held before this request, so
// that the next attempt's range lands where it belongs.
void cut_download_file(dl_target* t) {
  // ftruncate works on the descriptor and knows nothing of stdio's buffer: bytes still held there
  // would be written after the cut. With an offset of 1000 and 300 bytes of error text, the file
  // goes from 1300 back to 1000.
  fflush(t->temp_file);
  if (ftruncate(fileno(t->temp_file), static_cast<off_t>(t->offset)) != 0)
    LOG_ERROR("Can't cut %s (%i)", t->temp_path.c_str(), errno);
  // Cutting doesn't move the position; a write at the old place would leave a gap of zeros.
  fseeko(t->temp_file, static_cast<off_t>(t->offset), SEEK_SET);
}

dl_target* body_file_target(http_request* r, void* user_data) {
  // user_data is taken for a dl_target only when the request downloads to a file, so a caller that
  // sets download_fp must pass one, or null. A reply already in memory means that the file
  // received no error text.
  if (!r->reply.empty() || !r->download_fp || !user_data) return nullptr;
  auto* t = static_cast<dl_target*>(user_data);
  return t->temp_file && !t->temp_path.empty() ? t : nullptr;
}

}  // namespace

// Decides whether a failed request is worth sending again: true means that it has been prepared
// for another attempt. A 403 may bring a new token, a redirect may mean an expired session, and
// the rest goes to http_default_error_handler.
bool zv_protocol_error_handler(http_request* r, std::string* buf, size_t size, void* user_data) {
  if (r->curl_result != 0) return http_default_error_handler(r, buf, size, user_data);

  if (r->http_status == 403) {
    LOG_TRACE("TOKEN_SID ERROR? %p, %p, %i, %s", user_data, r->reply.empty() ? nullptr : r->reply.data(),
              r->reply.empty() ? 0 : 1, r->reply.empty() ? "-" : r->reply.c_str());
    if (dl_target* t = body_file_target(r, user_data)) {
      take_back_error_body(r, t);
      // Cut only after the text was recovered; with an empty body the file is left alone.
      if (!r->reply.empty()) cut_download_file(t);
    }
    if (contains(r->reply, "error_token_sid")) {
      json j;
      int code = 0;
      std::string name;
      if (!parse_json_reply(r->reply, j, code, name) || !j.is_object()) {
        LOG_ERROR("TS403: JSON parse error");
        return false;
      }
      auto it = j.find("token_sid");
      if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        LOG_ERROR("TS403: Unknown JSON");
        return false;
      }
      // Counted once a usable token is at hand, so an unreadable 403 doesn't use up a retry.
      if (!take_auth_retry(r)) return false;
      std::string token = it->get<std::string>();
      LOG_TRACE("NEW TOKEN SID = %s", masked(token));
      set_account_setting(r->account->server, r->account->login, "ts", token);
      patch_token_sid(r, token);
      zv::wait_ms(TOKEN_RENEW_WAIT_MS);
      // Nothing of the refused answer may stay in the caller's buffer when the request is sent
      // again.
      if (buf) buf->clear();
      return true;
    }
    if (!r->reply.empty()) LOG_ERROR("403 without new token_sid");
    else LOG_ERROR("403 w/o body");
    return http_default_error_handler(r, buf, size, user_data);
  }

  if (!r->redirect_url.empty()) {
    LOG_TRACE("Redirect: %s", r->redirect_url.c_str());
    // The body of the redirect page may have gone into the download file, where the next attempt
    // would append to it.
    if (dl_target* t = body_file_target(r, user_data)) cut_download_file(t);
    if (contains(r->redirect_url, "/auth/") || contains(r->redirect_url, "/oauth/")) {
      LOG_ERROR("Need to authorize? (protocol error)");
      // The original address is to be asked again after the login, not the login page it pointed
      // to.
      r->redirect_url.clear();
      if (!take_auth_retry(r)) return false;
      std::string session;
      if (re_login(r->slot, *r->account, session) > 0) {
        patch_with_session_token(r);
        return true;
      }
      return false;
    }
    // A redirect is followed only within the same origin, as the request carries the session's
    // token. redirect_url stays set in that case and is cleared when the redirect is refused.
    if (url_same_origin(r->redirect_url, r->url, r->account->server)) {
      LOG_TRACE("Following redirect %s", r->redirect_url.c_str());
      return true;
    }
    LOG_ERROR("Will not follow redirect: %s -> %s", r->account->server.c_str(), r->redirect_url.c_str());
    r->redirect_url.clear();
    return false;
  }
  return http_default_error_handler(r, buf, size, user_data);
}
