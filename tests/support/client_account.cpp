/*
 * Connects the client code to the portal emulator for tests. Free functions make accounts and URLs
 * and condense the emulator's journal and tree into values that are easy to compare. The ClientE2E
 * fixture resets process-wide state around each test and offers sessions, storage requests and
 * checks on notices; FolderE2E adds the databases on top. A test usually opens a session first,
 * since the token it returns goes into the storage URLs.
 */
#include "support/client_account.h"

#include "config.h"

namespace zvtest {

std::unique_ptr<Account> emu_account(const PortalEmu& emu, const std::string& login, const std::string& password) {
  auto a = account_new(emu.server(), login, password);
  // The scheme is kept in the account's files and not in the Account, so it is written here for
  // the client to find: a base URL starting with "https" gives "https", and anything else "http".
  write_account_str(a->server, a->login, "/.proto", emu.base_url().rfind("https", 0) == 0 ? "https" : "http");
  a->cookie_file = account_path(a->server, a->login, "/.cookies");
  return a;
}

std::string storage_url(const PortalEmu& emu, const std::string& action, const std::string& token) {
  std::string url = emu.base_url() + "/desktop_app/storage.php?action=" + action;
  if (!token.empty()) url += "&token_sid=" + token;
  return url;
}

std::vector<std::string> journal_calls(PortalEmu& emu) {
  std::vector<std::string> out;
  // An entry without an action or status still yields a text, with an empty action or -1, so the
  // list keeps one element per journal entry.
  for (const auto& e : emu.journal()) out.push_back(e.value("action", "") + " " + std::to_string(e.value("status", -1)));
  return out;
}

size_t journal_count(PortalEmu& emu, const std::string& action) {
  size_t n = 0;
  for (const auto& e : emu.journal())
    if (e.value("action", "") == action) ++n;
  return n;
}

std::vector<std::string> journal_writes(PortalEmu& emu) {
  std::vector<std::string> out;
  for (const auto& e : emu.journal()) {
    const std::string a = e.value("action", "");
    if (a == "Upload" || a == "Update" || a == "Directory" || a == "Delete") out.push_back(a);
  }
  return out;
}

std::string portal_id(PortalEmu& emu, const std::string& path) {
  for (const auto& e : emu.tree())
    if (e.value("path", "") == path) return e.value("id", "");
  return "";
}

// The settings are stored under server and login, but the user id is set on this Account object
// alone.
void seed_initialized(Account& a, const std::string& token) {
  set_account_setting(a.server, a.login, "ts", token);
  set_account_setting(a.server, a.login, "st", "101");
  set_account_setting(a.server, a.login, "bi", "27");
  set_account_setting(a.server, a.login, "si", "501");
  a.user_id.store(1);
}

}  // namespace zvtest

#include <cstdlib>

#include "auth.h"
#include "fs_event2_db.h"
#include "http.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace zvtest {

ClientE2E::ClientE2E(PortalOptions options) : emu(std::move(options)) {}

void ClientE2E::SetUp() {
  ASSERT_TRUE(emu.ok()) << emu.error();
  ASSERT_TRUE(app.ok());
  app.become_desktop_app();
  setenv("PREFFERED_LANG", "en", 1);
  // The shutdown and stop states outlive a single test, so they are cleared here as well as in
  // TearDown.
  set_shutting_down(0);
  zv::reset_stop_for_tests();
  zv::set_wait_scale(0.001);
  ann = emu_account(emu, "ann", "pw");
}

void ClientE2E::TearDown() {
  curl_cached_cleanup_all();
  zv::set_wait_scale(1.0);
  set_shutting_down(0);
  zv::reset_stop_for_tests();
  // SetUp does not set these two; they are removed in case a test did, so that the next test does
  // not inherit them.
  unsetenv("FENDO_CA_FILE");
  unsetenv("FENDO_DEBUG");
}

std::string ClientE2E::open_session(Account& account, uint32_t slot) {
  std::string session, token;
  // The checks do not stop the function, because a fatal GoogleTest assertion cannot be used where
  // a value is returned. The login must come first, as it fills the session that the token request
  // takes.
  EXPECT_GT(login(slot, account, session), 0);
  EXPECT_GT(get_token_sid(slot, account, session, token), 0);
  return token;
}

ClientE2E::Call ClientE2E::storage_call(Account& account, const std::string& url, const std::string& body) {
  Call call;
  http_reply_handler handler = [&call](http_request* r, std::string* buf, size_t size, void* user) {
    ++call.handler_calls;
    nlohmann::json obj;
    int32_t answer = xjson_obj(r, buf, size, user, obj);
    // A nonzero answer goes back to http_get before status and url are stored, so these describe
    // only an accepted reply, while handler_calls counts refused ones too. One refusal followed by
    // one acceptance gives a count of 2 and the URL of the second attempt.
    if (answer) return answer;
    call.status = obj.is_object() ? obj.value("status", "") : "";
    call.url = r->url;
    return 0;
  };
  std::string buf;
  call.result = http_get(0, url.c_str(), &account, body.empty() ? nullptr : body.c_str(), body.size(), nullptr,
                         handler, zv_protocol_error_handler, nullptr, nullptr, 0, 0, &buf, 100000, nullptr);
  return call;
}

bool ClientE2E::notice(const std::string& name, const std::string& payload) {
  return app.wait_for([&](const std::vector<Datagram>& got) {
    // The whole list is searched, so the notice need not be the latest one and unrelated notices
    // in between do no harm.
    for (const Datagram& d : got) {
      Notice n = parse_notice(d.data);
      if (n.name == name && n.payload == payload) return true;
    }
    return false;
  });
}

bool ClientE2E::notice_with(const std::string& name, const std::string& part) {
  return app.wait_for([&](const std::vector<Datagram>& got) {
    for (const Datagram& d : got) {
      const Notice n = parse_notice(d.data);
      if (n.name == name && n.payload.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

bool ClientE2E::has_notice(const std::string& name) {
  // This looks once and does not wait, so false only means that no such notice has been recorded
  // so far.
  for (const std::string& t : app.texts())
    if (parse_notice(t).name == name) return true;
  return false;
}

void FolderE2E::SetUp() {
  ClientE2E::SetUp();
  ann->sync_dir = home.path("sync");
  ann->user_id = 1;
  const std::string file = account_path(ann->server, ann->login, "/files.mdb");
  // The folder part of the path, up to the last slash, is made before the database file in it is
  // opened.
  ASSERT_EQ(zv::make_dirs(file.substr(0, file.rfind('/'))), 0);
  db = db_open(file, ann.get(), "test");
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(open_ev_db1(*ann), 0);
}

Part FolderE2E::portal_part(const std::string& path) {
  const nlohmann::json item = emu.item(path);
  Part p;
  // The portal lists its numbers as text, so they are parsed here: "42" becomes 42 and a missing
  // field counts as 0. Text that does not start with a number makes stoull throw and fails the
  // test.
  p.version = std::stoull(item.value("version", "0"));
  p.ots = std::stoull(item.value("originalTimestamp", "0"));
  p.size = std::stoull(item.value("size", "0"));
  p.dir = item.value("isDirectory", false);
  p.id = item.value("id", "");
  p.etag = item.value("etag", "");
  p.cmd_params = PortalClient::cmd_params(item);
  return p;
}

void FolderE2E::TearDown() {
  // Closing runs against the order of SetUp: the event queue, then the database environment, then
  // the base fixture.
  close_ev_db();
  db_env_close();
  ClientE2E::TearDown();
}

}  // namespace zvtest
