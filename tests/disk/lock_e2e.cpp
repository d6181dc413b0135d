// Lock and unlock against the portal emulator: the item's lock on the
// portal, the notices and shell refreshes, refusals as errors, an unknown
// id, the run logs, and the daemon's words keeping its standard output.
#include "lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "cmd_mode.h"
#include "config.h"
#include "path_rules.h"
#include "process.h"
#include "sdb.h"
#include "shell_notify.h"
#include "support/client_account.h"
#include "support/item_seed.h"

namespace {

using zvtest::ClientE2E;

class LockE2E : public ClientE2E {
 protected:
  void SetUp() override {
    ClientE2E::SetUp();
    write_account_str(ann->server, "ann", "/.sync", home.path("sync"));
    db = db_open(account_path(ann->server, "ann", "/files.mdb"), ann.get(), "test");
    ASSERT_NE(db, nullptr);
    set_shell_notify_sink([this](const ShellChange& c) {
      std::lock_guard<std::mutex> lk(mutex);
      shell.push_back(std::string(1, c.letter) + " " + std::to_string(c.code) + " " + c.path);
    });
  }
  void TearDown() override {
    set_shell_notify_sink(nullptr);
    db_env_close();
    ClientE2E::TearDown();
  }

  nlohmann::json put_item(const std::string& path) {
    emu.put(path, "content", "ann");
    nlohmann::json item = emu.item(path, "ann");
    zvtest::seed_item(db, item);
    return item;
  }

  int run(const char* verb, const std::string& id) {
    std::string server = emu.server();
    const char* argv[] = {"Fendo", server.c_str(), "ann", "pw", verb, id.c_str()};
    stdout_keeper keep;
    return lock_main(6, argv);
  }

  std::vector<std::string> run_logs(const std::string& word) {
    std::vector<std::string> out;
    enum_directory(
        get_config_dir(),
        [&](const std::string& p) {
          if (path_basename(p.c_str()).rfind("fendo_" + word + "_ann@127.0.0.1_", 0) == 0) out.push_back(p);
        },
        nullptr);
    return out;
  }

