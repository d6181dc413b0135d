// Login, session renewal and storage initialisation against the portal
// emulator.
#include "auth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "credentials.h"
#include "encoding.h"
#include "http.h"
#include "support/client_account.h"

namespace zvtest {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// Builds the query that arms a fault with a reply body of its own. The body is URL-encoded because
// it holds '&', '=' and quotes of its own, which must stay inside the one "body" parameter.
// Callers append further parameters such as "&count=1" or "&status=403" behind it.
std::string body_fault(const std::string& action, const std::string& body) {
  return "action=" + action + "&body=" + url_encode(body);
}

// Both helpers look up by server and login, not by object: two Account objects of the same pair
// see the same stored values, and what one test case stores is still there for the next.
struct AuthE2E : ClientE2E {
  std::string setting(const Account& a, const char* name) { return get_account_setting(a.server, a.login, name); }
  std::string file(const Account& a, const char* suffix) { return read_account_file(a.server, a.login, suffix); }
};

// The cases share one account, so each begins by undoing what the case before left behind. The
// last part turns this round and plants a session id to show that it is taken as it is.
TEST_F(AuthE2E, LoginOutcomes) {
  struct Case {
    std::string fault;  // armed for the login request; empty: none
    bool logged_in;
    std::string disk_notice;  // payload of the "disk" notice; empty: none expected
  } cases[] = {
      {"", true, ""},
      // 200 with a session id of the wrong length, and without any
      {body_fault("login", R"({"success":true,"sessionId":"0123456789","zelvanSessionId":"t"})"), false, ""},
      {body_fault("login", R"({"success":false,"code":"x","reason":"Blocked user"})"), false, ""},
      {"action=login&status=410", false, "Портал отключен"},
      {"action=login&status=403", false, "Error"},
      {"action=login&status=404", false, "Error"},
      {"action=login&status=500", false, "Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Without this the session id stored by the first case would be used again, no login request
    // would go out, and the journal count of 1 below would fail.
    set_account_setting(ann->server, ann->login, "sid", "");
    emu.clear_faults();
    emu.clear_journal();
    app.clear();
    // "count=1" limits the fault to a single request.
    if (!c.fault.empty()) emu.fail(c.fault + "&count=1");
    std::string session;
    int len = login(0, *ann, session);
    EXPECT_EQ(journal_count(emu, "login"), 1u);
    if (c.logged_in) {
      // login() returns the length of the session id it put into the string, and 0 on failure. The
      // emulator's ids have 32 characters.
      EXPECT_EQ(len, 32);
      EXPECT_EQ(session.size(), 32u);
      EXPECT_EQ(setting(*ann, "sid"), session);
      EXPECT_EQ(setting(*ann, "ts"), ann->session_token());
      EXPECT_FALSE(setting(*ann, "llt").empty());
      EXPECT_GT(ann->user_id.load(), 0);
    } else {
      // A failed login also leaves the stored "sid" empty, so that the next call asks the portal
      // again instead of using a refused id.
      EXPECT_EQ(len, 0);
      EXPECT_EQ(session, "");
      EXPECT_EQ(setting(*ann, "sid"), "");
    }
    // A case with an empty payload checks nothing here: it does not prove that no "disk" notice
    // was sent.
    if (!c.disk_notice.empty()) {
      EXPECT_TRUE(notice("disk", c.disk_notice));
    }
    // None of these failures may end in a logout; that notice belongs to a refused password, as
    // the tests below show.
    EXPECT_FALSE(has_notice("disk_logout"));
  }
  // A cached session id is used without a request.
  std::string session;
  // This id has 20 characters, not the emulator's 32, so a result of 20 can only come from the
  // stored setting.
  set_account_setting(ann->server, ann->login, "sid", "0123456789abcdef0123");
  emu.clear_journal();
  EXPECT_EQ(login(0, *ann, session), 20);
  EXPECT_EQ(session, "0123456789abcdef0123");
  EXPECT_TRUE(emu.journal().empty());
}

// The refused login itself still returns 0, but on its way out it replaces the account's password
// with the one sealed in "/.sa". The second attempt is the caller's: login() does not repeat the
// request with the new password.
TEST_F(AuthE2E, WrongPasswordTakesTheDesktopsSavedPasswordOnce) {
  auto a = emu_account(emu, "ann", "stale");
  write_account_str(a->server, a->login, "/.sa", EncryptDomData("pw", a->server, "sa"));
  std::string session;
  EXPECT_EQ(login(0, *a, session), 0);
  EXPECT_TRUE(notice("disk", "Wrong password"));
  EXPECT_EQ(a->password(), "pw");
  EXPECT_FALSE(has_notice("disk_logout"));
  EXPECT_EQ(login(0, *a, session), 32);
  // The exact list shows one request per call: a silent retry inside the first login() would add a
  // third entry.
  EXPECT_EQ(journal_calls(emu), (Calls{"login 401", "login 200"}));
}

// With nothing saved to fall back on, the 401 leads to a "disk_logout" notice. "@1" is not sent as
// a password: it stands for a saved one, and as there is none, the password becomes the empty
// string.
TEST_F(AuthE2E, WrongPasswordWithoutASavedOneLogsTheDesktopOut) {
  struct Case {
    const char* password;
    const char* sent;  // what the login carried
  } cases[] = {{"wrong", "wrong"}, {"@1", ""}};  // no saved password anywhere: sent empty
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // Both cases expect the same notice, so the one from the first case must be gone before the
    // second is checked.
    app.clear();
    auto a = emu_account(emu, "ann", c.password);
    std::string session;
    EXPECT_EQ(login(0, *a, session), 0);
    EXPECT_EQ(a->password(), c.sent);
    EXPECT_TRUE(notice("disk_logout", ""));
  }
}

// What a daemon ends on: the portal's refusal of the password once no
// saved one helps, and answers of the login route that no portal gives.
// The portal's own failures (down, disabled, a refused login reply) are
// waited out as before.
TEST_F(AuthE2E, LoginsThatWaitingCannotMendAreReported) {
  // Guards the list between the hook and the test body, on whatever thread the hook is called.
  std::mutex mutex;
  std::vector<std::string> got;
  // The hook captures two locals by reference, so it has to be taken off before they go out of
  // scope. The test uses EXPECT throughout, never ASSERT, so a failed check still reaches the
  // reset at the end.
  set_login_refusal_hook([&](login_refusal kind, const std::string& detail) {
    std::lock_guard lk(mutex);
    got.push_back(std::to_string(kind) + " " + detail);
  });
  // The hook writes the kind as a number, a space and the detail; for status 501 the expected
  // entry is this prefix followed by "HTTP 501".
  const std::string not_portal = std::to_string(LOGIN_NOT_PORTAL) + " its login answered ";
  struct Case {
    std::string fault;
    std::string password;
    std::string reported;  // empty: nothing
  } cases[] = {
      {"action=login&status=501", "pw", not_portal + "HTTP 501"},
      {"action=login&status=405", "pw", not_portal + "HTTP 405"},
      {"action=login&status=404", "pw", not_portal + "HTTP 404"},
      {body_fault("login", "<html><body>It works!</body></html>"), "pw",
       not_portal + "with a page that is no login reply"},
      {"", "wrong", std::to_string(LOGIN_WRONG_PASSWORD) + " HTTP 401"},
      {"", "pw", ""},
      {"action=login&status=500", "pw", ""},
      {"action=login&status=503", "pw", ""},
      {"action=login&status=410", "pw", ""},
      {"action=login&status=403", "pw", ""},
      {body_fault("login", R"({"success":false,"code":"x","reason":"Blocked user"})"), "pw", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault + " " + c.password);
    {
      // The inner block releases the lock before login() runs. The hook takes the same mutex,
      // which is not recursive, so holding it across the call could deadlock.
      std::lock_guard lk(mutex);
      got.clear();
    }
    emu.clear_faults();
    if (!c.fault.empty()) emu.fail(c.fault + "&count=1");
    auto a = emu_account(emu, "ann", c.password);
    // A stored session id from a case that logged in would keep the request from being sent, and
    // the armed fault would never be met.
    set_account_setting(a->server, a->login, "sid", "");
    std::string session;
    login(0, *a, session);
    std::lock_guard lk(mutex);
    // The whole list is compared, so a refusal reported twice fails just like one not reported.
    EXPECT_EQ(got, c.reported.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reported});
  }
  // The desktop's saved password is tried first: no refusal yet.
  auto a = emu_account(emu, "ann", "stale");
  // Here the 401 is not final: the first login() swaps in the saved password and the second
  // succeeds, so the hook must stay silent through both calls.
  write_account_str(a->server, a->login, "/.sa", EncryptDomData("pw", a->server, "sa"));
  std::string session;
  {
    std::lock_guard lk(mutex);
    got.clear();
  }
  set_account_setting(a->server, a->login, "sid", "");
  EXPECT_EQ(login(0, *a, session), 0);
  EXPECT_EQ(login(0, *a, session), 32);
  std::lock_guard lk(mutex);
  EXPECT_TRUE(got.empty());
  set_login_refusal_hook(nullptr);
}

