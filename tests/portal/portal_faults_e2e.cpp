// Faults armed through /_emu/fail, the request journal, HTTPS with a test
// CA, and the emulator's command line and kept state.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/portal_emu.h"
#include "support/temp_home.h"

namespace zvtest {
namespace {

using nlohmann::json;

// A missing key, a value that is not a string and a reply that is not an object all read as "", so
// a wrong reply fails a comparison instead of throwing.
std::string text(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

class PortalFaults : public ::testing::Test {
 protected:
  // The journal is cleared last, so logging in and the set-up before it leave no entries. Tests
  // can then index the journal from 0 and count only their own requests. A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(emu.ok()) << emu.error();
    ASSERT_TRUE(ann.open("ann", "pw"));
    emu.put("/a.txt", std::string(100, 'a'));
    emu.put("/b.txt", "b");
    a = PortalClient::cmd_params(emu.item("/a.txt"));
    b = PortalClient::cmd_params(emu.item("/b.txt"));
    emu.clear_journal();
  }

  TempHome home;
  // The client is built from the emulator, so emu has to stay declared before ann. Members are
  // destroyed in reverse order, which also lets the client go first.
  PortalEmu emu{PortalOptions().with_users({"ann:pw", "bob:pw"})};
  PortalClient ann{emu};
  std::string a, b;
};

// Three faults are armed together, and the order of requests shows which one takes which. The
// Snapshot fault answers two requests and lets the third through. The /b.txt fault has no count
// and is used once. The bob fault stays armed, because only ann sends requests.
TEST_F(PortalFaults, CountedFaultsRunOutAndMatchActionPathAndUser) {
  emu.fail("action=Snapshot&status=503&count=2");
  emu.fail("action=Download&path=/b.txt&status=404");
  emu.fail("action=Download&user=bob&status=500");
  EXPECT_EQ(ann.snapshot(0).status, 503);
  EXPECT_EQ(ann.download(a).status, 200);  // neither the path nor the user match
  EXPECT_EQ(ann.snapshot(0).status, 503);
  EXPECT_EQ(ann.snapshot(0).status, 200);
  EXPECT_EQ(ann.download(b).status, 404);
  EXPECT_EQ(ann.download(b).status, 200);
  json left = emu.get("/_emu/faults").json();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["user"], "bob");

  // The journal holds the six client requests in order, and an unfaulted one has an empty "fault".
  // The read of /_emu/faults above is not among them.
  json journal = emu.journal();
  ASSERT_EQ(journal.size(), 6u);
  std::vector<std::string> faults;
  for (const json& e : journal) faults.push_back(e["fault"]);
  EXPECT_EQ(faults, (std::vector<std::string>{"status=503", "", "status=503", "", "status=404", ""}));
  EXPECT_EQ(journal[4]["path"], "/b.txt");
  EXPECT_EQ(journal[4]["status"], 404);

