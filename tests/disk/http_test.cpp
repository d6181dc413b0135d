// Pure parts of the HTTP client: token rewriting, origin checks, the retry
// table, the retry rule's bound, trace masking, and the requests that end
// before anything is sent.
#include "http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "account.h"
#include "config.h"
#include "platform/clock.h"
#include "support/temp_home.h"

namespace {

TEST(HttpParams, TokenIsReplacedAsAWholeParameterWhereverItStands) {
  struct Case {
    const char* text;
    const char* value;
    const char* want;
  } cases[] = {
      // a new token longer and shorter than the old one
      {"/s.php?action=Snapshot&token_sid=abc&x=1", "0123456789abcdef0123456789abcdef",
       "/s.php?action=Snapshot&token_sid=0123456789abcdef0123456789abcdef&x=1"},
      {"/s.php?action=Snapshot&token_sid=0123456789abcdef0123456789abcdef&x=1", "ab",
       "/s.php?action=Snapshot&token_sid=ab&x=1"},
      // last parameter, first parameter, start of a form body, empty old value
      {"/s.php?a=1&token_sid=old", "new", "/s.php?a=1&token_sid=new"},
      {"/s.php?token_sid=old&a=1", "new", "/s.php?token_sid=new&a=1"},
      {"token_sid=old&id=5", "new", "token_sid=new&id=5"},
      {"a=1&token_sid=&b=2", "new", "a=1&token_sid=new&b=2"},
      {"a=1&token_sid=", "new", "a=1&token_sid=new"},
      // every occurrence; a fragment ends the value
      {"token_sid=1&token_sid=2", "x", "token_sid=x&token_sid=x"},
      {"/p?token_sid=old#frag", "new", "/p?token_sid=new#frag"},
      // names that only end or start like it are left alone
      {"/p?xtoken_sid=keep&token_sidx=keep", "new", "/p?xtoken_sid=keep&token_sidx=keep"},
      {"/p?token_sid", "new", "/p?token_sid"},
      {"", "new", ""},
      {"action=Initialize", "new", "action=Initialize"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(replace_param_value(c.text, "token_sid", c.value), c.want) << c.text;
}

TEST(HttpParams, RedirectTargetsAreComparedOnTheParsedUrl) {
  struct Case {
    const char* target;
    const char* current;
    const char* server;
    bool on_host;
    bool same_origin;
  } cases[] = {
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/a", "127.0.0.1:8080", true, true},
      {"HTTP://127.0.0.1:8080/x", "http://127.0.0.1:8080/a", "127.0.0.1:8080", true, true},
      {"https://Portal.Example/x", "https://portal.example/a", "portal.example", true, true},
      {"https://portal.example:443/x", "https://portal.example/a", "portal.example", true, true},
      // scheme change: same host, but not the same origin
      {"http://portal.example/x", "https://portal.example/a", "portal.example", true, false},
      // another port, host or a user-info disguise
      {"https://portal.example:8443/x", "https://portal.example/a", "portal.example", false, false},
      {"http://127.0.0.1:80801/x", "http://127.0.0.1:8080/a", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1:8080:x@127.0.0.1:9090/x", "http://127.0.0.1:8080/a", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1:8080@evil.example/x", "http://127.0.0.1:8080/a", "127.0.0.1:8080", false, false},
      {"https://portal.example.evil.example/x", "https://portal.example/a", "portal.example", false, false},
      {"ftp://portal.example/x", "https://portal.example/a", "portal.example", false, false},
      {"not a url", "https://portal.example/a", "portal.example", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_on_host(c.target, c.server), c.on_host) << c.target;
    EXPECT_EQ(url_same_origin(c.target, c.current, c.server), c.same_origin) << c.target;
  }
}

TEST(HttpRetry, TransportAndStatusRulesAsATable) {
  struct Case {
    int curl;
    bool download, update;
    http_retry_class want;
  } transport[] = {
      {CURLE_COULDNT_RESOLVE_HOST, false, false, HTTP_RETRY_TRANSPORT},
      {CURLE_COULDNT_CONNECT, true, false, HTTP_RETRY_TRANSPORT},
      {CURLE_WRITE_ERROR, false, false, HTTP_RETRY_TRANSPORT},
      {CURLE_GOT_NOTHING, false, false, HTTP_RETRY_TRANSPORT},
      {CURLE_OPERATION_TIMEDOUT, false, false, HTTP_RETRY_TRANSPORT},
      {CURLE_OPERATION_TIMEDOUT, true, false, HTTP_NO_RETRY},  // kept for a later pass
      {CURLE_SEND_ERROR, false, false, HTTP_NO_RETRY},
      {CURLE_SEND_ERROR, false, true, HTTP_RETRY_TRANSPORT},
      {CURLE_RECV_ERROR, false, false, HTTP_NO_RETRY},
      {CURLE_RECV_ERROR, false, true, HTTP_RETRY_TRANSPORT},
      {CURLE_SSL_CONNECT_ERROR, false, false, HTTP_NO_RETRY_TLS},
      {CURLE_PEER_FAILED_VERIFICATION, false, false, HTTP_NO_RETRY},
      {CURLE_ABORTED_BY_CALLBACK, false, false, HTTP_NO_RETRY},
      {CURLE_PARTIAL_FILE, false, false, HTTP_NO_RETRY},
  };
  for (const Case& c : transport)
    EXPECT_EQ(http_transport_retry_class(c.curl, c.download, c.update), c.want) << c.curl;

  struct StatusCase {
    int curl, status;
    bool download, shutting;
    http_retry_class want;
  } status[] = {
      {0, 502, false, false, HTTP_RETRY_STATUS},     {0, 503, false, false, HTTP_RETRY_STATUS},
      {0, 504, false, false, HTTP_RETRY_GATEWAY},    {0, 500, false, false, HTTP_NO_RETRY},
      {0, 401, false, false, HTTP_NO_RETRY},         {0, 403, false, false, HTTP_NO_RETRY},
      {0, 404, false, false, HTTP_NO_RETRY},         {0, 302, false, false, HTTP_NO_RETRY},
      {CURLE_OPERATION_TIMEDOUT, 0, true, false, HTTP_NO_RETRY_DOWNLOAD},
      {CURLE_OPERATION_TIMEDOUT, 0, true, true, HTTP_NO_RETRY},
      {CURLE_OPERATION_TIMEDOUT, 0, false, false, HTTP_NO_RETRY},
  };
  for (const StatusCase& c : status)
    EXPECT_EQ(http_status_retry_class(c.curl, c.status, c.download, c.shutting), c.want) << c.status;
}

struct HttpRule : ::testing::Test {
  void SetUp() override {
    set_shutting_down(0);
    zv::reset_stop_for_tests();
    zv::set_wait_scale(0.0001);
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    testing::internal::GetCapturedStdout();
    zv::set_wait_scale(1.0);
    set_shutting_down(0);
    zv::reset_stop_for_tests();
  }
};

TEST_F(HttpRule, RetryRuleGrantsNineteenRetriesAndNoneDuringShutdown) {
  int32_t counter = 0;
  int granted = 0;
  while (retry_delay(&counter)) ++granted;
  EXPECT_EQ(granted, HTTP_RETRY_LIMIT);
  EXPECT_FALSE(retry_delay(&counter));

  counter = 0;
  set_shutting_down(1);
  EXPECT_FALSE(retry_delay(&counter));
}

TEST_F(HttpRule, RequestsThatEndBeforeAnythingIsSent) {
  zvtest::TempHome home;
  auto account = account_new("portal.example", "ann", "pw");
  std::string buf = "old";
  EXPECT_EQ(http_get(0, nullptr, account.get(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, &buf,
                     100, nullptr),
            HTTP_RESULT_BAD_REQUEST);
  std::string url = std::string("https://") + HTTP_CENTRAL_ACCOUNT_HOST + "/x";
  EXPECT_EQ(http_get(0, url.c_str(), account.get(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                     &buf, 100, nullptr),
            HTTP_RESULT_CENTRAL_HOST);
  EXPECT_EQ(buf, "old");  // nothing touched, nothing sent
  EXPECT_EQ(http_get(10, "http://127.0.0.1:1/", account.get(), nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                     nullptr, 0, 0, &buf, 100, nullptr),
            HTTP_RESULT_NO_HANDLE);
}

TEST(HttpTrace, CookieValuesAndSecretsAreMasked) {
  struct Case {
    const char* line;
    const char* secret;
  } cases[] = {
      {"Added cookie ZVSESSID=\"0123456789abcdef\" for domain 127.0.0.1, path /, expire 0", "0123456789abcdef"},
      {"Replaced cookie ZVSESSID=\"feedfacefeedface\" for domain 127.0.0.1", "feedfacefeedface"},
      {"Set-Cookie: ZVSESSID=cafe1234cafe1234; Path=/; HttpOnly", "cafe1234cafe1234"},
      {"Cookie: ZVSESSID=beefbeefbeefbeef", "beefbeefbeefbeef"},
      {"POST /desktop_app/storage.php?action=Snapshot&token_sid=tok123tok123 HTTP/1.1", "tok123tok123"},
  };
  for (const Case& c : cases) {
    std::string out = mask_curl_trace(c.line);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
    EXPECT_NE(out.find("***"), std::string::npos) << out;
  }
  EXPECT_EQ(mask_curl_trace("Connected to 127.0.0.1 (127.0.0.1) port 80"),
            "Connected to 127.0.0.1 (127.0.0.1) port 80");
}

}  // namespace

namespace {

// The API level header: the first nine characters count; the setting is
// written whenever its text changes, also when the number stays.
TEST(HttpHeaders, ApiLevelTextIsCutToNineAndStoredWhenItChanges) {
  zvtest::TempHome home;
  auto a = account_new("p.example", "bob", "pw");
  http_request r;
  r.account = a.get();
  auto feed = [&r](const std::string& value) {
    std::string line = "X-Zelvan-Disk-API: " + value + "\r\n";
    EXPECT_EQ(http_header_func(line.data(), 1, line.size(), &r), line.size());
  };
  const struct {
    const char* value;
    const char* stored;
    int32_t level;
  } cases[] = {
      {"750", "750", 750},
      {"0750", "0750", 750},                      // same number, other text
      {"1234567890123", "123456789", 123456789},  // cut, not dropped
      {"920", "920", 920},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    feed(c.value);
    EXPECT_EQ(get_account_setting("p.example", "bob", "API"), c.stored);
    EXPECT_EQ(a->api_level.load(), c.level);
  }
}

// The pull's and the down-sync's handles write the cookie jar after every
// request while another thread starts handles from it (as a task's first
// request does): every start finds the session, and the jar stays private.
TEST(HttpCookies, AHandleStartedWhileOthersWriteTheJarFindsTheSession) {
  zvtest::TempHome home;
  auto a = account_new("p.example", "bob", "pw");
  a->cookie_file = home.path("cookies");
  const std::string session = "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tZVSESSID\t0123456789abcdef";
  // Every reply of the handles set a cookie.
  http_request flush;
  flush.account = a.get();
  flush.cookies_changed = 1;
  std::atomic<bool> done{false};
  auto writer = [&](const std::string& name) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_COOKIELIST, session.c_str());
    // A cookie that changes with every request: every flush writes.
    for (int i = 0; !done; ++i) {
      const std::string other = "127.0.0.1\tFALSE\t/\tFALSE\t0\t" + name + "\t" + std::to_string(i);
      curl_easy_setopt(h, CURLOPT_COOKIELIST, other.c_str());
      http_flush_cookies(h, &flush);
    }
    curl_easy_cleanup(h);
  };
  CURL* first = curl_easy_init();
  curl_easy_setopt(first, CURLOPT_COOKIELIST, session.c_str());
  http_flush_cookies(first, &flush);
  curl_easy_cleanup(first);
  std::thread pull(writer, "p"), down(writer, "d");

  int starts = 0, without = 0;
  for (const uint64_t end = zv::mono_ms() + 500; zv::mono_ms() < end || starts < 200; ++starts) {
    CURL* h = static_cast<CURL*>(curl_cached_init(HTTP_SLOT_PULL, a.get()));
    ASSERT_NE(h, nullptr);
    curl_slist* cookies = nullptr;
    ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_COOKIELIST, &cookies), CURLE_OK);
    bool found = false;
    for (const curl_slist* c = cookies; c; c = c->next) found = found || session == c->data;
    curl_slist_free_all(cookies);
    if (!found) ++without;
    curl_cached_cleanup(HTTP_SLOT_PULL);
  }
  done = true;
  pull.join();
  down.join();
  EXPECT_EQ(without, 0) << "of " << starts << " starts";
  EXPECT_NE(zvtest::read_file_text(a->cookie_file).find(session), std::string::npos);
  struct stat sb {};
  ASSERT_EQ(stat(a->cookie_file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

}  // namespace