// Shows which saved password takes the place of "@1" and "@2". The "wrong" entries prove the
// order: a source tried too early would send "wrong", and that single login would return 0 instead
// of 32. In the third case "sa" therefore comes before "app2", and in the last "sa2" serves when
// the other places are empty.
TEST_F(AuthE2E, SavedPasswordsStandInForAtOneAndAtTwo) {
  struct Case {
    const char* password;
    const char* sa_file;  // sealed into "/.sa"; empty: no file
    const char* sa, *app2, *sa2;
  } cases[] = {
      {"@1", "pw", "", "", ""},
      {"@2", "", "", "pw", "wrong"},  // app2 before sa2
      {"@2", "", "pw", "wrong", ""},
      {"@1", "", "", "", "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password) + " " + c.sa_file + "|" + c.sa + "|" + c.app2 + "|" + c.sa2);
    auto a = emu_account(emu, "ann", c.password);
    set_account_setting(a->server, a->login, "sid", "");
    // Written in each case, even when empty: the cases share the account's files, and the password
    // sealed by the first case would otherwise answer for the later ones.
    write_account_str(a->server, a->login, "/.sa", *c.sa_file ? EncryptDomData(c.sa_file, a->server, "sa") : "");
    std::string host = host_of(a->server);
    // These values are stored under the host, while the sealed file above uses the full server
    // name. All three are set each time so that nothing remains from the case before.
    SetDomData(host, "sa", c.sa);
    SetDomData(host, "app2", c.app2);
    SetDomData(host, "sa2", c.sa2);
    std::string session;
    EXPECT_EQ(login(0, *a, session), 32);
    EXPECT_EQ(a->password(), "pw");
  }
}

// The session is lost without the client knowing, since its settings still look complete. The
// storage call has to notice this from the reply, log in, put the new token into its own request
// and send that again.
TEST_F(AuthE2E, ExpiredSessionLogsInAgainAndResendsWithTheNewToken) {
  // A cached session id without its cookie and stale tokens of other lengths.
  for (std::string stale : {std::string("x"), std::string(60, 'f')}) {
    SCOPED_TRACE(stale);
    // No session cookie anywhere: neither in a handle nor in the cookie file.
    curl_cached_cleanup_all();
    // The order matters: libcurl writes the cookie jar of a handle when the handle is cleaned up,
    // so a file removed earlier could come back.
    std::remove(ann->cookie_file.c_str());
    // With a stored id and complete settings get_token_sid() sends neither login nor Initialize,
    // so the stale token reaches the storage call unchanged.
    set_account_setting(ann->server, ann->login, "sid", "0123456789abcdef0123");
    seed_initialized(*ann, stale);
    std::string session, token;
    ASSERT_EQ(get_token_sid(0, *ann, session, token), static_cast<int>(stale.size()));
    emu.clear_journal();

    Call call = storage_call(*ann, storage_url(emu, "Snapshot", token), "version=0");
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(call.status, "success");
    // The first Snapshot is answered with 200, so the lost session cannot be told from the status.
    EXPECT_EQ(journal_calls(emu), (Calls{"Snapshot 200", "login 200", "Snapshot 200"}));
    std::string fresh = setting(*ann, "ts");
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_EQ(fresh, ann->session_token());
    // The URL the call ended with carries the new token. The stale ones have 1 and 60 characters
    // and the new one 32, so the replacement must both lengthen and shorten the text.
    EXPECT_EQ(call.url, storage_url(emu, "Snapshot", fresh));
    EXPECT_EQ(setting(*ann, "sid").size(), 32u);
  }

  // The portal ends a live session.
  std::string token = open_session(*ann);
  emu.expire_sessions("ann");
  emu.clear_journal();
  Call call = storage_call(*ann, storage_url(emu, "Snapshot", token), "version=0");
  EXPECT_EQ(call.status, "success");
  EXPECT_EQ(journal_calls(emu), (Calls{"Snapshot 200", "login 200", "Snapshot 200"}));
  EXPECT_NE(setting(*ann, "ts"), token);
}

// A rejected token is not a lost session: the 403 reply brings the new token with it, so the
// request is repeated without a login between the two Snapshots.
TEST_F(AuthE2E, RejectedTokenIsRenewedFromThe403Reply) {
  std::string token = open_session(*ann);
  emu.rotate_tokens("ann");
  emu.clear_journal();
  Call call = storage_call(*ann, storage_url(emu, "Snapshot", token), "version=0");
  EXPECT_EQ(call.result, 0);
  EXPECT_EQ(call.status, "success");
  EXPECT_EQ(journal_calls(emu), (Calls{"Snapshot 403", "Snapshot 200"}));
  std::string renewed = setting(*ann, "ts");
  EXPECT_NE(renewed, token);
  EXPECT_EQ(call.url, storage_url(emu, "Snapshot", renewed));

  // A token of another length at the start of the body is replaced whole.
  emu.clear_journal();
  // This time the token travels in the post body. "abc" is far shorter than its replacement, and
  // "&version=0" behind it must survive.
  call = storage_call(*ann, storage_url(emu, "Snapshot"), "token_sid=abc&version=0");
  EXPECT_EQ(call.status, "success");
  EXPECT_EQ(journal_calls(emu), (Calls{"Snapshot 403", "Snapshot 200"}));
}

TEST_F(AuthE2E, RenewalDuringAResumedDownloadKeepsThePartAlreadyThere) {
  std::string content;
  // The letters repeat after 26 bytes, and 1000 is 38 * 26 + 12, so the resumed part starts with
  // 'm', not 'a'. Data joined at a wrong place therefore shows up in the comparison at the end.
  for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + i % 26);
  emu.put("/doc.txt", content);
  std::string params = PortalClient::cmd_params(emu.item("/doc.txt"));
  std::string token = open_session(*ann);
  emu.rotate_tokens("ann");  // the 403 body lands in the download file

  std::string path = home.path("doc.part");
  ASSERT_TRUE(write_file(path, content.substr(0, 1000)));
  dl_target target;
  // In append mode each write goes to the end of the file, so the 403 body lands behind the first
  // 1000 bytes. It has to be cut off again before the repeated request adds the rest.
  target.temp_file = fopen(path.c_str(), "ab+");
  ASSERT_NE(target.temp_file, nullptr);
  target.temp_path = path;
  // The length of the part already there; it has to agree with the start of the Range header and
  // with the offset handed to http_get().
  target.offset = 1000;
  std::string url = storage_url(emu, "Download", token);
  std::string buf;
  int res = http_get(1, url.c_str(), ann.get(), params.c_str(), params.size(), "Range: bytes=1000-", nullptr,
                     zv_protocol_error_handler, "/doc.txt", target.temp_file, 3000, 1000, &buf, 100, &target);
  // Closing flushes the buffered bytes, without which the file read below could be short.
  fclose(target.temp_file);
  EXPECT_EQ(res, 0);
  // The journal was not cleared after open_session(), hence the first two entries. The 206 shows
  // that the repeated request still asked for the range.
  EXPECT_EQ(journal_calls(emu), (Calls{"login 200", "Initialize 200", "Download 403", "Download 206"}));
  EXPECT_EQ(read_file_text(path), content);
}

