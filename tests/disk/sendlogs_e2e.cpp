// Sending logs to the emulator's support stub over HTTPS: the archive's
// content, the form the stub receives, the host a ticket selects, the
// result texts and notices, and the archive-only verbs.
#include "sendlogs.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "credentials.h"
#include "md5.h"
#include "process.h"
#include "support/client_account.h"

namespace {

using zvtest::ClientE2E;

// Each test gets its own emulator, speaking TLS and knowing one user, and a folder filled by
// SetUp. The folder mixes files that belong in the archive with files that must stay out, so one
// comparison of the archive's names checks both sides of the filter.
class SendLogsE2E : public ClientE2E {
 protected:
  SendLogsE2E() : ClientE2E(zvtest::PortalOptions().with_users({"ann:pw"}).with_tls()) {}
  void SetUp() override {
    ClientE2E::SetUp();
    // The emulator serves TLS, so the client is pointed at the emulator's own CA file before any
    // upload is tried.
    setenv("FENDO_CA_FILE", emu.ca_file().c_str(), 1);
    // Both hosts lead to the emulator, so an upload arrives whichever way the ticket decides.
    // TicketSelectsTheHost later overrides the regional one to tell them apart.
    ASSERT_EQ(RG_Set("support_host", emu.server()), 0);
    ASSERT_EQ(RG_Set("support_host_regional", emu.server()), 0);
    // A known salt lets the form test recompute the hash the stub received.
    ASSERT_EQ(RG_Set("support_salt", "Ab3dE"), 0);
    dir = get_config_dir();
    put("a.log", "log a");
    put("fendo_sync_ann@portal.example_1.log", "sync log");
    put("sub/engine.log", "engine");
    put("ab", "short");
    put("fendo_sync_x.json", "{}");
    put("chromium/x.log", "browser");
    put("ann@portal.example/files.mdb.db3", "database");
    put("ann@portal.example/.cookies", "secret cookie");
    put("ann@portal.example/.sync", "/home/ann/sync");
    put("protect.key", "key bytes");
    // The link's name ends in .log and would pass by name alone. Its target lies outside the
    // folder, so its absence from the archive shows that links are left out.
    ASSERT_TRUE(zvtest::write_file(home.path("outside/secret.log"), "not ours"));
    ASSERT_EQ(symlink(home.path("outside/secret.log").c_str(), (dir + "/link.log").c_str()), 0);
    // These three texts feed the form. The message holds a host name here, which ends up in the
    // portal field and leaves the message field empty.
    put("sl_email.txt", "ann@example.com");
    put("sl_ticket.txt", "3832301");
    put("sl_message.txt", "portal.example.com");
  }

  void put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(zvtest::write_file(dir + "/" + rel, content));
  }

