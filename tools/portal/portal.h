// The portal emulator as a whole: its state, its settings and the two sets
// of routes (the portal's own under /desktop_app/, the test controls under
// /_emu/). README.md lists every route and reply.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "portal_faults.h"
#include "portal_sessions.h"
#include "portal_store.h"
#include "portal_support.h"
#include "portal_uploads.h"

namespace httplib {
class Server;
}

namespace portal {

// The switches the snapshot reports in "settings".
struct DriveSettings {
  bool lock_allowed = true;
  bool lock_enabled = true;
  bool link_allowed = true;
  bool link_enabled = true;
};

struct Portal {
  Store store;
  Sessions sessions;
  Faults faults;
  Journal journal;
  Uploads uploads;
  SupportLog support;

  bool tls = false;
  bool verbose = false;
  std::atomic<size_t> page_size{500};
  std::atomic<int> api_level{920};
  std::atomic<bool> snapshot_as_object{false};
  std::atomic<uint64_t> chunk_size{5242880};
  std::atomic<uint64_t> quota{0};  // bytes per drive; 0: none

  DriveSettings settings() {
    std::lock_guard<std::mutex> lock(settings_mu);
    return drive_settings;
  }
  void set_settings(const DriveSettings& s) {
    std::lock_guard<std::mutex> lock(settings_mu);
    drive_settings = s;
  }

 private:
  std::mutex settings_mu;
  DriveSettings drive_settings;
};

// Ids as the portal writes them: "st<iblock>|<root section>|<f or d><object>".
std::string item_id(const Item& item);
std::string storage_id(int64_t uid);
// One drive item as the snapshot lists it.
nlohmann::ordered_json item_json(const Item& item);

void install_portal_routes(httplib::Server& server, Portal& portal);
void install_control_routes(httplib::Server& server, Portal& portal);
// The support service's log upload (POST /rest/support.php).
void install_support_route(httplib::Server& server, Portal& portal);

}  // namespace portal
