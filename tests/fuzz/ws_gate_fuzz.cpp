// The web server's gate and messages over arbitrary header texts: a Host or
// Origin is taken only in the loopback forms, and the WebSocket messages
// stay JSON whatever the User-Agent holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "account.h"
#include "fuzz_quiet.h"
#include "ws_internal.h"

namespace {

bool starts_ci(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string header = text.substr(0, text.find('\0'));  // as CivetWeb hands headers over
  if (ws_host_is_local(header.c_str(), 40080)) {
    if (header != "127.0.0.1" && header != "127.0.0.1:40080" && !(starts_ci(header, "localhost") &&
        (header.size() == 9 || header.substr(9) == ":40080")))
      abort();
  }
  if (ws_origin_is_local(header)) {
    const size_t sep = header.find("://");
    const std::string rest = header.substr(sep + 3);
    if (!starts_ci(rest, "127.0.0.1") && !starts_ci(rest, "localhost") && rest.rfind("[::1]", 0) != 0) abort();
    if (rest.find('/') != std::string::npos || rest.find('@') != std::string::npos) abort();
  }
  // Whatever CivetWeb would upgrade (the word anywhere, any case) is seen
  // as an upgrade, so the Origin check and the table's bound apply to it.
  if (ws_upgrade_asked(header) != (strcasestr(header.c_str(), "websocket") != nullptr)) abort();
  static std::unique_ptr<Account> account = account_new("p.example", "bob", "pw");
  const std::string join = ws_join_message(*account, text);
  const nlohmann::json j = nlohmann::json::parse(join, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j["action"] != "ws_joined") abort();
  return 0;
}
