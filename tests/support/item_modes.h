// Tests of the item command modes (lock, unlock, public links): files
// database rows of drive items as the snapshot writer leaves a synced item
// (both parts, the command parameters later requests send, the id linked to
// the path), and an emulator fixture that runs a mode's main.
#pragma once
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd_mode.h"
#include "support/client_account.h"

struct db_env;

namespace zvtest {

// item: the emulator's snapshot form (PortalEmu::item). path: the path the
// row gets (default: the item's own). cmd_params: the body later requests
// send (default: PortalClient::cmd_params of the item). Adds a test failure
// when a row cannot be written.
void seed_item(db_env* db, const nlohmann::json& item, const std::string& path = "",
               const std::string* cmd_params = nullptr);

// ann's synchronised folder and files database beside the emulator.
class ItemModeE2E : public ClientE2E {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Puts a file on ann's drive and its row into the database.
  nlohmann::json put_item(const std::string& path);
  // Runs the mode's main for ann with "verb arg", keeping standard output.
  int run_mode(int (*mode_main)(int, const char* const*), const char* verb, const std::string& arg);
  // Standard output goes to a file, as a daemon's does, until the test ends;
  // returns the file. daemon_output_is_back prints a marker line, reads the
  // file and says whether the marker arrived there.
  std::string divert_stdout();
  bool daemon_output_is_back(std::string* text);
  // ann's loaded Account (what a daemon hands its RPC words).
  std::unique_ptr<Account> loaded_account();

  std::string sync;
  db_env* db = nullptr;

 private:
  std::unique_ptr<stdout_keeper> test_output_;
  std::string daemon_log_;
};

}  // namespace zvtest
