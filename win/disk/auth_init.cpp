// Storage initialisation: the storage token, the storage identity settings
// and the account files the Initialize reply fills.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "encoding.h"
#include "jsmn.h"
#include "log_line.h"

using nlohmann::json;

namespace {

// Given to http_get as the reply size; xjson_init ignores that argument and assigns the whole
// token_sid, whatever its length.
constexpr size_t kTokenBuffer = 100;

// The precision of "%.*s" is an int, so the size is limited before the cast: a reply of 5000 bytes
// with a limit of 1000 logs 1000.
int clip(size_t n, size_t most) { return static_cast<int>(n < most ? n : most); }

// A text value of the reply; numbers are taken in their decimal form.
bool text_value(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // On false, out keeps its old text, so callers may use it only after a true result. An empty
  // string in the reply still counts as found.
  if (it == obj.end()) return false;
  if (it->is_string()) out = it->get<std::string>();
  else if (it->is_number_integer()) out = std::to_string(it->get<int64_t>());
  else return false;
  return true;
}

// A failed write is only logged; the remaining values of the reply are still stored.
void store_setting(const Account& a, const char* name, const std::string& value) {
  int err = set_account_setting(a.server, a.login, name, value);
  if (err) LOG_ERROR("Can't store setting %s (%i)", name, err);
}

void store_flag_file(const Account& a, const json& obj, const char* key, const char* suffix) {
  auto it = obj.find(key);
  // A missing key leaves the file as it was. A key that is present but not a boolean, such as 1 or
  // "true", writes "0".
  if (it == obj.end()) return;
  bool on = it->is_boolean() && it->get<bool>();
  write_account_str(a.server, a.login, suffix, on ? "1" : "0");
}

void store_chunk_size(const Account& a, const json& value) {
  int64_t size = 0;
  if (value.is_number_integer()) size = value.get<int64_t>();
  else if (value.is_number_float()) size = static_cast<int64_t>(value.get<double>());
  // A size sent as text is accepted too: "5242880" becomes 5242880. Text without leading digits
  // gives 0, which passes the range check and is written.
  if (size == 0 && value.is_string()) size = std::atoll(value.get_ref<const std::string&>().c_str());
  // Keeps the narrowing to int32_t below exact: 2147483648 is logged and the file stays untouched.
  if (size < 0 || size > INT32_MAX) {
    LOG_ERROR("defaultChunkSize out of range: %lld", static_cast<long long>(size));
    return;
  }
  write_account_int(a.server, a.login, "/.defaultChunkSize", static_cast<int32_t>(size));
}

// Each value is optional and handled on its own, so a partial reply updates just what it carries.
// "ts" is not written here: the token goes into buf, and get_token_sid stores it once http_get has
// returned 0.
void store_success(http_request* r, const json& obj, std::string* buf) {
  const Account& a = *r->account;
  std::string text;
  auto extra = obj.find("userStorageExtra");
  if (extra != obj.end() && extra->is_object()) {
    if (text_value(*extra, "iblockId", text)) store_setting(a, "bi", text);
    if (text_value(*extra, "sectionId", text)) store_setting(a, "si", text);
  }
  if (text_value(obj, "userStorageId", text)) store_setting(a, "st", text);
  if (text_value(obj, "userId", text)) {
    LOG_TRACE("USER_ID=%s", text.c_str());
    write_account_str(a.server, a.login, "/.uid", text);
    // get_token_sid takes its cached path only while this id is above 0; text that is no number
    // gives 0 and so leads to another Initialize.
    r->account->user_id.store(static_cast<int32_t>(std::atol(text.c_str())));
  }
  if (text_value(obj, "pathToUserLib", text)) write_account_str(a.server, a.login, "/.pathToUserLib", text);
  if (text_value(obj, "pathToDiscuss", text)) write_account_str(a.server, a.login, "/.pathToDiscuss", text);
  store_flag_file(a, obj, "isZvr", "/.zvr");
  store_flag_file(a, obj, "isExtranetUser", "/.extranet");
  auto chunk = obj.find("defaultChunkSize");
  if (chunk != obj.end()) store_chunk_size(a, *chunk);
  auto token = obj.find("token_sid");
  if (token != obj.end() && token->is_string() && buf) *buf = token->get<std::string>();
}

}  // namespace

std::string initialize_url(const Account& a) {
  return "http" + get_https_suffix(a.server, a.login, "s") + "://" + a.server +
         "/desktop_app/storage.php?action=Initialize&login=" + url_encode(a.login);
}

