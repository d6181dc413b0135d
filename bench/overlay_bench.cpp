// Overlay queries: the file manager asks each of the eight overlay
// identifiers about every item it shows. A files database of N items (an
// account as Fendo leaves it) is asked about every item by all eight
// identifiers of the extension, as the file manager would; the reference is
// the one read an item needs at least, a bare SQLite point lookup of its
// row with one prepared statement. Items outside every account are timed
// too (the change check and the account table only).
//
//   overlay_bench [--items N]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "fileprop.h"
#include "log_line.h"
#include "overlay_ext.h"
#include "sdb.h"
#include "shell_ids.h"
#include "shell_module.h"
#include "support/files_db.h"
#include "support/shell_ext.h"
#include "support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  size_t items = 20000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--items") == 0) items = std::strtoul(argv[++i], nullptr, 10);

  zvtest::TempHome home;
  // Fendo's lines (the database writer's) go to a file, as in the daemon.
  FILE* log = std::fopen(home.path("bench.log").c_str(), "w");
  log_set_outputs(log, nullptr);
  const std::string folder = home.path("Drive");
  std::filesystem::create_directories(folder);
  zvtest::write_tabs({"https://p.example/?login=bob"});
  zvtest::write_account_file("p.example", "bob", "/.sync", folder + "\n");

  // The account's files database, as Fendo writes it.
  const std::string base = account_path("p.example", "bob", "/files.mdb");
  std::filesystem::create_directories(base.substr(0, base.rfind('/')));
  std::vector<std::string> keys;
  {
    db_env* env = db_open(base, nullptr, "bench");
    if (env == nullptr) return 1;
    db_begin_transaction(env);
    const zvtest::Part part;
    const std::string local = part.bytes(true), remote = part.bytes(false);
    const std::string state = FI_MakeState(&remote, &local);
    for (size_t i = 0; i < items; ++i) {
      keys.push_back("/dir" + std::to_string(i / 500) + "/file " + std::to_string(i) + ".txt");
      db_put2(env, DB_FILES, keys.back(), state, ("id" + std::to_string(i)).c_str(), 0, 0, "bench");
    }
    db_commit_transaction(env);
    db_env_close();
  }

  // Reference: one prepared point lookup per item.
  double bare = 0;
  {
    sqlite3* db = nullptr;
    sqlite3_open_v2((base + ".db3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT binn FROM files WHERE pathname = ?", -1, &st, nullptr);
    size_t found = 0;
    const auto t = Clock::now();
    for (const std::string& k : keys) {
      sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW) found += sqlite3_column_bytes(st, 0) > 0;
      sqlite3_reset(st);
    }
    bare = seconds_since(t);
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (found != keys.size()) std::fprintf(stderr, "bare lookup found %zu of %zu\n", found, keys.size());
  }

  shell_module_attach(nullptr, "/bench/explorer.exe");
  std::vector<FileIconOverlayExt*> overlays;
  for (int i = 1; i <= OVERLAY_COUNT; ++i) overlays.push_back(new FileIconOverlayExt(i));

  auto ask_all = [&](const std::vector<std::string>& paths, size_t* shown) {
    const auto t = Clock::now();
    for (const std::string& p : paths)
      for (FileIconOverlayExt* o : overlays)
        if (o->IsMemberOf(p.c_str(), FILE_ATTRIBUTE_NORMAL) == S_OK) ++*shown;
    return seconds_since(t);
  };
  std::vector<std::string> inside, outside;
  for (const std::string& k : keys) {
    inside.push_back(folder + k);
    outside.push_back(home.path("elsewhere") + k);
  }
  size_t shown = 0, shown_outside = 0;
  ask_all({inside[0]}, &shown);  // discovery
  shown = 0;
  const double in_s = ask_all(inside, &shown);
  const double out_s = ask_all(outside, &shown_outside);
  for (FileIconOverlayExt* o : overlays) o->Release();

  const double n = static_cast<double>(keys.size());
  std::printf("items: %zu, eight identifiers asked about each\n", keys.size());
  std::printf("%-44s %8.3f s %10.1f us/item\n", "inside the account (8 IsMemberOf)", in_s, in_s / n * 1e6);
  std::printf("%-44s %8.3f s %10.1f us/item\n", "outside every account (8 IsMemberOf)", out_s, out_s / n * 1e6);
  std::printf("%-44s %8.3f s %10.1f us/item\n", "bare SQLite point lookup (1 per item)", bare, bare / n * 1e6);
  std::printf("ratio inside / bare lookup: %.1fx; overlays shown: %zu of %zu items, %zu outside\n", in_s / bare,
              shown, keys.size(), shown_outside);
  return shown == keys.size() && shown_outside == 0 ? 0 : 1;
}
