// Files-database rows for tests of the item requests: an item of the
// emulator's drive as the snapshot writer leaves a synced item (both parts,
// the command parameters later requests send, the id linked to the path).
#pragma once
#include <string>

#include <nlohmann/json.hpp>

struct db_env;

namespace zvtest {

// item: the emulator's snapshot form (PortalEmu::item). path: the path the
// row gets (default: the item's own). cmd_params: the body later requests
// send (default: PortalClient::cmd_params of the item). Adds a test failure
// when a row cannot be written.
void seed_item(db_env* db, const nlohmann::json& item, const std::string& path = "",
               const std::string* cmd_params = nullptr);

}  // namespace zvtest