int get_token_sid(uint32_t slot, Account& a, std::string& session, std::string& token) {
  // On a failed login token is left unchanged; the result 0 is what tells the caller there is
  // none.
  if (session.empty() && login(slot, a, session) < 1) return 0;
  std::string ts = get_account_setting(a.server, a.login, "ts");
  // The stored token is used only with the whole identity that Initialize delivers; if one part is
  // missing, the request is sent again to fill it in.
  if (!ts.empty() && a.user_id.load() > 0 && !get_account_setting(a.server, a.login, "st").empty() &&
      !get_account_setting(a.server, a.login, "bi").empty() && !get_account_setting(a.server, a.login, "si").empty()) {
    token = ts;
    return static_cast<int>(token.size());
  }
  // The length returned at the end must reflect this request, not text the caller passed in.
  token.clear();
  std::string url = initialize_url(a);
  static const char kBody[] = "action=Initialize";
  // token is the reply buffer here, so xjson_init fills it directly. The body length leaves out
  // the terminating zero: 17 bytes.
  int res = http_get(slot, url.c_str(), &a, kBody, sizeof kBody - 1, nullptr, xjson_init, http_default_error_handler,
                     nullptr, nullptr, 0, 0, &token, kTokenBuffer, nullptr);
  // An empty token may be stored as well; it reads back as no token, so the next call asks again.
  if (res == 0) store_setting(a, "ts", token);
  return static_cast<int>(token.size());
}

// The result steers the request: 0 ends it, 1 or HTTP_REPLY_RENEWED has it sent again.
int32_t xjson_init(http_request* r, std::string* buf, size_t, void*) {
  // Only the reply's token_sid may become the token: never the reply itself.
  if (buf) buf->clear();
  const std::string& reply = r->reply;
  if (reply.empty()) return 0;
  LOG_TRACE("INIT:%i,[%.*s]", r->http_status, clip(reply.size(), 1000), reply.c_str());
  json j;
  int code = 0;
  std::string name;
  if (!parse_json_reply(reply, j, code, name)) {
    LOG_ERROR("JSON error %i (%s) [%.*s]", code, name.c_str(), clip(reply.size(), 100), reply.c_str());
    return 0;
  }
  if (!j.is_object()) {
    LOG_ERROR("JSON is not object! [%.*s]", clip(reply.size(), 100), reply.c_str());
    return 0;
  }
  auto status = j.find("status");
  if (status == j.end()) return 0;
  // A status that is not a string, such as 1 or null, counts as success; a missing one stores
  // nothing.
  if (!status->is_string() || *status == "success") {
    store_success(r, j, buf);
    return 0;
  }
  if (*status == "denied") {
    // Counted before the login, so a server that keeps answering "denied" cannot cause endless
    // logins.
    if (!take_auth_retry(r)) return 0;
    std::string session;
    if (re_login(r->slot, *r->account, session) > 0) {
      patch_with_session_token(r);
      return HTTP_REPLY_RENEWED;
    }
    return 0;
  }
  if (*status == "error") return 1;  // sent again after the retry rule's delay
  return 0;
}

std::optional<std::string> get_user_info(std::string_view text, const char* key) {
  jsmn_parser p;
  jsmn_init(&p);
  // Without a token array jsmn only counts the tokens, which sizes the vector for the second pass.
  int n = jsmn_parse(&p, text.data(), text.size(), nullptr, 0);
  if (n < 0) {
    LOG_ERROR("Jsmn ERR1=%d (%.*s)", n, static_cast<int>(text.size()), text.data());
    return std::nullopt;
  }
  // The extra element keeps the array non-empty even when the count is 0.
  std::vector<jsmn_token> tokens(static_cast<size_t>(n) + 1);
  jsmn_init(&p);
  n = jsmn_parse(&p, text.data(), text.size(), tokens.data(), static_cast<unsigned>(tokens.size()));
  if (n < 0) {
    LOG_ERROR("Jsmn ERR2=%d (%.*s)", n, static_cast<int>(text.size()), text.data());
    return std::nullopt;
  }
  if (n < 1 || tokens[0].type != JSMN_OBJECT) {
    LOG_ERROR("Object expected");
    return std::nullopt;
  }
  // Token 0 is the object itself, so keys start at 1: {"id":7} gives three tokens, with the key at
  // 1 and its value at 2.
  for (int i = 1; i + 1 < n; i += 2) {
    if (json_key_equals(text.data(), tokens[i], key) != 0) continue;
    const jsmn_token& v = tokens[i + 1];
    if (v.start < 0 || v.end < v.start) return std::nullopt;
    // The slice is raw JSON text: a string comes without its quotes, but its escapes stay
    // undecoded.
    std::string value(text.substr(static_cast<size_t>(v.start), static_cast<size_t>(v.end - v.start)));
    LOG_TRACE("- found: %s", value.c_str());
    return value;
  }
  return std::nullopt;
}
