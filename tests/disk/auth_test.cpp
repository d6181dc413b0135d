// Reply handlers of the login and of Initialize on given replies, the
// top-level value reader, the token patch and the task starter.
#include "auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "account.h"
#include "config.h"
#include "jsmn.h"
#include "platform/clock.h"
#include "support/temp_home.h"

namespace {

constexpr const char* kServer = "portal.example";

// The handlers are called directly on a request filled in by hand, so no portal is involved. The
// temporary home is declared before the account: it exists when the account is made and is
// destroyed after it.
struct AuthReplies : ::testing::Test {
  zvtest::TempHome home;
  std::unique_ptr<Account> account = account_new(kServer, "ann", "pw");
  http_request request;

  void SetUp() override {
    // The request holds a plain pointer; the fixture keeps owning the account.
    request.account = account.get();
    request.http_status = 200;
    // GoogleTest allows one stdout capture at a time. A test that wants to read the output must
    // end this one first and leave a new one running for TearDown().
    testing::internal::CaptureStdout();
  }
  void TearDown() override { testing::internal::GetCapturedStdout(); }

  std::string file(const char* suffix) { return read_account_file(kServer, "ann", suffix); }
  std::string setting(const char* name) { return get_account_setting(kServer, "ann", name); }
};

// The handler answers 0 for usable and unusable replies alike, so a caller has to look at the
// buffer or the account to learn whether there is a session.
TEST_F(AuthReplies, LoginReplyFillsTheSessionOnlyFromSessionId) {
  struct Case {
    std::string reply;
    std::string session;  // what the buffer holds afterwards
    std::string token;
    int32_t user_id;
  } cases[] = {
      {R"({"success":true,"sessionId":"0123456789abcdef0123","zelvanSessionId":"tok","userId":"42"})",
       "0123456789abcdef0123", "tok", 42},
      // unknown keys are passed over one token at a time; the reply is still used
      {R"({"success":true,"extra":{"a":[1,2]},"sessionId":"s1s1s1s1s1s1s1s1","userId":"7"})", "s1s1s1s1s1s1s1s1",
       "", 7},
      // a reply without sessionId never becomes the session
      {R"({"success":false,"code":"403","reason":"Blocked user"})", "", "", 0},
      {R"({"success":true})", "", "", 0},     // too short
      {R"(["sessionId","abc","x","y"])", "", "", 0},  // not an object
      {"not json at all", "", "", 0},
      {"", "", "", 0},
  };
  for (const Case& c : cases) {
    // A new account for each case, so that a session, token or user id from an earlier reply
    // cannot pass for this one's.
    auto a = account_new(kServer, "ann", "pw");
    request.account = a.get();
    request.reply = c.reply;
    // The old text must be gone even when the reply gives no session id; otherwise the caller
    // would take it for one.
    std::string buf = "left over";
    EXPECT_EQ(xjson_login(&request, &buf, 100, a.get()), 0);
    EXPECT_EQ(buf, c.session) << c.reply;
    EXPECT_EQ(a->session_id(), c.session) << c.reply;
    EXPECT_EQ(a->session_token(), c.token) << c.reply;
    EXPECT_EQ(a->user_id.load(), c.user_id) << c.reply;
  }
}

TEST_F(AuthReplies, LoginReplyOfMoreThanAHundredTokensIsRefused) {
  // The object, its two keys, the id and the array are 5 tokens; the 120 numbers make it 125. The
  // id comes first and is well formed, yet the reply is refused as a whole and no part of it is
  // kept.
  std::string reply = R"({"sessionId":"0123456789abcdef0123","list":[)";
  for (int i = 0; i < 120; ++i) reply += (i ? ",1" : "1");
  reply += "]}";
  request.reply = reply;
  std::string buf;
  EXPECT_EQ(xjson_login(&request, &buf, 100, account.get()), 0);
  EXPECT_EQ(buf, "");
  EXPECT_EQ(account->session_id(), "");
}

TEST_F(AuthReplies, UnknownKeysDumpKeepsSecretsOut) {
  // Ends the capture begun in SetUp() so that the new one holds nothing but the output of this
  // reply.
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  request.reply = R"({"sessionId":"secretsecretsecret","zelvanSessionId":"tokentokentoken","odd":{"k":"v"}})";
  std::string buf;
  xjson_login(&request, &buf, 100, account.get());
  std::string out = testing::internal::GetCapturedStdout();
  // Started before the checks, because TearDown() ends a capture in any case.
  testing::internal::CaptureStdout();
  // The warning must name the unknown key, while the values of the two known keys stay out of the
  // log.
  EXPECT_NE(out.find("WARNING: unknown keys in login reply!"), std::string::npos) << out;
  EXPECT_NE(out.find("'odd': "), std::string::npos) << out;
  EXPECT_EQ(out.find("secretsecretsecret"), std::string::npos) << out;
  EXPECT_EQ(out.find("tokentokentoken"), std::string::npos) << out;
}

TEST_F(AuthReplies, InitializeReplyWritesFilesAndSettings) {
  // Values go to two places: "userStorageId" and the two nested ids become the settings "st", "bi"
  // and "si", the rest become files. Booleans are written as "1" and "0".
  request.reply = R"({"status":"success","token_sid":"T0K","userId":"77","userStorageId":"177",)"
                  R"("userStorageExtra":{"iblockId":"27","sectionId":"577"},)"
                  R"("pathToUserLib":"/company/personal/user/77/disk/path/","pathToDiscuss":"/d/77/",)"
                  R"("isZvr":true,"isExtranetUser":false,"defaultChunkSize":"1048576"})";
  std::string token = "old reply copy";
  EXPECT_EQ(xjson_init(&request, &token, 100, nullptr), 0);
  EXPECT_EQ(token, "T0K");
  EXPECT_EQ(account->user_id.load(), 77);
  struct {
    const char* suffix;
    const char* want;
  } files[] = {{"/.uid", "77"},
               {"/.pathToUserLib", "/company/personal/user/77/disk/path/"},
               {"/.pathToDiscuss", "/d/77/"},
               {"/.zvr", "1"},
               {"/.extranet", "0"},
               {"/.defaultChunkSize", "1048576"}};
  for (const auto& f : files) EXPECT_EQ(file(f.suffix), f.want) << f.suffix;
  EXPECT_EQ(setting("st"), "177");
  EXPECT_EQ(setting("bi"), "27");
  EXPECT_EQ(setting("si"), "577");

  // Keys missing from a later reply leave their file or setting as it was;
  // a numeric chunk size is written as its value.
  request.reply = R"({"status":"success","token_sid":"T2","isZvr":false,"defaultChunkSize":5242880})";
  EXPECT_EQ(xjson_init(&request, &token, 100, nullptr), 0);
  EXPECT_EQ(token, "T2");
  EXPECT_EQ(file("/.zvr"), "0");
  EXPECT_EQ(file("/.defaultChunkSize"), "5242880");
  EXPECT_EQ(file("/.uid"), "77");
  EXPECT_EQ(setting("st"), "177");
}

// The buffer arrives holding a copy of the reply. It has to be emptied on each of these paths, or
// that text would be used as the token. Only status "error" answers 1, which asks for the request
// to be sent again; the others answer 0 and are final.
TEST_F(AuthReplies, InitializeReplyNeverTurnsAReplyIntoAToken) {
  struct Case {
    const char* reply;
    int32_t answer;
  } cases[] = {
      {R"({"status":"error","message":"Temporary"})", 1},  // sent again (after a delay)
      {R"({"status":"success","userId":"5"})", 0},          // no token_sid
      {R"({"status":"not_found"})", 0},
      {R"({"message":"no status"})", 0},
      {R"(["status","success"])", 0},
      {"<html>oops</html>", 0},
  };
  for (const Case& c : cases) {
    request.reply = c.reply;
    std::string token = "copy of the reply";
    EXPECT_EQ(xjson_init(&request, &token, 100, nullptr), c.answer) << c.reply;
    EXPECT_EQ(token, "") << c.reply;
  }
}

TEST_F(AuthReplies, StorageReplyStartGivesObjectsOnly) {
  nlohmann::json obj;
  request.reply = R"({"status":"success","id":"x"})";
  EXPECT_EQ(xjson_obj(&request, nullptr, 0, nullptr, obj), 0);
  ASSERT_TRUE(obj.is_object());
  EXPECT_EQ(obj["id"], "x");

  request.reply = "\xEF\xBB\xBF{\"status\":\"success\"}";  // a byte-order mark is skipped
  EXPECT_EQ(xjson_obj(&request, nullptr, 0, nullptr, obj), 0);
  EXPECT_TRUE(obj.is_object());

  // "Need to authorize" without credentials: nothing to evaluate, no retry
  auto bare = account_new(kServer, "ann", "");
  request.account = bare.get();
  request.reply = R"({"status":"denied","message":"Need to authorize"})";
  std::string buf = "x";
  EXPECT_EQ(auth_required1(&request), AUTH_NO_CREDENTIALS);
  EXPECT_EQ(xjson_obj(&request, &buf, 100, nullptr, obj), 0);
  // The object still held the previous reply; it is reset so that a caller cannot evaluate old
  // data.
  EXPECT_TRUE(obj.is_null());
  EXPECT_EQ(buf, "");
  // Both calls counted: the direct one and the one made through xjson_obj().
  EXPECT_EQ(request.auth_retry_count, 2);

  // past the bound the reply is handed on as it is
  request.auth_retry_count = AUTH_RETRY_LIMIT;
  EXPECT_EQ(auth_required1(&request), AUTH_OK);
}

TEST_F(AuthReplies, UnusableRepliesPauseAndAnswerOne) {
  // Shortens the pause these replies cause. The scale outlives the test, so it is set back at the
  // end.
  zv::set_wait_scale(0.0001);
  request.reply = "<html>error page</html>";
  EXPECT_EQ(auth_required1(&request), AUTH_BAD_REPLY);
  // Valid JSON, but no object, and so as unusable as the HTML page.
  request.reply = "[1,2]";
  EXPECT_EQ(auth_required1(&request), AUTH_BAD_REPLY);
  zv::set_wait_scale(1.0);
}

TEST_F(AuthReplies, PatchReplacesTheTokenInBodyAndUrl) {
  // The new token contains spaces, '&' and '='. Unencoded, its "&x=y" would turn into a parameter
  // of its own. The id behind the token in the body is encoded already and must not be encoded a
  // second time.
  request.url = "https://p/desktop_app/storage.php?action=Delete&token_sid=short";
  request.post_body = "token_sid=short&id=st27%7C501%7Cf3";
  patch_token_sid(&request, "a much longer token than before&x=y");
  EXPECT_EQ(request.url,
            "https://p/desktop_app/storage.php?action=Delete&token_sid=a%20much%20longer%20token%20than%20before%26x%3Dy");
  EXPECT_EQ(request.post_body,
            "token_sid=a%20much%20longer%20token%20than%20before%26x%3Dy&id=st27%7C501%7Cf3");
}

TEST_F(AuthReplies, InitializeUrlEncodesTheLogin) {
  auto a = account_new("portal.example:8443", "ann&b=1 c", "pw");
  // The stored "/.proto" decides the scheme, and the port stays part of the server name.
  write_account_str(a->server, a->login, "/.proto", "https");
  EXPECT_EQ(initialize_url(*a),
            "https://portal.example:8443/desktop_app/storage.php?action=Initialize&login=ann%26b%3D1%20c");
}

TEST_F(AuthReplies, SessionTextsStayWholeWhileAnotherThreadLogsIn) {
  // Readers on other tasks copy the texts while logins replace them.
  const std::string a = std::string(20, 'a'), b = std::string(60, 'b');
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string sid = account->session_id(), token = account->session_token();
      // Empty is allowed, as the reader may run before the first login. Each text is checked by
      // itself: the id and the token may come from two different logins, because they are fetched
      // by separate calls.
      if (!(sid.empty() || sid == a || sid == b) || !(token.empty() || token == a || token == b)) {
        ADD_FAILURE() << "torn text: " << sid << " / " << token;
        return;
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string& v = i % 2 ? a : b;
    request.reply = R"({"success":true,"sessionId":")" + v + R"(","zelvanSessionId":")" + v + R"("})";
    std::string buf;
    xjson_login(&request, &buf, 100, account.get());
  }
  // Must come before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
}

TEST(AuthUserInfo, TopLevelValuesByKey) {
  testing::internal::CaptureStdout();
  // A key has to match as a whole: neither "names" nor "nam" is taken for "name". Numbers come
  // back as their text, and an array, a truncated object or an empty text gives no value.
  struct Case {
    const char* json;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"name":"Ann Lee","id":5})", "name", "Ann Lee"},
      {R"({"name":"Ann Lee","id":5})", "id", "5"},
      {R"({"names":"x","name":"y"})", "name", "y"},
      {R"({"nam":"x"})", "name", std::nullopt},
      {R"(["name","x"])", "name", std::nullopt},
      {R"({"name":)", "name", std::nullopt},
      {"", "name", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(get_user_info(c.json, c.key), c.want) << c.json;
  testing::internal::GetCapturedStdout();
}

// Both bodies block until the promise is fulfilled. Were the tasks run one after the other, the
// counter would stop at 1.
TEST(TaskStarter, TasksRunInParallelOnTheirOwnRecords) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> started{0};
  int a_ctx = 1, b_ctx = 2;
  std::atomic<void*> seen_a{nullptr}, seen_b{nullptr};
  task_record a{&a_ctx, nullptr, nullptr}, b{&b_ctx, nullptr, nullptr};
  auto body = [&](std::atomic<void*>& seen) {
    // Each task gets its own copy of the shared future, which is what makes waiting from several
    // threads sound. The rest is captured by reference and has to live until the tasks are joined.
    return [&, go](task_record* r) {
      seen = r->context;
      ++started;
      go.wait();
    };
  };
  EXPECT_EQ(start_task(&a, body(seen_a), nullptr), 1);
  EXPECT_EQ(start_task(&b, body(seen_b), [](void*, int32_t) {}), 1);
  // The stop callback passed to start_task() is kept in the record.
  EXPECT_TRUE(b.stop_cb);
  // Both bodies are running at once, each with its own record.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a task that never starts into a failed check instead of a hang.
  while (started < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(seen_a.load(), &a_ctx);
  EXPECT_EQ(seen_b.load(), &b_ctx);
  // The join is bounded: running tasks are reported, not waited for.
  EXPECT_EQ(join_tasks(20), 2u);
  release.set_value();
  EXPECT_EQ(join_tasks(10000), 0u);
  EXPECT_EQ(running_tasks(), 0u);
}

TEST(TaskStarter, StartReturnsBeforeTheBodyEnds) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> done{false};
  task_record t;
  // If the body ran inside start_task(), this line would never return, because the promise is
  // fulfilled only further down.
  EXPECT_EQ(start_task(&t, [go, &done](task_record*) { go.wait(); done = true; }, nullptr), 1);
  EXPECT_FALSE(done.load());
  release.set_value();
  // The record and the flag are locals that the task uses, so it must have ended before the test
  // returns.
  EXPECT_EQ(join_tasks(10000), 0u);
  EXPECT_TRUE(done.load());
}

}  // namespace
