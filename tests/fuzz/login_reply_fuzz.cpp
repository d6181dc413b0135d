// The login reply walk (tokenizer, key matching, the unknown-keys dump),
// the top-level value reader and the token_sid rewrite over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "account.h"
#include "auth.h"
#include "fuzz_quiet.h"
#include "http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto account = account_new("portal.example", "ann", "pw");
  http_request request;
  request.account = account.get();
  request.http_status = 200;
  request.reply = text;
  std::string session = "left over";
  if (xjson_login(&request, &session, 100, account.get()) != 0) abort();
  // The session is only ever the reply's sessionId, the same as the account's.
  if (session != account->session_id()) abort();
  if (!session.empty() && text.find(session) == std::string::npos) abort();

  if (auto value = get_user_info(text, "name")) {
    if (text.find(*value) == std::string::npos) abort();
  }

  std::string once = replace_param_value(text, "token_sid", "T");
  if (replace_param_value(once, "token_sid", "T") != once) abort();
  return 0;
}
