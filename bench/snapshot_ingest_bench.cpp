// Snapshot ingest: a drive of N items on the portal emulator pulled into an
// empty files database by one pull pass, against the same rows inserted by a
// bare SQLite program in one transaction. Also the ingest alone (the same
// pages, already in memory, through the page handler), which leaves out the
// emulator's and the network's share.
//
//   snapshot_ingest_bench [--items N] [--page-size P] [--rounds R]
//
// Each round measures the three in turn on fresh databases; the figures are
// the medians. The pull pass runs in a process of its own (this program
// again, with --pull-child), so that its peak resident memory is the pass's
// own. The pull's log goes to a file in the temporary home, as the daemon's
// goes to its log file.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "account.h"
#include "config.h"
#include "http.h"
#include "bench_tree.h"
#include "platform/clock.h"
#include "log_line.h"
#include "pull.h"
#include "sdb.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"

namespace {

// A tree of `items` entries: folders of up to 1000 entries each (the folder
// itself counts).
bool make_seed(const std::string& dir, size_t items) {
  if (mkdir(dir.c_str(), 0700) != 0) return false;
  size_t made = 0;
  for (int d = 0; made < items; ++d) {
    std::string folder = dir + "/dir" + std::to_string(d);
    if (mkdir(folder.c_str(), 0700) != 0) return false;
    ++made;
    for (int f = 0; f < 999 && made < items; ++f, ++made) {
      std::string path = folder + "/file" + std::to_string(f) + ".txt";
      FILE* fp = fopen(path.c_str(), "w");
      if (!fp) return false;
      fputc('a' + f % 26, fp);
      fclose(fp);
    }
  }
  return true;
}

// User and system CPU seconds of this process so far.
double cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU seconds of one measured run (-1: it failed).
struct Timing {
  double wall = -1, cpu = -1;
};

size_t count_rows(db_env* db) {
  return db_iterate(db, DB_FILES, std::nullopt, 0, [](db_env*, int, uint64_t, std::string_view, std::string_view) { return 0; },
                    nullptr);
}

struct Rows {
  struct File {
    std::string path, id, hash, src, binn;
    int isdir, issymlink;
  };
  struct Id {
    std::string id, path, src;
  };
  std::vector<File> files;
  std::vector<Id> ids;
  std::vector<std::string> schema;
};

std::string col(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(s, i)) : std::string();
}

bool read_rows(const std::string& file, Rows& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return false;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) rows.schema.push_back(col(s, 0));
  sqlite3_finalize(s);
  sqlite3_prepare_v2(db, "SELECT pathname, id, pn_lo_hash, isdir, issymlink, src, binn FROM files", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW)
    rows.files.push_back({col(s, 0), col(s, 1), col(s, 2), col(s, 5), col(s, 6), sqlite3_column_int(s, 3),
                          sqlite3_column_int(s, 4)});
  sqlite3_finalize(s);
  sqlite3_prepare_v2(db, "SELECT id, pathname, src FROM ids", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) rows.ids.push_back({col(s, 0), col(s, 1), col(s, 2)});
  sqlite3_finalize(s);
  sqlite3_close(db);
  return !rows.files.empty();
}