  // A set makes the order of entries irrelevant. An archive that cannot be opened gives the same
  // empty set as one without entries.
  std::set<std::string> archive_names() {
    std::set<std::string> names;
    int err = 0;
    zip_t* z = zip_open((dir + "/zv_logs.zip").c_str(), ZIP_RDONLY, &err);
    if (!z) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.insert(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
    zip_close(z);
    return names;
  }

  int run(const char* verb) {
    // The string must outlive the call, because argv only borrows its characters.
    std::string server = emu.server();
    const char* argv[] = {"Fendo", server.c_str(), "ann", "pw", verb};
    return sendlogs_main(5, argv);
  }

  std::string dir;
};

TEST_F(SendLogsE2E, ArchiveOfLogFilesReachesTheStubWithItsForm) {
  ASSERT_EQ(run("sendlogs"), 0);
  EXPECT_EQ(archive_names(), (std::set<std::string>{"a.log", "fendo_sync_ann@portal.example_1.log", "sub/engine.log"}));

  nlohmann::json got = emu.support_uploads();
  ASSERT_EQ(got.size(), 1u) << got.dump();
  const nlohmann::json& u = got[0];
  // The stub records the fields in order of arrival, so this fixes the sequence of the form as
  // well as its content, with the file last.
  EXPECT_EQ(u["order"], nlohmann::json({"action", "unique_id", "hash", "portal", "zvr_user", "locale", "email",
                                        "ticket", "message", "file"}));
  const nlohmann::json& f = u["fields"];
  // The id is not known in advance, so only its shape is checked: 40 lowercase hex digits. The
  // hash is then derived from the received id and the salt set in SetUp.
  std::string id = f["unique_id"];
  EXPECT_TRUE(id.size() == 40 && id.find_first_not_of("0123456789abcdef") == std::string::npos) << id;
  EXPECT_EQ(f["hash"], md5_hex(id + "Ab3dE"));
  EXPECT_EQ(u["query"]["unique_id"], id);
  EXPECT_EQ(u["query"]["hash"], f["hash"]);
  EXPECT_EQ(f["action"], "DesktopSendLogs");
  EXPECT_EQ(f["portal"], "portal.example.com");
  EXPECT_EQ(f["zvr_user"], "Y");
  EXPECT_EQ(f["locale"], "en_US");
  EXPECT_EQ(f["email"], "ann@example.com");
  EXPECT_EQ(f["ticket"], "3832301");
  EXPECT_EQ(f["message"], "");
  ASSERT_EQ(u["files"].size(), 1u);
  EXPECT_EQ(u["files"][0]["filename"], "zv_logs.zip");
  EXPECT_EQ(u["files"][0]["type"], "application/zip");
  std::string md5;
  // The archive is still on disk after sending, so its digest can be compared with that of the
  // bytes the stub got.
  ASSERT_EQ(md5_file(dir + "/zv_logs.zip", md5), 0);
  EXPECT_EQ(u["files"][0]["md5"], md5);
  EXPECT_EQ(u["reply"], "success");
  EXPECT_TRUE(app.wait_for([](const std::vector<zvtest::Datagram>& d) {
    for (const auto& g : d) {
      zvtest::Notice n = zvtest::parse_notice(g.data);
      if (n.source == "test" && n.name == "sendlog_result" && n.payload.find("Logs received") != std::string::npos)
        return true;
    }
    return false;
  }));
}

TEST_F(SendLogsE2E, PortalValueAndUserFlag) {
  struct Case {
    const char* message;
    const char* mode;
    const char* portal;
    const char* zvr_user;
  } cases[] = {
      {"test", "", "second.example", "Y"},          // "test" leaves it to the registry
      {"", "intranet", "corp.example", "N"},
      {"", "intranet_sso", "corp.example", "N"},
      {"x.zelvora.ru", "intranet", "x.zelvora.ru", "Y"},
  };
  // Stored with quotes, expected without them. The intranet modes take this address and give "N",
  // an empty mode takes address2, and a host name in the message wins over both and gives "Y".
  ASSERT_EQ(RG_Set("address", "\"corp.example\""), 0);
  ASSERT_EQ(RG_Set("address2", "second.example"), 0);
  setenv("PREFFERED_LANG", "ru", 1);
  for (const Case& c : cases) {
    put("sl_message.txt", c.message);
    ASSERT_EQ(RG_Set("mode", c.mode), 0);
    // Without clearing, uploads of earlier cases would add up and the size check below would fail
    // from the second case on.
    emu.post("/_emu/support/clear");
    send_logs("*", dir);
    nlohmann::json got = emu.support_uploads();
    ASSERT_EQ(got.size(), 1u) << c.message;
    EXPECT_EQ(got[0]["fields"]["portal"], c.portal) << c.message << " " << c.mode;
    EXPECT_EQ(got[0]["fields"]["zvr_user"], c.zvr_user) << c.message << " " << c.mode;
    EXPECT_EQ(got[0]["fields"]["locale"], "ru_RU");
  }
}

TEST_F(SendLogsE2E, TicketSelectsTheHost) {
  // The regional host is a port nobody listens on.
  ASSERT_EQ(RG_Set("support_host_regional", "127.0.0.1:1"), 0);
  // An even ticket goes to the regional host, where the connection fails, and the stub must have
  // seen nothing. The odd 3832301 then reaches the emulator through support_host.
  put("sl_ticket.txt", "3832302");
  EXPECT_EQ(send_logs("*", dir), "{\"status\":\"error\",\"message\":\"Upload failed\"}");
  EXPECT_TRUE(emu.support_uploads().empty());
  put("sl_ticket.txt", "3832301");
  EXPECT_NE(send_logs("*", dir).find("Logs received"), std::string::npos);
  EXPECT_EQ(emu.support_uploads().size(), 1u);
}

TEST_F(SendLogsE2E, ResultTextsOfOtherReplies) {
  struct Case {
    std::string fault;
    std::string result;
    std::string notice;
  } cases[] = {
      {"body=not%20json&type=text/plain", "not json", "{\"status\":\"error\",\"message\":\"JSON parse error\"}"},
      {"status=500", "", "{\"status\":\"error\",\"message\":\"Server error\"}"},
  };
  for (const Case& c : cases) {
    // The returned text and the notice differ on purpose of the check: a body that is not JSON is
    // returned as it came while the notice carries a parse error, and status 500 returns an empty
    // text with a server error notice.
    emu.fail("action=DesktopSendLogs&" + c.fault);
    // Drops the notices of the previous case, so the one found below belongs to this call.
    app.clear();
    EXPECT_EQ(send_logs("*", dir), c.result) << c.fault;
    EXPECT_TRUE(notice("sendlog_result", c.notice)) << c.fault;
  }
}

TEST_F(SendLogsE2E, ArchiveOnlyVerbsSendNothing) {
  for (const char* verb : {"smtp", "test_smtp"}) {
    // Removes the archive of the previous verb, so a non-empty list proves that this verb built
    // its own.
    unlink((dir + "/zv_logs.zip").c_str());
    ASSERT_EQ(run(verb), 0);
    EXPECT_FALSE(archive_names().empty()) << verb;
    EXPECT_TRUE(notice("sendlog_result",
                       "{\"status\":\"success\",\"message\":\"archive created, send not requested\"}"));
  }
  // Checked from both sides: the stub stored no upload, and the emulator's journal holds no such
  // request.
  EXPECT_TRUE(emu.support_uploads().empty());
  EXPECT_EQ(zvtest::journal_count(emu, "DesktopSendLogs"), 0u);
}

}  // namespace