TEST_F(AuthE2E, SessionRepairsOfOneRequestAreBounded) {
  std::string token = open_session(*ann);
  emu.clear_journal();
  // Each 403 offers a token again, so a repair seems possible every time, and "count=-1" keeps the
  // fault armed. Only the retry limit ends this.
  emu.fail(body_fault("Snapshot", R"({"status":"error","message":"error_token_sid","token_sid":"again"})") +
           "&status=403&count=-1");
  Call call = storage_call(*ann, storage_url(emu, "Snapshot", token), "version=0");
  EXPECT_EQ(call.result, 403);
  // The first request plus one for each allowed repair.
  EXPECT_EQ(journal_count(emu, "Snapshot"), static_cast<size_t>(AUTH_RETRY_LIMIT) + 1);

  // A 403 without a new token ends the request at once.
  emu.clear_faults();
  emu.clear_journal();
  emu.fail("action=Snapshot&status=403&count=1");
  call = storage_call(*ann, storage_url(emu, "Snapshot", token), "version=0");
  EXPECT_EQ(call.result, 403);
  EXPECT_EQ(journal_count(emu, "Snapshot"), 1u);
}

TEST_F(AuthE2E, RedirectsStayOnThePortal) {
  // A second portal that knows the same user, so a request that strays there would be received and
  // show up in its journal.
  PortalEmu other(PortalOptions().with_users({"ann:pw"}));
  ASSERT_TRUE(other.ok()) << other.error();
  std::string token = open_session(*ann);
  std::string url = storage_url(emu, "Snapshot", token);
  struct Case {
    std::string redirect;
    int result;
    Calls calls;
  } cases[] = {
      {"same&count=1", 0, {"Snapshot 302", "Snapshot 200"}},
      {"other", 302, {"Snapshot 302"}},
      // text that starts like the server but names another origin
      {url_encode("http://" + emu.server() + ":x@" + other.server() + "/desktop_app/storage.php?action=Snapshot"),
       302,
       {"Snapshot 302"}},
      {url_encode(other.base_url() + "/desktop_app/storage.php?action=Snapshot&token_sid=" + token), 302,
       {"Snapshot 302"}},
      {url_encode("https://" + emu.server() + "/desktop_app/storage.php?action=Snapshot"), 302, {"Snapshot 302"}},
      {"auth&count=1", 0, {"Snapshot 302", "login 200", "Snapshot 200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    emu.clear_faults();
    emu.clear_journal();
    // The redirect text may bring its own "&count=1". Full URLs are encoded so that their '&' does
    // not end the parameter.
    emu.fail("action=Snapshot&redirect=" + c.redirect);
    Call call = storage_call(*ann, url, "version=0");
    EXPECT_EQ(call.result, c.result);
    EXPECT_EQ(journal_calls(emu), c.calls);
    // The "auth" case logs in and so changes the token; the next URL is built from the stored one.
    url = storage_url(emu, "Snapshot", setting(*ann, "ts"));
  }
  EXPECT_TRUE(other.journal().empty());

  // A redirect loop on the portal itself ends.
  emu.clear_faults();
  emu.clear_journal();
  emu.fail("action=Snapshot&redirect=same&count=-1");
  Call call = storage_call(*ann, url, "version=0");
  EXPECT_EQ(call.result, 302);
  EXPECT_EQ(journal_count(emu, "Snapshot"), static_cast<size_t>(HTTP_MAX_REDIRECTS) + 1);
}

// The reply is a login page with status 200, so it is its content that leads to the new login.
TEST_F(AuthE2E, LoginPageInPlaceOfAReplyLogsInAgain) {
  std::string token = open_session(*ann);
  emu.clear_journal();
  emu.fail("action=Snapshot&page=login&count=1");
  Call call = storage_call(*ann, storage_url(emu, "Snapshot", token), "version=0");
  EXPECT_EQ(call.status, "success");
  EXPECT_EQ(journal_calls(emu), (Calls{"Snapshot 200", "login 200", "Snapshot 200"}));
}

TEST_F(AuthE2E, InitializeIsSkippedOnlyWithAllFourSettingsAndAUserId) {
  struct Case {
    const char* missing;  // setting left empty, "uid" for the user id, "" for none
    bool sent;
  } cases[] = {{"", false}, {"ts", true}, {"st", true}, {"bi", true}, {"si", true}, {"uid", true}};
  std::string session;
  // Logging in first keeps the login out of the cases, which are about Initialize alone.
  ASSERT_GT(login(0, *ann, session), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    // Fills in all values again, including the one the case before took away, so that exactly one
    // is missing each time.
    seed_initialized(*ann, "seeded-token");
    // The user id is a field of the account, not a setting; 0 counts as unknown.
    if (std::string(c.missing) == "uid") ann->user_id.store(0);
    else if (*c.missing) set_account_setting(ann->server, ann->login, c.missing, "");
    emu.clear_journal();
    std::string token;
    int len = get_token_sid(0, *ann, session, token);
    EXPECT_EQ(journal_count(emu, "Initialize"), c.sent ? 1u : 0u);
    EXPECT_EQ(len, static_cast<int>(token.size()));
    if (c.sent) {
      EXPECT_EQ(token, ann->session_token());
      EXPECT_EQ(setting(*ann, "ts"), token);
    } else {
      // The token comes back as it was seeded, so it was read from the settings.
      EXPECT_EQ(token, "seeded-token");
    }
  }
}

TEST_F(AuthE2E, InitializeReplyBecomesFilesAndSettings) {
  // Sets the size that "/.defaultChunkSize" is compared with below.
  ASSERT_EQ(emu.post("/_emu/config?chunk_size=1048576").status, 200);
  std::string session, token;
  ASSERT_EQ(get_token_sid(0, *ann, session, token), 32);  // logs in first
  EXPECT_EQ(journal_calls(emu), (Calls{"login 200", "Initialize 200"}));
  std::string uid = std::to_string(ann->user_id.load());
  EXPECT_EQ(file(*ann, "/.uid"), uid);
  EXPECT_EQ(file(*ann, "/.pathToUserLib"), "/company/personal/user/" + uid + "/disk/path/");
  EXPECT_EQ(file(*ann, "/.pathToDiscuss"), "/company/personal/user/" + uid + "/disk/file/");
  EXPECT_EQ(file(*ann, "/.zvr"), "0");
  EXPECT_EQ(file(*ann, "/.extranet"), "0");
  EXPECT_EQ(file(*ann, "/.defaultChunkSize"), "1048576");
  EXPECT_EQ(setting(*ann, "ts"), token);
  EXPECT_FALSE(setting(*ann, "st").empty());
  EXPECT_FALSE(setting(*ann, "bi").empty());
  EXPECT_FALSE(setting(*ann, "si").empty());

  // A later run finds everything and asks nothing.
  auto again = emu_account(emu, "ann", "pw");
  // A new Account object stands for a restart. load() must bring back the user id as well, since
  // without it Initialize would be sent again.
  ASSERT_EQ(load(*again), 0);
  emu.clear_journal();
  std::string s2, t2;
  EXPECT_EQ(get_token_sid(0, *again, s2, t2), 32);
  EXPECT_EQ(t2, token);
  EXPECT_TRUE(emu.journal().empty());
}

TEST_F(AuthE2E, InitializeDeniedOrFailingIsAskedAgainWithinBounds) {
  std::string session, token;
  ASSERT_GT(login(0, *ann, session), 0);
  emu.clear_journal();
  // The stored session looks valid, yet this refusal leads to a new login before Initialize is
  // repeated.
  emu.fail("action=Initialize&json=denied&message=Need%20to%20authorize&count=1");
  EXPECT_EQ(get_token_sid(0, *ann, session, token), 32);
  EXPECT_EQ(journal_calls(emu), (Calls{"Initialize 200", "login 200", "Initialize 200"}));

  emu.clear_journal();
  // One empty setting is enough to make Initialize necessary again.
  set_account_setting(ann->server, ann->login, "st", "");
  // Two errors are sat out and the third request succeeds, hence 3 in the journal.
  emu.fail("action=Initialize&json=error&count=2");
  EXPECT_EQ(get_token_sid(0, *ann, session, token), 32);
  EXPECT_EQ(journal_count(emu, "Initialize"), 3u);

  // A portal that keeps answering "error": bounded, the token stays as it was.
  emu.clear_journal();
  set_account_setting(ann->server, ann->login, "st", "");
  // "kept" alone does not count as an answer: with "st" empty the call still needs Initialize and
  // returns 0 when that fails.
  set_account_setting(ann->server, ann->login, "ts", "kept");
  emu.fail("action=Initialize&json=error&count=-1");
  EXPECT_EQ(get_token_sid(0, *ann, session, token), 0);
  EXPECT_EQ(journal_count(emu, "Initialize"), static_cast<size_t>(HTTP_RETRY_LIMIT) + 1);
  EXPECT_EQ(setting(*ann, "ts"), "kept");
}

}  // namespace
}  // namespace zvtest
