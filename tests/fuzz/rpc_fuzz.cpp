// The RPC endpoint's rows over arbitrary datagrams, against a small files
// database in a temporary home: whatever a local program sends, the rows
// that only read (lookups, status letters, flags, the folder list, portal
// pages, the drive's rows without a drive) answer without a crash or a read
// past the datagram. Rows that end the loop, change the state, move the
// log or talk to the portal are left out of the table.
#include <stdlib.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "account.h"
#include "config.h"
#include "credentials.h"
#include "file_info_db.h"
#include "ipc.h"
#include "main_rpc.h"
#include "platform/paths.h"
#include "platform/udp_socket.h"
#include "sdb.h"
#include "subscr.h"

namespace {

std::unique_ptr<Account> g_account;
RpcContext g_ctx;
std::vector<UrpcCommand> g_table;
zv::UdpAddr g_sender;
int g_sink = 0;  // the sender's socket: replies and notices land here

void put(db_env* db, const std::string& path, const char* id, bool dir) {
  binn_handle h = FI_Create(5000, 4000, 10, dir, 0, 0, 0, 0, "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, id, "e", "",
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "id=1", 0);
  const std::string part = binn_bytes(h.get());
  const std::string state = FI_MakeState(&part, &part);
  db_put2(db, DB_FILES, path, state, id, dir, 0, "fuzz");
  db_put2(db, DB_IDS, id, path, "", 0, 0, "fuzz");
}

void drain() {
  char buf[70000];
  while (recv(g_sink, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  stdout = std::fopen("/dev/null", "w");
  stderr = std::fopen("/dev/null", "w");
  char tmpl[] = "/tmp/zv_rpc_fuzz_XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (root == nullptr) abort();
  const std::string r = root;
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"})
    setenv(var, r.c_str(), 1);
  g_account = account_new("p.example", "bob", "pw");
  g_account->sync_dir = r + "/sync";
  const std::string file = account_path("p.example", "bob", "/files.mdb");
  zv::make_dirs(file.substr(0, file.rfind('/')));
  db_env* db = db_open(file, g_account.get(), "fuzz");
  if (db == nullptr) abort();
  put(db, "/docs", "st1|2|d3", true);
  put(db, "/docs/a.txt", "st1|2|n4", false);
  put(db, "/caf\xC3\xA9", "st1|2|d5", true);

  if (zv::udp_open(&g_sink) != 0 || zv::udp_bind_loopback(g_sink, 0) != 0) abort();
  g_sender = zv::UdpAddr{zv::LOOPBACK_IP, static_cast<uint16_t>(zv::udp_local_port(g_sink))};
  RG_Set("ipc_port", std::to_string(g_sender.port));
  forget_ipc_port();

  g_ctx.account = g_account.get();
  g_ctx.db = db;
  g_ctx.socket = g_sink;
  static const std::set<std::string> kLeftOut = {"reset",      "subscribe",     "stop",        "shutdown",
                                                 "switch_log", "whereareyou",   "ZvrGetLink",  "ZvrLockFile",
                                                 "ZvrUnlockFile"};
  for (const UrpcCommand& row : rpc_command_table())
    g_table.push_back(row.name && kLeftOut.count(row.name) ? UrpcCommand{row.name, nullptr} : row);
  // Every row once: the process-wide connections and caches they open on
  // first use (ignore list, registry, the subscriber entry) are made here,
  // not counted as leaks of an input.
  for (const char* d : {"get_object_data_by_id st1|2|n4", "find_path_by_part_of_id n4", "TIMEOUT", "sync_folder",
                        "menu_flags", "file_sync_status /docs", "file_sync_status /~$a.docx", "folder_list",
                        "forward x", "ZvrDiscuss /docs/a.txt", "ZvrOpenSite /docs", "ZvrFreeUpSpace /docs",
                        "ZvrAlwaysKeep /docs", "test_cmd x", "unknown x"})
    rpc_dispatch(d, std::strlen(d), g_sender, g_table.data(), g_table.size(), &g_ctx);
  drain();
  // The connections end with the process, as the daemon's teardown ends them.
  std::atexit([] {
    CloseGidb();
    db_env_close();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the datagram is caught.
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const int32_t r = rpc_dispatch(copy.get(), size, g_sender, g_table.data(), g_table.size(), &g_ctx);
  if (r != 0) abort();  // no row left in the table ends the loop
  drain();
  return 0;
}
