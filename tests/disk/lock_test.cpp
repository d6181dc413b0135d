// The item requests of the command modes against a recording server: the
// action each verb sends, the body (exactly the item's command parameters),
// and what a reply that is no acceptance makes of the mode's exit code.
#include "lock.h"

#include <gtest/gtest.h>

#include "account.h"
#include "cmd_mode.h"
#include "config.h"
#include "http.h"
#include "platform/clock.h"
#include "plink.h"
#include "sdb.h"
#include "support/http_recorder.h"
#include "support/item_modes.h"
#include "support/temp_home.h"

namespace {

using zvtest::HttpRecorder;
using zvtest::RecordedRequest;
using zvtest::RecorderReply;

// Runs lock_main and plink_main inside the test process against a recorder that gives one fixed
// reply, and checks the request that went out and the exit code that came back. Apart from the
// usage checks, a test starts a recorder, lets prepare() write the account and seed an item for
// that server, then calls run() with the item's id. This string is seeded with the item and
// expected back byte for byte as the body, so its escapes (%7C for the bar in the id) must stay as
// they are.
const char* const kParams = "id=st27%7C501%7Cf7&storageId=101&version=1734567890123&storageExtra%5BiblockId%5D=27";

class CmdItemRequest : public ::testing::Test {
 protected:
  // The wait scale and the stop flags belong to the process, not to the fixture: a stop left by an
  // earlier test would carry over into this one, and TearDown has to put the scale back to 1.0.
  void SetUp() override {
    zv::set_wait_scale(0.001);
    set_shutting_down(0);
    zv::reset_stop_for_tests();
  }
  void TearDown() override {
    // The looping tests clean up after each case as well; this covers a case that an ASSERT ends
    // early.
    curl_cached_cleanup_all();
    db_env_close();
    zv::set_wait_scale(1.0);
  }

  // A known session, so that only the item request goes out.
  void prepare(const HttpRecorder& rec) {
    // Set first, since the settings and the database path below are all filed under this name, and
    // run() passes it on. So prepare() has to come before run().
    server = rec.server();
    write_account_str(server, "ann", "/.proto", "http");
    write_account_str(server, "ann", "/.sync", home.path("sync"));
    write_account_str(server, "ann", "/.uid", "1");
    set_account_setting(server, "ann", "sid", "0123456789abcdef0123456789abcdef");
    // This value returns as token_sid in the request target that the verbs test expects.
    set_account_setting(server, "ann", "ts", "tok123");
    set_account_setting(server, "ann", "st", "101");
    set_account_setting(server, "ann", "bi", "27");
    set_account_setting(server, "ann", "si", "501");
    db = db_open(account_path(server, "ann", "/files.mdb"), nullptr, "test");
    ASSERT_NE(db, nullptr);
    std::string params = kParams;
    zvtest::seed_item(db, {{"id", "st27|501|f7"}, {"path", "/a.txt"}, {"size", "5"}, {"version", "1734567890123"}},
                      "", &params);
  }

  // Builds the full command line of six arguments: program, server, login, password, verb and the
  // item's id. The keeper is a local, so it is released only after the mode has returned.
  int run(int (*mode_main)(int, const char* const*), const char* verb, const char* arg) {
    const char* argv[] = {"Fendo", server.c_str(), "ann", "pw", verb, arg};
    stdout_keeper keep;
    return mode_main(6, argv);
  }

  zvtest::TempHome home;
  std::string server;
  // Opened by prepare() and closed through db_env_close(), so after a case's cleanup it must not
  // be used until the next prepare().
  db_env* db = nullptr;
};

TEST_F(CmdItemRequest, VerbsSendTheirActionWithTheCommandParametersAsBody) {
  struct Case {
    int (*mode_main)(int, const char* const*);
    const char* verb;
    const char* action;
    const char* reply;
  } cases[] = {
      {lock_main, "lock", "lock", "{\"status\":\"success\"}"},
      {lock_main, "unlock", "unlock", "{\"status\":\"success\"}"},
      {lock_main, "Unlock", "lock", "{\"status\":\"success\"}"},  // only exactly "unlock" unlocks
      {lock_main, "whatever", "lock", "{\"status\":\"success\"}"},
      {plink_main, "plink", "GetPublicLink", "{\"status\":\"success\",\"link\":\"https://p.example/pub/1/\"}"},
  };
  for (const Case& c : cases) {
    // A new recorder for each case starts with an empty list, so the count of one below also shows
    // that no login or other request went out beside the item's.
    HttpRecorder rec([&](const RecordedRequest&, size_t) { return RecorderReply{200, c.reply}; });
    ASSERT_TRUE(rec.ok());
    prepare(rec);
    EXPECT_EQ(run(c.mode_main, c.verb, "st27|501|f7"), 0) << c.verb;
    std::vector<RecordedRequest> got = rec.requests();
    ASSERT_EQ(got.size(), 1u) << c.verb;
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, std::string("/desktop_app/storage.php?action=") + c.action + "&token_sid=tok123");
    EXPECT_EQ(got[0].body, kParams) << c.verb;
    // Done while this case's recorder still exists, so that neither a cached connection nor the
    // open database is carried into the next case, which has a server of its own.
    curl_cached_cleanup_all();
    db_env_close();
  }
}

