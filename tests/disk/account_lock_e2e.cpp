// One Fendo per account for the modes that own its state: a second daemon,
// a drive or a web server of its own beside a running daemon end at once
// with their code and a line naming the running one, and change nothing
// of it; the command modes that only ask the portal or the endpoints still
// run beside it. The lock goes with its process, however that ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "ipc.h"
#include "main_entry.h"
#include "support/client_account.h"
#include "support/daemon_sync.h"
#include "ws.h"

namespace {

using Args = std::vector<std::string>;

using zvtest::last_line;

struct OneProcessPerAccount : zvtest::DaemonE2E {
  // The endpoint records of the account, as "name port pid" texts.
  std::vector<std::string> endpoint_records() {
    std::vector<std::string> out;
    for (const char* name : {FENDO_RPC, FENDO_PULL_IPC, FENDO_SYNC_IPC, WS_PORT_SETTING})
      out.push_back(std::string(name) + " " + std::to_string(get_endpoint_port(emu->server(), "ann", name)) + " " +
                    std::to_string(get_endpoint_pid(emu->server(), "ann", name)));
    return out;
  }
};

TEST_F(OneProcessPerAccount, SecondStartsBesideTheDaemonAreRefusedAndChangeNothing) {
  start_portal({{"docs/a.txt", "a"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  ASSERT_TRUE(fendo->wait_output("bound to port=")) << fendo->out();
  ASSERT_TRUE(zvtest::wait_until([&] { return get_endpoint_pid(emu->server(), "ann", FENDO_SYNC_IPC) == fendo->pid(); }));
  const std::vector<std::string> records = endpoint_records();
  const std::string pid_file = account_path(emu->server(), "ann", "/.fendo_pid");
  const std::string pid_text = zvtest::read_file_text(pid_file);

  const std::string other = home.path("Other");
  std::filesystem::create_directories(other);
  const std::string busy = "Fendo: another Fendo (pid " + std::to_string(fendo->pid()) + ") runs for ann@127.0.0.1; this one ends";
  const Args cases[] = {
      {emu->server(), "ann", "pw", "syncd", other},
      {emu->server(), "ann", "pw", "syncd", folder},
      {emu->server(), "ann", "pw", "mount", home.path("Mnt")},
      {emu->server(), "ann", "pw", "ws", "127.0.0.1:0"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(args[3] + " " + args[4]);
    const size_t logins = zvtest::journal_count(*emu, "login");
    zvtest::FendoRun r = zvtest::run_fendo(args, std::chrono::seconds(20));
    EXPECT_EQ(r.code, FENDO_EXIT_ACCOUNT_BUSY) << r.err;
    EXPECT_EQ(last_line(r.err), busy) << r.err;
    EXPECT_EQ(zvtest::journal_count(*emu, "login"), logins);
  }
  // Nothing of the running one moved: its endpoints, its process-id file,
  // and the other folder got nothing.
  EXPECT_EQ(endpoint_records(), records);
  EXPECT_EQ(zvtest::read_file_text(pid_file), pid_text);
  EXPECT_TRUE(std::filesystem::is_empty(other));
  EXPECT_FALSE(zvtest::path_exists(home.path("Mnt")));

  // A command mode that only reads the endpoints runs beside it.
  zvtest::FendoRun list = zvtest::run_fendo({emu->server(), "ann", "pw", "ipc_list"}, std::chrono::seconds(20));
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("fdneo_pull_ipc port=" + std::to_string(get_endpoint_port(emu->server(), "ann", FENDO_PULL_IPC))),
            std::string::npos)
      << list.out;

  // The first one still follows the portal and stops in order, at once.
  emu->put("/docs/b.txt", "b");
  pull_now();
  EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  fendo->stop(SIGTERM);
  EXPECT_EQ(fendo->wait_exit(std::chrono::seconds(5)), 0) << fendo->err();
  EXPECT_EQ(fendo->out().find("did not stop"), std::string::npos) << fendo->out();
}

TEST_F(OneProcessPerAccount, AKilledDaemonsLockDoesNotBlockTheNextStart) {
  start_portal({{"a.txt", "a"}});
  start_fendo();
  ASSERT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  fendo->stop(SIGKILL);
  fendo->wait_exit();

  start_fendo();
  emu->put("/b.txt", "b");
  pull_now();  // on the endpoint the new run published
  EXPECT_EQ(wait_tree(zvtest::portal_tree(*emu)), "") << fendo->out();
  EXPECT_EQ(fendo->err().find("runs for ann@"), std::string::npos) << fendo->err();
  stop_fendo();
}

}  // namespace
