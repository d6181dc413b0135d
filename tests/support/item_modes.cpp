/*
 * Writes the two database rows of a drive item and gives tests a fixture in which a command mode's
 * main can run against the emulator. SetUp prepares the folder, the account setting and the
 * database; put_item then creates a file on the drive and seeds its rows from the emulator's own
 * description of it. The remaining methods run a mode, send standard output to a file or load an
 * account.
 */
#include "support/item_modes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "binn.h"
#include "config.h"
#include "file_info_db.h"
#include "sdb.h"
#include "support/portal_emu.h"

namespace zvtest {

namespace {

// Takes the number as JSON unsigned or as decimal text, so "42" and 42u both give 42. A missing
// key, a signed value or text without leading digits gives 0.
uint64_t number(const nlohmann::json& item, const char* key) {
  if (!item.contains(key)) return 0;
  const auto& v = item[key];
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_string()) return std::strtoull(v.get<std::string>().c_str(), nullptr, 10);
  return 0;
}

std::string text(const nlohmann::json& item, const char* key) {
  return item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : std::string();
}

}  // namespace

void seed_item(db_env* db, const nlohmann::json& item, const std::string& path_given,
               const std::string* cmd_params_given) {
  std::string path = path_given.empty() ? text(item, "path") : path_given;
  std::string id = text(item, "id");
  std::string cmd = cmd_params_given ? *cmd_params_given : PortalClient::cmd_params(item);
  std::string etag = text(item, "etag");
  uint8_t is_dir = item.value("isDirectory", false) ? 1 : 0;
  // The two parts of the state differ in the last argument alone: 0 for the remote one, 1 for the
  // local one.
  auto record = [&](uint32_t local) {
    return binn_bytes(FI_Create(number(item, "version"), number(item, "originalTimestamp"), number(item, "size"),
                                is_dir, 0, 0, 0, 0, "W", 1, 1, 0, 0, 0, 0, 0, 0, 0, number(item, "revision"),
                                path.c_str(), id.c_str(), etag.c_str(), nullptr, text(item, "storageId").c_str(),
                                text(item, "parentId").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                cmd.c_str(), local)
                          .get());
  };
  std::string remote = record(0), local = record(1);
  // ASSERT_EQ returns from this function, so when the path row fails the id row is not tried.
  ASSERT_EQ(db_put2(db, DB_FILES, path, FI_MakeState(&remote, &local), id.c_str(), is_dir, 0, "test"), 0);
  ASSERT_EQ(db_put2(db, DB_IDS, id, path, "", 0, 0, "test"), 0);
}

void ItemModeE2E::SetUp() {
  ClientE2E::SetUp();
  sync = home.path("sync");
  ASSERT_TRUE(write_file(sync + "/.keep", ""));
  write_account_str(ann->server, "ann", "/.sync", sync);
  db = db_open(account_path(ann->server, "ann", "/files.mdb"), ann.get(), "test");
  ASSERT_NE(db, nullptr);
}

void ItemModeE2E::TearDown() {
  test_output_.reset();
  db_env_close();
  ClientE2E::TearDown();
}

nlohmann::json ItemModeE2E::put_item(const std::string& path) {
  emu.put(path, "content", "ann");
  nlohmann::json item = emu.item(path, "ann");
  seed_item(db, item);
  return item;
}

int ItemModeE2E::run_mode(int (*mode_main)(int, const char* const*), const char* verb, const std::string& arg) {
  // Kept in a variable because argv holds only a pointer into it during the call.
  std::string server = emu.server();
  const char* argv[] = {"Fendo", server.c_str(), "ann", "pw", verb, arg.c_str()};
  stdout_keeper keep;
  return mode_main(6, argv);
}

std::string ItemModeE2E::divert_stdout() {
  daemon_log_ = home.path("daemon.log");
  FILE* out = fopen(daemon_log_.c_str(), "w");
  EXPECT_NE(out, nullptr);
  if (!out) return daemon_log_;
  // The keeper is made before dup2 replaces the descriptor, and the flush sends text still
  // buffered to the old destination. After dup2 standard output has its own reference to the file,
  // so fclose does not cut it off.
  test_output_ = std::make_unique<stdout_keeper>();
  fflush(stdout);
  dup2(fileno(out), fileno(stdout));
  fclose(out);
  return daemon_log_;
}

bool ItemModeE2E::daemon_output_is_back(std::string* text) {
  printf("daemon marker line\n");
  // Output to a file is buffered, so without the flush the marker might not be there to read. Call
  // divert_stdout first: it sets the file's name.
  fflush(stdout);
  *text = read_file_text(daemon_log_);
  return text->find("daemon marker line") != std::string::npos;
}

std::unique_ptr<Account> ItemModeE2E::loaded_account() {
  auto a = emu_account(emu, "ann", "pw");
  EXPECT_EQ(load(*a), 0);
  return a;
}

}  // namespace zvtest