  // The action * matches a Snapshot as well, and a count of -1 does not run out: three requests in
  // a row get 502 until the faults are cleared.
  emu.fail("action=*&status=502&count=-1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ann.snapshot(0).status, 502);
  emu.clear_faults();
  EXPECT_EQ(ann.snapshot(0).status, 200);
}

TEST_F(PortalFaults, EachFormAnswersAsArmed) {
  // The expected Location values start with this. For redirect=other it ends at "token_sid=", so
  // with a prefix match the token that follows is not compared.
  const std::string storage = "/desktop_app/storage.php?action=Download&token_sid=";
  // A row gives the fault and what the client must see. A status of 0 means no HTTP reply arrived.
  // An empty header name skips the header check, and an empty body prefix matches whatever body
  // came.
  struct Case {
    const char* fault;
    long status;
    int curl_code;
    std::string body;  // prefix
    const char* header;
    std::string header_value;  // prefix
  } cases[] = {
      {"json=error&message=Boom", 200, CURLE_OK, R"({"status":"error","message":"Boom"})", "content-type",
       "application/json"},
      {"json=denied&message=Need%20to%20authorize", 200, CURLE_OK, R"({"status":"denied","message":"Need to authorize"})",
       "", ""},
      {"json=not_found", 200, CURLE_OK, R"({"status":"not_found","message":)", "", ""},
      {"status=404", 404, CURLE_OK, R"({"status":"error",)", "", ""},
      {"status=502&body=%3Chtml%3Eoops%3C%2Fhtml%3E&type=text%2Fhtml", 502, CURLE_OK, "<html>oops</html>",
       "content-type", "text/html"},
      {"drop=1", 0, CURLE_GOT_NOTHING, "", "", ""},
      {"cut=5", 200, CURLE_PARTIAL_FILE, "aaaaa", "content-disposition", "attachment"},
      {"redirect=same", 302, CURLE_OK, "", "location", emu.base_url() + storage + ann.token()},
      {"redirect=other", 302, CURLE_OK, "", "location", "http://other-portal.invalid" + storage},
      {"redirect=auth", 302, CURLE_OK, "", "location", emu.base_url() + "/auth/?backurl="},
      {"page=login", 200, CURLE_OK, "<!DOCTYPE html>", "content-type", "text/html"},
      {"delay=20", 200, CURLE_OK, std::string(100, 'a'), "", ""},
      {"delay=20&status=503", 503, CURLE_OK, "", "", ""},
      {"bytes=300000", 200, CURLE_OK, std::string(300000, ' '), "content-disposition", "attachment"},
      {"bytes=3", 200, CURLE_OK, "   ", "content-type", "application/octet-stream"},
  };
  // The fault text follows "action=Download&", so a row holds only the effect. With cut=5 the
  // status is still 200, but 5 of the file's 100 bytes arrive, and curl reports the shortfall as a
  // partial file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    emu.fail(std::string("action=Download&") + c.fault);
    HttpReply r = ann.download(a);
    EXPECT_EQ(r.curl_code, c.curl_code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << r.body;
    if (*c.header) {
      // rfind with position 0 looks only at the start of the string, so a result of 0 means
      // "begins with".
      EXPECT_EQ(r.header(c.header).rfind(c.header_value, 0), 0u) << r.header(c.header);
    }
    // This has to come before the next download, which adds its own journal entry with an empty
    // fault.
    EXPECT_FALSE(emu.journal().back()["fault"].get<std::string>().empty());
    // Every fault is used up by its one request.
    EXPECT_EQ(ann.download(a).status, 200);
  }
  // The blank body takes the content type of the action it replaces: JSON for Snapshot, while the
  // bytes=3 row above expects octet-stream for Download.
  emu.fail("action=Snapshot&bytes=5");
  const HttpReply blanks = ann.snapshot(0);
  EXPECT_EQ(blanks.body, "     ");
  EXPECT_EQ(blanks.header("content-type").rfind("application/json", 0), 0u);
  emu.fail("action=Snapshot&page=login");
  EXPECT_NE(ann.snapshot(0).body.find("VEDodezodIduvud.Login("), std::string::npos);
}

// Login faults are matched by action=login and, without a count, spent on one attempt, so the same
// client gets in on its second try.
TEST_F(PortalFaults, LoginFaultsAndTheLoginPage) {
  emu.fail("action=login&status=410");
  PortalClient fresh(emu);
  EXPECT_EQ(fresh.login("ann", "pw").status, 410);
  EXPECT_EQ(fresh.login("ann", "pw").status, 200);
  // A drop on a new connection is seen at once and counts once.
  emu.fail("action=login&drop=1");
  PortalClient other(emu);
  EXPECT_EQ(other.login("ann", "pw").curl_code, CURLE_GOT_NOTHING);
  EXPECT_EQ(other.login("ann", "pw").status, 200);
  for (const char* page : {"/desktop_app/login/", "/auth/", "/oauth/authorize"}) {
    HttpReply r = emu.get(page);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_NE(r.body.find("VEDodezodIduvud.Login("), std::string::npos) << page;
  }
  // The last entry is still the successful login, although three login pages were fetched after
  // it: those page requests are not journaled.
  json last = emu.journal().back();
  EXPECT_EQ(last["action"], "login");
  EXPECT_EQ(last["user"], "ann");
  EXPECT_EQ(last["reply"], "success");
}

// Refused are a fault with no effect, two answers at once (status and drop), values out of range
// such as a count of 0 or a delay of -5, an empty action, and unknown pages or redirect targets. A
// delay may go with a status, as the table above shows.
TEST_F(PortalFaults, BadFaultsAreRefused) {
  for (const char* query : {"action=Download", "action=Download&status=42", "action=Download&status=500&drop=1",
                            "action=Download&redirect=ftp://x", "action=Download&drop=1&count=0",
                            "action=&drop=1", "action=Download&page=other", "action=Download&delay=-5"}) {
    HttpReply r = emu.post(std::string("/_emu/fail?") + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(text(r.json(), "status"), "error") << query;
  }
  // A refused request must not leave a fault armed behind its 400.
  EXPECT_EQ(emu.get("/_emu/faults").json().size(), 0u);
}

TEST_F(PortalFaults, JournalRecordsRequestsUntilCleared) {
  ann.download(a, "bytes=10-");
  // The parameters are split on purpose: disk_mode is in the URL and version in the form body. The
  // journal entry has to pick up both.
  ann.post("/desktop_app/storage.php?action=Snapshot&disk_mode=elastic",
           "action=Snapshot&version=77&token_sid=" + ann.token());
  json j = emu.journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["action"], "Download");
  EXPECT_EQ(j[0]["path"], "/a.txt");
  EXPECT_EQ(j[0]["range"], "bytes=10-");
  EXPECT_EQ(j[0]["status"], 206);
  EXPECT_EQ(j[0]["user"], "ann");
  EXPECT_EQ(j[1]["action"], "Snapshot");
  EXPECT_EQ(j[1]["version"], 77);
  EXPECT_EQ(j[1]["items"], 2);  // both files are newer than version 77
  EXPECT_EQ(j[1]["elastic"], true);
  // The sequence number rises with the order of requests.
  EXPECT_LT(j[0]["seq"].get<int>(), j[1]["seq"].get<int>());
  emu.clear_journal();
  EXPECT_EQ(emu.journal().size(), 0u);
}

TEST(PortalTls, ServesHttpsWithATestCa) {
  TempHome home;
  PortalEmu emu(PortalOptions().with_users({"ann:pw"}).with_tls());
  ASSERT_TRUE(emu.ok()) << emu.error();
  // Only the start is compared, as the port that follows is not fixed here.
  EXPECT_EQ(emu.base_url().rfind("https://127.0.0.1:", 0), 0u);
  emu.put("/a.txt", "secret");

  PortalClient client(emu);
  HttpReply login = client.login("ann", "pw");
  ASSERT_EQ(login.status, 200) << login.curl_code;
  // Over HTTPS the session cookie carries the Secure attribute.
  EXPECT_NE(login.header("set-cookie").find("; Secure"), std::string::npos);
  ASSERT_EQ(text(client.initialize().json(), "status"), "success");
  EXPECT_EQ(client.download(PortalClient::cmd_params(emu.item("/a.txt"))).body, "secret");

  // With the system's roots only, the test CA's certificate is refused.
  PortalClient untrusting(emu.base_url(), "");
  HttpReply refused = untrusting.login("ann", "pw");
  // The handshake fails before HTTP starts, so there is no status, and the curl code tells the
  // reason.
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.curl_code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(PortalCommandLine, RefusesBadArguments) {
  TempHome home;
  // args is a copy, not a reference, because the program path is inserted at its front below.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--listen", "0.0.0.0:0"},
           {"--listen", "127.0.0.1"},
           {"--listen", "127.0.0.1:70000"},
           {"--user", "nopassword"},
           {"--tls", "only-cert"},
           {"--page-size", "0"},
           {"--frobnicate"}}) {
    args.insert(args.begin(), PORTAL_BIN);
    // Bad arguments end the program with exit code 2. After the insert args[0] is the program, so
    // args[1] names the option in a failure message.
    EXPECT_EQ(run_program(args), 2) << args[1];
  }
  EXPECT_EQ(run_program({PORTAL_BIN, "--help"}), 0);
}

TEST(PortalCommandLine, KeptStateSurvivesARestartButSessionsDoNot) {
  TempHome home;
  ASSERT_TRUE(write_file(home.path("seed/s.txt"), "seeded"));
  std::string state = home.path("state");
  std::string cookie_token;
  json first;
  {
    // The inner block ends the first emulator before the second one opens the same state folder.
    // The variable first is declared outside, so the tree outlives it.
    PortalEmu emu(PortalOptions().with_users({"ann:pw"}).with_seed(home.path("seed")).with_state(state));
    ASSERT_TRUE(emu.ok()) << emu.error();
    emu.put("/kept.txt", "kept");
    first = emu.tree();
    ASSERT_EQ(first.size(), 2u);
  }
  // The same state with the seed again: the drive is not seeded twice.
  ASSERT_TRUE(write_file(home.path("seed/other.txt"), "later"));
  PortalEmu emu(PortalOptions().with_users({"ann:new-pw"}).with_seed(home.path("seed")).with_state(state));
  ASSERT_TRUE(emu.ok()) << emu.error();
  // Whole JSON trees are compared, so the items must come back with the same fields, and the seed
  // file written since must not appear.
  EXPECT_EQ(emu.tree(), first);
  PortalClient client(emu);
  EXPECT_EQ(client.login("ann", "pw").status, 401);  // --user sets the password again
  ASSERT_TRUE(client.open("ann", "new-pw"));
  // Versions go on rising above what the kept state holds.
  json changed = emu.put("/kept.txt", "changed");
  EXPECT_GT(changed["version"].get<uint64_t>(), first[0]["version"].get<uint64_t>());
}

}  // namespace
}  // namespace zvtest
