// The client's side of an end-to-end test against the portal emulator: an
// Account for one of the emulator's users (scheme through "/.proto", the
// cookie file in the account directory), a storage request helper, and
// short forms of the emulator's journal.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account.h"
#include "sdb.h"
#include "support/files_db.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"
#include "support/udp_recorder.h"

namespace zvtest {

// An Account of the emulator's server for login/password. The account
// directory is made, "/.proto" names http or https as the emulator serves.
std::unique_ptr<Account> emu_account(const PortalEmu& emu, const std::string& login, const std::string& password);

// The storage URL of an action: "<base>/desktop_app/storage.php?action=A"
// followed by "&token_sid=T" when a token is given.
std::string storage_url(const PortalEmu& emu, const std::string& action, const std::string& token = "");

// The journal as "action status" texts (status 0 for a dropped connection).
std::vector<std::string> journal_calls(PortalEmu& emu);
// How many journal entries have the action.
size_t journal_count(PortalEmu& emu, const std::string& action);
// The journal's writes in order (Upload, Update, Directory, Delete).
std::vector<std::string> journal_writes(PortalEmu& emu);
// The id of the item at the path on the portal ("" when there is none).
std::string portal_id(PortalEmu& emu, const std::string& path);

// Sets the per-account settings and files of a complete earlier
// initialisation (ts, st, bi, si; the user id on the account).
void seed_initialized(Account& account, const std::string& token);

// A temporary home, an emulator with the users "ann:pw" and "bob:pw", a
// recorder in place of the desktop application, ann's Account, English
// user texts, and waits shortened a thousandfold.
class ClientE2E : public ::testing::Test {
 protected:
  explicit ClientE2E(PortalOptions options = PortalOptions().with_users({"ann:pw", "bob:pw"}));
  void SetUp() override;
  void TearDown() override;

  // Logs in and takes the storage token on the slot; the token.
  std::string open_session(Account& account, uint32_t slot = 0);
  // A storage request whose reply handler starts with xjson_obj and keeps
  // the reply's status and the URL of the accepted attempt.
  struct Call {
    int result = -2;
    std::string status;  // "status" of the accepted reply
    std::string url;     // URL of the accepted attempt
    int handler_calls = 0;
  };
  Call storage_call(Account& account, const std::string& url, const std::string& body = "");
  // Waits for a notice to the desktop application.
  bool notice(const std::string& name, const std::string& payload);
  bool has_notice(const std::string& name);
  // Waits for a notice whose payload contains the text.
  bool notice_with(const std::string& name, const std::string& part);

  TempHome home;
  PortalEmu emu;
  UdpRecorder app;
  std::unique_ptr<Account> ann;
};

// ClientE2E with ann's synchronised folder ("sync" in the temporary home,
// not made here), user id 1, her files database and the local event queue
// open.
class FolderE2E : public ClientE2E {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string local(const std::string& rel) const { return ann->sync_dir + rel; }

  db_env* db = nullptr;
  // The record side of a portal item as the portal lists it now (version,
  // time, size, kind, id, etag and its command parameters).
  Part portal_part(const std::string& path);
};

}  // namespace zvtest