// The bare program: the same schema, the same rows, one transaction.
Timing bare_insert(const std::string& file, const Rows& rows) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  for (const auto& sql : rows.schema) sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  const uint64_t t0 = zv::mono_ms();
  const double c0 = cpu_now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* f = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR REPLACE INTO files (pathname, id, pn_lo_hash, isdir, issymlink, src, binn) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)",
                     -1, &f, nullptr);
  for (const auto& r : rows.files) {
    sqlite3_bind_text(f, 1, r.path.data(), static_cast<int>(r.path.size()), SQLITE_STATIC);
    sqlite3_bind_text(f, 2, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
    sqlite3_bind_text(f, 3, r.hash.data(), static_cast<int>(r.hash.size()), SQLITE_STATIC);
    sqlite3_bind_int(f, 4, r.isdir);
    sqlite3_bind_int(f, 5, r.issymlink);
    sqlite3_bind_text(f, 6, r.src.data(), static_cast<int>(r.src.size()), SQLITE_STATIC);
    sqlite3_bind_blob(f, 7, r.binn.data(), static_cast<int>(r.binn.size()), SQLITE_STATIC);
    sqlite3_step(f);
    sqlite3_reset(f);
  }
  sqlite3_finalize(f);
  sqlite3_stmt* i = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO ids (id, pathname, src) VALUES (?, ?, ?)", -1, &i, nullptr);
  for (const auto& r : rows.ids) {
    sqlite3_bind_text(i, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
    sqlite3_bind_text(i, 2, r.path.data(), static_cast<int>(r.path.size()), SQLITE_STATIC);
    sqlite3_bind_text(i, 3, r.src.data(), static_cast<int>(r.src.size()), SQLITE_STATIC);
    sqlite3_step(i);
    sqlite3_reset(i);
  }
  sqlite3_finalize(i);
  int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  Timing t;
  if (rc == SQLITE_OK) t = {static_cast<double>(zv::mono_ms() - t0) / 1000.0, cpu_now() - c0};
  sqlite3_close(db);
  return t;
}

// The pages of a full snapshot, as the portal sends them.
std::vector<std::string> fetch_pages(zvtest::PortalEmu& emu) {
  zvtest::PortalClient client(emu);
  std::vector<std::string> pages;
  if (!client.open("ann", "pw")) return pages;
  std::string state;
  do {
    zvtest::HttpReply r = client.snapshot(0, state);
    nlohmann::json j = r.json();
    if (r.status != 200 || !j.is_object()) return {};
    pages.push_back(r.body);
    state = j.value("nextPageState", "");
  } while (!state.empty());
  return pages;
}

double rate(size_t n, double secs) { return secs > 0 ? static_cast<double>(n) / secs : 0; }

// The peak resident memory of this process so far (VmHWM), in KiB.
long peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

void remove_db(const std::string& mdb) {
  for (const char* suffix : {".db3", ".db3-wal", ".db3-shm"}) unlink((mdb + suffix).c_str());
}

// The child: one pull pass of the account's drive into an empty files
// database; prints "pull-child SECONDS CPU-SECONDS ROWS PEAK-KIB" on standard
// output.
int pull_child(const std::string& server, const std::string& log) {
  zv::set_wait_scale(1.0);
  auto ann = account_new(server, "ann", "pw");
  ann->cookie_file = account_path(ann->server, ann->login, "/.cookies");
  const std::string mdb = account_path(ann->server, ann->login, "/files.mdb");
  Timing t;
  size_t rows = 0;
  {
    const bench::QuietOutput quiet(log);
    remove_db(mdb);
    save_max_version(ann->server, ann->login, 0, 0);  // a full pull
    db_env* db = db_open(mdb, ann.get(), "bench");
    if (db) {
      const uint64_t t0 = zv::mono_ms();
      const double c0 = cpu_now();
      const int rc = get_snapshot(HTTP_SLOT_PULL, ann.get(), update_snapshot_db, db);
      log_flush();  // the lines written are part of the cost
      if (rc == 1) t = {static_cast<double>(zv::mono_ms() - t0) / 1000.0, cpu_now() - c0};
      rows = count_rows(db);
      db_env_close();
    }
  }
  printf("pull-child %.3f %.3f %zu %ld\n", t.wall, t.cpu, rows, peak_kib());
  return t.wall < 0 ? 1 : 0;
}

// The ingest alone: the pages, already in memory, through the page handler
// into an empty database; *rows the rows stored.
Timing ingest_only(Account* ann, const std::vector<std::string>& pages, const std::string& mdb,
                   const std::string& log, size_t* rows) {
  const bench::QuietOutput quiet(log);
  remove_db(mdb);
  db_env* db = db_open(mdb, ann, "bench");
  if (!db) return {};
  const uint64_t t0 = zv::mono_ms();
  const double c0 = cpu_now();
  for (const std::string& page : pages) {
    http_request r;
    r.account = ann;
    r.http_status = 200;
    r.reply = page;
    update_snapshot_db(&r, nullptr, 0, db);
  }
  log_flush();
  const Timing t{static_cast<double>(zv::mono_ms() - t0) / 1000.0, cpu_now() - c0};
  *rows = count_rows(db);
  db_env_close();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && !strcmp(argv[1], "--pull-child")) return pull_child(argv[2], argv[3]);
  size_t items = 100000, page_size = 500;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--items")) items = std::strtoul(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--page-size")) page_size = std::strtoul(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    else items = 0;
  }
  if (items == 0 || page_size == 0 || rounds < 1) {
    fprintf(stderr, "usage: snapshot_ingest_bench [--items N] [--page-size P] [--rounds R]\n");
    return 2;
  }
  zvtest::TempHome home;
  const std::string seed = home.path("seed");
  if (!make_seed(seed, items)) {
    fprintf(stderr, "cannot make the seed tree under %s\n", seed.c_str());
    return 1;
  }
  printf("snapshot ingest: %zu items, pages of %zu, %d rounds (seeding the emulator...)\n", items, page_size, rounds);
  fflush(stdout);
  zvtest::PortalEmu emu(zvtest::PortalOptions()
                            .with_users({"ann:pw"})
                            .with_seed(seed)
                            .with_args({"--page-size", std::to_string(page_size)}));
  if (!emu.ok()) {
    fprintf(stderr, "emulator: %s\n", emu.error().c_str());
    return 1;
  }
  zvtest::remove_tree(seed);
  auto ann = zvtest::emu_account(emu, "ann", "pw");
  zv::set_wait_scale(1.0);
  const std::string log = home.path("bench.log");
  const std::vector<std::string> pages = fetch_pages(emu);
  if (pages.empty()) {
    fprintf(stderr, "cannot fetch the pages\n");
    return 1;
  }
  mkdir(home.path("ingest").c_str(), 0700);
  const std::string pulled = account_path(ann->server, ann->login, "/files.mdb");
  char self[4096];
  const ssize_t self_len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_len <= 0) return 1;
  self[self_len] = 0;

  // Per round: wall and CPU seconds of each, and the ratios of the round.
  std::vector<double> pull_w, pull_c, ingest_w, ingest_c, bare_w, bare_c, pull_ratio, ingest_ratio;
  long pull_peak_kib = 0;
  printf("  %-5s %-22s %-22s %-22s %-8s %-8s %s\n", "round", "pull pass (CPU)", "ingest only (CPU)",
         "bare insert (CPU)", "pull/bare", "ingest/bare", "pull peak");
  for (int round = 1; round <= rounds; ++round) {
    size_t ingest_rows = 0;
    const Timing ingest = ingest_only(ann.get(), pages, home.path("ingest/files.mdb"), log, &ingest_rows);

    const zvtest::FendoRun child = zvtest::run_program(self, {"--pull-child", emu.server(), log},
                                                       std::chrono::minutes(30));
    Timing pull;
    size_t pull_rows = 0;
    long peak = -1;
    const size_t at = child.out.rfind("pull-child ");
    if (child.code != 0 || at == std::string::npos ||
        sscanf(child.out.c_str() + at, "pull-child %lf %lf %zu %ld", &pull.wall, &pull.cpu, &pull_rows, &peak) != 4)
      pull = {};
    if (pull.wall < 0 || pull_rows != items || ingest.wall < 0 || ingest_rows != items) {
      fprintf(stderr, "ingest incomplete: pass %.3f s, %zu rows pulled, %zu rows ingested, %zu expected (log: %s)\n",
              pull.wall, pull_rows, ingest_rows, items, log.c_str());
      fprintf(stderr, "pull pass (exit %d): %s%s", child.code, child.out.c_str(), child.err.c_str());
      return 1;
    }
    Rows rows;
    if (!read_rows(pulled + ".db3", rows)) {
      fprintf(stderr, "cannot read the pulled rows\n");
      return 1;
    }
    remove_db(home.path("bare"));
    const Timing bare = bare_insert(home.path("bare.db3"), rows);
    if (bare.wall <= 0) {
      fprintf(stderr, "bare insert failed\n");
      return 1;
    }
    pull_w.push_back(pull.wall);
    pull_c.push_back(pull.cpu);
    ingest_w.push_back(ingest.wall);
    ingest_c.push_back(ingest.cpu);
    bare_w.push_back(bare.wall);
    bare_c.push_back(bare.cpu);
    pull_ratio.push_back(pull.wall / bare.wall);
    ingest_ratio.push_back(ingest.wall / bare.wall);
    pull_peak_kib = std::max(pull_peak_kib, peak);
    printf("  %-5d %7.3f s (%7.3f s) %7.3f s (%7.3f s) %7.3f s (%7.3f s) %7.1fx %9.1fx %7.1f MiB\n", round, pull.wall,
           pull.cpu, ingest.wall, ingest.cpu, bare.wall, bare.cpu, pull_ratio.back(), ingest_ratio.back(),
           peak / 1024.0);
    fflush(stdout);
  }
  using bench::median;
  printf("  medians of %d rounds:\n", rounds);
  printf("  pull pass, emulator -> files database: %8.3f s %10.0f items/s, CPU %.3f s\n", median(pull_w),
         rate(items, median(pull_w)), median(pull_c));
  printf("  ingest only, pages in memory:          %8.3f s %10.0f items/s, CPU %.3f s\n", median(ingest_w),
         rate(items, median(ingest_w)), median(ingest_c));
  printf("  bare SQLite insert, one transaction:   %8.3f s %10.0f items/s, CPU %.3f s\n", median(bare_w),
         rate(items, median(bare_w)), median(bare_c));
  printf("  ratio pull pass / bare:   %.1fx (median of the rounds' ratios; aim: within 3x)\n", median(pull_ratio));
  printf("  ratio ingest only / bare: %.1fx\n", median(ingest_ratio));
  printf("  pull pass peak resident memory (its own process): %.1f MiB (aim: under 50 MiB)\n",
         pull_peak_kib / 1024.0);
  return 0;
}