  db_env* db = nullptr;
  std::mutex mutex;
  std::vector<std::string> shell;
};

TEST_F(LockE2E, LockThenUnlockChangesTheItemOnThePortal) {
  nlohmann::json item = put_item("/docs/a.txt");
  std::string id = item["id"];
  ASSERT_EQ(run("lock", id), 0);
  nlohmann::json locked = emu.item("/docs/a.txt", "ann");
  ASSERT_TRUE(locked.contains("lock")) << locked.dump();
  EXPECT_EQ(locked["lock"]["createdBy"], "1");
  EXPECT_TRUE(notice("disk_lock_start", "S 0 \"/docs/a.txt\" "));

  ASSERT_EQ(run("unlock", id), 0);
  EXPECT_FALSE(emu.item("/docs/a.txt", "ann").contains("lock"));
  std::lock_guard<std::mutex> lk(mutex);
  std::vector<std::string> want = {"B 9 " + home.path("sync") + "/docs/a.txt", "S 9 " + home.path("sync") + "/docs/a.txt"};
  EXPECT_EQ(shell, want);
  EXPECT_FALSE(has_notice("disk_lock_error"));
}

TEST_F(LockE2E, AnItemUnderTwoPathsIsLockedOncePerPath) {
  nlohmann::json item = put_item("/docs/a.txt");
  zvtest::seed_item(db, item, "/docs/copy.txt");
  ASSERT_EQ(run("lock", item["id"]), 0);
  EXPECT_EQ(zvtest::journal_count(emu, "lock"), 2u);
  EXPECT_TRUE(notice("disk_lock_start", "S 0 \"/docs/copy.txt\" "));
}

TEST_F(LockE2E, RefusalsAreErrorsWithAnErrorLine) {
  struct Case {
    const char* what;
    std::string control;
    const char* verb;
  } cases[] = {
      {"switched off", "/_emu/settings?lockAllowed=false", "lock"},
      {"locked by another user", "/_emu/lock?path=/docs/a.txt&user=ann&by=2&can_unlock=false", "unlock"},
      {"deleted on the portal", "/_emu/delete?path=/docs/a.txt&user=ann", "lock"},
  };
  for (const Case& c : cases) {
    emu.post("/_emu/settings?lockAllowed=true&lockEnabled=true");
    emu.put("/docs/a.txt", "content", "ann");
    nlohmann::json item = put_item("/docs/a.txt");
    ASSERT_EQ(emu.post(c.control).status, 200) << c.what;
    app.clear();
    EXPECT_EQ(run(c.verb, item["id"]), CMD_RESULT_REFUSED) << c.what;
    EXPECT_TRUE(app.wait_for([](const std::vector<zvtest::Datagram>& got) {
      for (const auto& d : got)
        if (zvtest::parse_notice(d.data).name == "disk_lock_error") return true;
      return false;
    })) << c.what;
  }
  // The run's log holds the error line and the failed result, not a success.
  bool found = false;
  for (const std::string& log : run_logs("lock")) {
    std::string text = zvtest::read_file_text(log);
    if (text.find("Lock error!") != std::string::npos) {
      found = true;
      EXPECT_NE(text.find("ERROR"), std::string::npos);
      EXPECT_NE(text.find("LOCK RESULT1=13"), std::string::npos) << text;
      EXPECT_EQ(text.find("LOCK RESULT1=0"), std::string::npos);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(LockE2E, UnknownIdGivesTheExactErrorText) {
  EXPECT_EQ(run("lock", "st27|501|f999"), CMD_RESULT_UNKNOWN_ID);
  const std::string text =
      "{\"status\":\"error\", \"errors\" : [], \"detail\" : [{\"message\":\"Unable to find file by id\", \"code\" : 2}]}";
  EXPECT_TRUE(notice("disk_lock_error", "S 0 \"/unknown\" " + escape_quotes(text)));
  EXPECT_EQ(zvtest::journal_count(emu, "lock"), 0u);
}

TEST_F(LockE2E, EveryRunWritesALogOfItsOwn) {
  nlohmann::json item = put_item("/docs/a.txt");
  ASSERT_EQ(run("lock", item["id"]), 0);
  ASSERT_EQ(run("lock", item["id"]), 0);
  ASSERT_EQ(run("lock", item["id"]), 0);
  std::vector<std::string> logs = run_logs("lock");
  ASSERT_EQ(logs.size(), 3u);
  for (const std::string& log : logs)
    EXPECT_NE(zvtest::read_file_text(log).find("LOCK RESULT1=0"), std::string::npos) << log;
}

TEST_F(LockE2E, DaemonWordsRestoreTheDaemonsOutput) {
  nlohmann::json item = put_item("/docs/a.txt");
  std::string marker_log = home.path("daemon.log");
  FILE* daemon_out = fopen(marker_log.c_str(), "w");
  ASSERT_NE(daemon_out, nullptr);
  stdout_keeper outer;  // the test's own output comes back at the end
  fflush(stdout);
  dup2(fileno(daemon_out), fileno(stdout));
  fclose(daemon_out);

  auto a = zvtest::emu_account(emu, "ann", "pw");
  ASSERT_EQ(load(*a), 0);
  std::string result;
  EXPECT_EQ(lock_by_id(*a, db, std::string(item["id"]).c_str(), &result, LOCK_RESULT_BUFFER), 0);
  EXPECT_EQ(unlock_by_id(*a, db, "st27|501|f999", &result, LOCK_RESULT_BUFFER), 0);
  printf("daemon line after the words\n");
  fflush(stdout);
  EXPECT_NE(zvtest::read_file_text(marker_log).find("daemon line after the words"), std::string::npos);
  EXPECT_EQ(zvtest::read_file_text(marker_log).find("Filename for id"), std::string::npos);
  EXPECT_EQ(run_logs("lock").size(), 1u);
  EXPECT_EQ(run_logs("unlock").size(), 1u);
}

}  // namespace