TEST_F(CmdItemRequest, RepliesThatAreNoAcceptanceFailTheMode) {
  struct Case {
    int (*mode_main)(int, const char* const*);
    const char* verb;
    RecorderReply reply;
    // Either a CMD_RESULT value or the HTTP status passed through, as with 404 and 500. For a 200
    // reply the modes differ: lock tells a refusal from an unusable reply, while plink reports
    // CMD_RESULT_REFUSED for both.
    int exit_code;
  } cases[] = {
      {lock_main, "lock", {200, "{\"status\":\"error\",\"message\":\"Locking is switched off\"}"}, CMD_RESULT_REFUSED},
      {lock_main, "lock", {200, "<html>not json</html>", "text/html"}, CMD_RESULT_BAD_REPLY},
      {lock_main, "lock", {200, "{\"id\":\"x\"}"}, CMD_RESULT_BAD_REPLY},
      {lock_main, "unlock", {404, "{}"}, 404},
      {plink_main, "plink", {200, "{\"status\":\"error\",\"message\":\"off\"}"}, CMD_RESULT_REFUSED},
      {plink_main, "plink", {200, "{\"status\":\"success\"}"}, CMD_RESULT_REFUSED},  // no link named
      {plink_main, "plink", {200, "{\"status\":\"success\",\"link\":7}"}, CMD_RESULT_REFUSED},
      {plink_main, "plink", {200, "plain text"}, CMD_RESULT_REFUSED},
      {plink_main, "plink", {500, "{}"}, 500},
  };
  for (const Case& c : cases) {
    HttpRecorder rec([&](const RecordedRequest&, size_t) { return c.reply; });
    ASSERT_TRUE(rec.ok());
    prepare(rec);
    EXPECT_EQ(run(c.mode_main, c.verb, "st27|501|f7"), c.exit_code) << c.verb << " " << c.reply.body;
    if (c.mode_main == plink_main) {
      // Never a made-up link: the file holds why there is none.
      std::string last = read_account_file(server, "ann", "/.lastlink");
      EXPECT_EQ(last.find("plink_error"), std::string::npos) << last;
      EXPECT_FALSE(last.empty());
    }
    curl_cached_cleanup_all();
    db_env_close();
  }
}

TEST_F(CmdItemRequest, ItemWithoutCommandParametersSendsNothing) {
  HttpRecorder rec([](const RecordedRequest&, size_t) { return RecorderReply{200, "{\"status\":\"success\"}"}; });
  prepare(rec);
  std::string none;
  // The item seeded by prepare() stays beside this one, so the run must not fall back on the
  // parameters of another row.
  zvtest::seed_item(db, {{"id", "st27|501|f9"}, {"path", "/b.txt"}, {"size", "1"}}, "", &none);
  EXPECT_EQ(run(lock_main, "lock", "st27|501|f9"), CMD_RESULT_NO_PARAMS);
  // The recorder would have answered with success, so the exit code above was decided before
  // anything was sent.
  EXPECT_TRUE(rec.requests().empty());
}

TEST_F(CmdItemRequest, UsageAndUnknownFolder) {
  // One argument short: the id is missing, and both modes must stop at the count.
  const char* few[] = {"Fendo", "h", "ann", "pw", "lock"};
  EXPECT_EQ(lock_main(5, few), CMD_EXIT_USAGE);
  EXPECT_EQ(plink_main(5, few), CMD_EXIT_USAGE);
  // The count is right this time, so the run gets past the usage check. No prepare() has been
  // called, so no account exists for this server.
  const char* no_folder[] = {"Fendo", "nowhere.example", "ann", "pw", "lock", "id"};
  EXPECT_EQ(lock_main(6, no_folder), CMD_EXIT_NO_FOLDER);
}

}  // namespace
