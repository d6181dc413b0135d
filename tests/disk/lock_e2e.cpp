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
#include "shell.h"
#include "support/item_modes.h"

namespace {

// Drives lock_main through run() on items made by put_item, then looks for the outcome in four
// places: the item and journal of the emulator, the notices to the app, the shell changes and the
// log files. Shell changes reach the tests through a sink that SetUp installs and that fills a
// list guarded by a mutex. Logs are found again by the start of their file name. The last test
// calls lock_by_id and unlock_by_id directly, as the output of the calling process is what matters
// there.
class LockE2E : public zvtest::ItemModeE2E {
 protected:
  void SetUp() override {
    ItemModeE2E::SetUp();
    // Letter, code and path are joined by single spaces, the form the tests compare with: 'B', 9
    // and a path become "B 9 " and that path.
    set_shell_notify_sink([this](const ShellChange& c) {
      std::lock_guard<std::mutex> lk(mutex);
      shell.push_back(std::string(1, c.letter) + " " + std::to_string(c.code) + " " + c.path);
    });
  }
  void TearDown() override {
    // The sink captures this, so it must be gone before the fixture is; a later change would
    // otherwise be written into a destroyed list.
    set_shell_notify_sink(nullptr);
    ItemModeE2E::TearDown();
  }

  int run(const char* verb, const std::string& id) { return run_mode(lock_main, verb, id); }

  std::vector<std::string> run_logs(const std::string& word) {
    std::vector<std::string> out;
    enum_directory(
        get_config_dir(),
        [&](const std::string& p) {
          // rfind from position 0 can match only at the start, so this is a prefix test: "lock"
          // does not pick up the logs of "unlock".
          if (path_basename(p.c_str()).rfind("fendo_" + word + "_ann@127.0.0.1_", 0) == 0) out.push_back(p);
        },
        nullptr);
    return out;
  }

  // Guards shell. Never hold it across run(): the sink takes the same mutex, which is not
  // recursive.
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
  // One change for each run, in the order of the runs: B from the lock, S from the unlock.
  // Comparing whole vectors also fails on a repeated change.
  std::vector<std::string> want = {"B 9 " + home.path("sync") + "/docs/a.txt", "S 9 " + home.path("sync") + "/docs/a.txt"};
  EXPECT_EQ(shell, want);
  EXPECT_FALSE(has_notice("disk_lock_error"));
}

TEST_F(LockE2E, AnItemUnderTwoPathsIsLockedOncePerPath) {
  nlohmann::json item = put_item("/docs/a.txt");
  // Only the local database gets this second row, with the same id under another path. The portal
  // still has a single file, yet one run must send two requests.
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
    // The cases share one portal, so what the previous one switched off, locked or deleted is put
    // back first. Otherwise a refusal could come from the wrong cause.
    emu.post("/_emu/settings?lockAllowed=true&lockEnabled=true");
    emu.put("/docs/a.txt", "content", "ann");
    nlohmann::json item = put_item("/docs/a.txt");
    // The item is recorded before the control request turns the portal against it, so the refusal
    // comes from the portal and not from a failed lookup of the id.
    ASSERT_EQ(emu.post(c.control).status, 200) << c.what;
    // Emptied so that the wait below can be met only by this case's own error notice.
    app.clear();
    {
      std::lock_guard<std::mutex> lk(mutex);
      shell.clear();
    }
    EXPECT_EQ(run(c.verb, item["id"]), CMD_RESULT_REFUSED) << c.what;
    {
      // A refused lock leaves the item unlocked: the file manager hears 'S'.
      std::lock_guard<std::mutex> lk(mutex);
      EXPECT_EQ(shell, std::vector<std::string>{"S 9 " + home.path("sync") + "/docs/a.txt"}) << c.what;
    }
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
  // The checks in the loop run only for a log that holds the error text; without this line they
  // could all be skipped and the test still pass.
  EXPECT_TRUE(found);
}

TEST_F(LockE2E, UnknownIdGivesTheExactErrorText) {
  EXPECT_EQ(run("lock", "st27|501|f999"), CMD_RESULT_UNKNOWN_ID);
  const std::string text =
      "{\"status\":\"error\", \"errors\" : [], \"detail\" : [{\"message\":\"Unable to find file by id\", \"code\" : 2}]}";
  // No row gives a path for this id, so the notice says /unknown. The JSON stands inside a quoted
  // notice, hence the escaped quotes.
  EXPECT_TRUE(notice("disk_lock_error", "S 0 \"/unknown\" " + escape_quotes(text)));
  EXPECT_EQ(zvtest::journal_count(emu, "lock"), 0u);
}

TEST_F(LockE2E, EveryRunWritesALogOfItsOwn) {
  nlohmann::json item = put_item("/docs/a.txt");
  ASSERT_EQ(run("lock", item["id"]), 0);
  ASSERT_EQ(run("lock", item["id"]), 0);
  ASSERT_EQ(run("lock", item["id"]), 0);
  std::vector<std::string> logs = run_logs("lock");
  // Runs in quick succession must not share a file name: two runs writing to one log would leave
  // fewer than three.
  ASSERT_EQ(logs.size(), 3u);
  for (const std::string& log : logs)
    EXPECT_NE(zvtest::read_file_text(log).find("LOCK RESULT1=0"), std::string::npos) << log;
}

TEST_F(LockE2E, DaemonWordsRestoreTheDaemonsOutput) {
  nlohmann::json item = put_item("/docs/a.txt");
  divert_stdout();
  auto a = loaded_account();
  std::string result;
  EXPECT_EQ(lock_by_id(*a, db, std::string(item["id"]).c_str(), &result, LOCK_RESULT_BUFFER), 0);
  // An unknown id still returns 0 here, whereas lock_main ends with CMD_RESULT_UNKNOWN_ID for one.
  EXPECT_EQ(unlock_by_id(*a, db, "st27|501|f999", &result, LOCK_RESULT_BUFFER), 0);
  std::string text;
  EXPECT_TRUE(daemon_output_is_back(&text));
  EXPECT_EQ(text.find("Filename for id"), std::string::npos) << "the words' lines went to their own logs";
  EXPECT_EQ(run_logs("lock").size(), 1u);
  EXPECT_EQ(run_logs("unlock").size(), 1u);
}

}  // namespace
