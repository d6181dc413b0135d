// Full local scan: a tree of N files (folders of F), every file with one
// modification time as a bulk copy leaves them, walked by the scan task's
// own scan (scan_folder):
//   - unknown: the files database is empty, so every item becomes an 'F'
//     row of the local event queue (each look-up of the queue meets the
//     rows the scan already wrote, all with the same time);
//   - known: every item has a record of its current state, so each costs
//     one record read and no write.
// The scan pauses 100 ms after every 256 items (the design's, so that the
// scan never holds the disk and the databases for long); the rounds leave
// the pauses out (the waits scaled to nothing; what each still lasts, the
// 1 ms floor of a wait, is timed and subtracted) and one more unknown scan
// after them keeps them, so the scan is timed with and without its pauses.
// The references, timed in every round: `find DIR -printf` of each entry's
// path, size and time (the least a scan must learn of the tree), and a bare
// walk (the directory reads and a stat per entry, as the scan's walk does
// it). Before the rounds, optionally, the walk that commits each queued row
// on its own, as the scan did before it batched them. Also timed: the
// fatal-upload look-up each unknown item makes, in the form whose plan took
// the time index and read every queued row of that time (per item, on a
// sample of the paths).
//
//   fs_scan_bench [--files N] [--per-folder F] [--rounds R] [--unbatched 0|1] [--paused 0|1] [--known 0|1]
//
// Defaults: 20,000 files in folders of 100, three rounds (medians), the
// walk committing row by row (--unbatched 0 leaves it out: minutes at
// 100,000 files) and the scan with its pauses. --known 0 leaves the known
// tree out (a profile of the unknown scan alone).
//
// The scan's log goes to a file in the temporary home.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "account.h"
#include "bench_tree.h"
#include "config.h"
#include "file_info_db.h"
#include "fs_enum.h"
#include "fs_event2_db.h"
#include "log_line.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "process.h"
#include "sdb.h"
#include "subscr.h"
#include "support/files_db.h"
#include "support/temp_home.h"

extern char** environ;

namespace {

constexpr uint64_t kMtimeMs = 1700000000000ULL;

using bench::now_s;

bool make_files(const std::string& root, size_t count, size_t per_folder, std::vector<std::string>& rel) {
  const timeval times[2] = {{static_cast<time_t>(kMtimeMs / 1000), 0}, {static_cast<time_t>(kMtimeMs / 1000), 0}};
  for (size_t i = 0; i < count; ++i) {
    const std::string dir = "/dir" + std::to_string(i / per_folder);
    if (i % per_folder == 0 && mkdir((root + dir).c_str(), 0700) != 0) return false;
    const std::string r = dir + "/file" + std::to_string(i) + ".txt";
    const int fd = open((root + r).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, "12345", 5) != 5) return false;
    close(fd);
    if (utimes((root + r).c_str(), times) != 0) return false;
    rel.push_back(r);
  }
  return true;
}

size_t peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// CPU seconds of the process (the scan's thread and the log's flusher): on
// a machine that other jobs load, steadier than the time on the clock.
double cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The scan's walk over the folder: seconds, and the items it visited;
// *cpu: the CPU seconds it took.
// The scan's waits (its pauses) on this thread.
thread_local uint64_t t_waits = 0;
void count_wait() { ++t_waits; }

// A wait scaled to nothing still lasts the 1 ms floor of a wait (so that
// poll loops never spin): the mean of such waits, timed here, is what each
// pause the rounds leave out still cost.
double floor_wait_s() {
  constexpr int kWaits = 100;
  const double t0 = now_s();
  for (int i = 0; i < kWaits; ++i) zv::wait_ms(ENUM_PAUSE_MS);
  return (now_s() - t0) / kWaits;
}

// The scan's time and, in waits, how many pauses it made.
double scan(Account& a, uint64_t* items, double* cpu = nullptr, uint64_t* waits = nullptr) {
  scan_context ctx;
  ctx.account = &a;
  ctx.db_path = account_path(a.server, a.login, "/files.mdb");
  t_waits = 0;
  const zv::thread_wait_hook before = zv::set_thread_wait_hook(count_wait);
  const double c0 = cpu_s();
  const double t0 = now_s();
  *items = scan_folder(a, ctx);
  const double took = now_s() - t0;
  if (cpu) *cpu = cpu_s() - c0;
  zv::set_thread_wait_hook(before);
  if (waits) *waits = t_waits;
  return took;
}

// The same walk with each queued row committed on its own (the scan before
// it batched them); the queue is emptied afterwards for the batched scan.
double scan_unbatched(Account& a, const std::string& queue) {
  scan_context ctx;
  ctx.account = &a;
  ctx.db_path = account_path(a.server, a.login, "/files.mdb");
  const double t0 = now_s();
  enum_directory(
      a.sync_dir, [&](const std::string& p) { scan_file_cb(p, &ctx); },
      [&](const std::string& p) { scan_dir_cb(p, &ctx); });
  double took = now_s() - t0;
  sqlite3* db = nullptr;
  if (sqlite3_open(queue.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "DELETE FROM zv_fs_events", nullptr, nullptr, nullptr) != SQLITE_OK)
    took = -1;
  sqlite3_close(db);
  return took;
}

// Empties the event queue through a connection of its own (the scan's
// connection stays open).
bool empty_queue(const std::string& queue) {
  sqlite3* db = nullptr;
  const bool ok = sqlite3_open(queue.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, "DELETE FROM zv_fs_events", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// `find root -printf '%p %s %T@\n'` into /dev/null: seconds, -1 on failure.
double find_printf(const std::string& root) {
  const double t0 = now_s();
  const pid_t pid = bench::spawn_quiet({"find", root, "-printf", "%p %s %T@\n"}, false);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return now_s() - t0;
}

double bare_walk(const std::string& root, uint64_t* entries) {
  const double t0 = now_s();
  uint64_t n = 0;
  struct stat st {};
  enum_directory(
      root,
      [&](const std::string& p) {
        if (stat(p.c_str(), &st) == 0) ++n;
      },
      [&](const std::string& p) {
        if (stat(p.c_str(), &st) == 0) ++n;
      });
  *entries = n;
  return now_s() - t0;
}

size_t queued_rows(const std::string& queue) {
  sqlite3* db = nullptr;
  size_t n = 0;
  if (sqlite3_open_v2(queue.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM zv_fs_events WHERE src = 'F'", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = static_cast<size_t>(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

// Seconds per item of the fatal-upload look-up in the form without the
// planner hints, against the queue the unknown scan left.
double unhinted_lookup_s(const std::string& queue, const std::vector<std::string>& rel, std::string* plan) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(queue.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  const char* sql =
      "SELECT ev_id, ior FROM zv_fs_events WHERE pathname = ? AND modtime = ? AND processed NOT NULL AND ior > 3 "
      "ORDER BY ev_id DESC limit 1";
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1, &q, nullptr) == SQLITE_OK)
    while (sqlite3_step(q) == SQLITE_ROW) {
      if (!plan->empty()) *plan += "; ";
      *plan += reinterpret_cast<const char*>(sqlite3_column_text(q, 3));
    }
  sqlite3_finalize(q);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  const size_t sample = std::min<size_t>(rel.size(), 500);
  const double t0 = now_s();
  for (size_t i = 0; i < sample; ++i) {
    const std::string& p = rel[i * rel.size() / sample];
    sqlite3_bind_text(s, 1, p.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(kMtimeMs));
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
  }
  const double per = (now_s() - t0) / static_cast<double>(sample);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return per;
}

// Every item known as it is: its record's remote side is live and not
// older than the file.
void record_every_item(db_env* db, const std::vector<std::string>& rel, size_t per_folder) {
  db_begin_transaction(db);
  const zvtest::Part part = zvtest::Part().with_ots(kMtimeMs).with_version(kMtimeMs + 5000);
  for (size_t i = 0; i < rel.size(); ++i) {
    const zvtest::Part p = part.with_id("xx1|2|f" + std::to_string(i));
    const std::string remote = p.bytes(false), local = p.bytes(true);
    db_put2(db, DB_FILES, rel[i], FI_MakeState(&remote, &local), p.id.c_str(), 0, 0, "bench");
  }
  for (size_t d = 0; d * per_folder < rel.size(); ++d) {
    const zvtest::Part p = part.as_dir().with_id("xx1|2|d" + std::to_string(d));
    const std::string remote = p.bytes(false), local = p.bytes(true);
    db_put2(db, DB_FILES, "/dir" + std::to_string(d), FI_MakeState(&remote, &local), p.id.c_str(), 1, 0, "bench");
  }
  db_commit_transaction(db);
}

}  // namespace

int main(int argc, char** argv) {
  // As the daemon's main does (log_large_stdout_buffer), also when this
  // runs at a terminal: the scan's log lines go to a file a buffer at a time.
  static char out_buffer[LOG_STDOUT_BUFFER];
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  size_t files = 20000, per_folder = 100;
  int rounds = 3;
  bool unbatched = true, paused = true, known = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--files")) files = std::strtoul(argv[i + 1], nullptr, 10);
    else if (!strcmp(argv[i], "--per-folder")) per_folder = std::max<size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
    else if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (!strcmp(argv[i], "--unbatched")) unbatched = std::strtoul(argv[i + 1], nullptr, 10) != 0;
    else if (!strcmp(argv[i], "--paused")) paused = std::strtoul(argv[i + 1], nullptr, 10) != 0;
    else if (!strcmp(argv[i], "--known")) known = std::strtoul(argv[i + 1], nullptr, 10) != 0;
    else {
      fprintf(stderr,
              "usage: fs_scan_bench [--files N] [--per-folder F] [--rounds R] [--unbatched 0|1] [--paused 0|1] "
              "[--known 0|1]\n");
      return 2;
    }
  }
  zvtest::TempHome home;
  auto account = account_new("p.example", "bob", "pw");
  account->sync_dir = home.path("sync");
  mkdir(account->sync_dir.c_str(), 0700);
  std::vector<std::string> rel;
  printf("full scan of %zu files (folders of %zu, one modification time), %d rounds\n", files, per_folder, rounds);
  fflush(stdout);
  if (!make_files(account->sync_dir, files, per_folder, rel)) {
    fprintf(stderr, "cannot make the tree under %s\n", account->sync_dir.c_str());
    return 1;
  }
  // The scan waits for a saved snapshot version only in its loop; the walk
  // and the item step run here directly.
  zv::set_wait_scale(0.0);
  const std::string log = home.path("scan.log");
  const std::string queue = account_path(account->server, account->login, "/.zvd_fs_events.db3");
  std::vector<double> unknown_s, known_s, find_s, bare_s, unknown_cpu_s, pause_floor_s;
  uint64_t pause_waits = 0;
  uint64_t items_unknown = 0, items_known = 0, entries = 0;
  double unbatched_s = -1, paused_s = -1, lookup = -1;
  size_t rows = 0;
  std::string plan;
  printf("  %-5s %10s %10s %10s %10s %14s %14s\n", "round", "unknown", "known", "find", "bare walk", "unknown/find",
         "known/find");
  {
    zv::make_dirs(account_path(account->server, account->login, ""));
    db_env* db = nullptr;
    int ev = 0;
    {
      const bench::QuietOutput quiet(log);
      db = db_open(account_path(account->server, account->login, "/files.mdb"), account.get(), "bench");
      ev = open_ev_db1(*account);
      if (db != nullptr && ev == 0) InitGidb(*account);
      if (db != nullptr && ev == 0 && unbatched) unbatched_s = scan_unbatched(*account, queue);
    }
    if (db == nullptr || ev != 0) {
      fprintf(stderr, "cannot open the databases (files %s, event queue %i)\n", db ? "open" : "not open", ev);
      return 1;
    }
    for (int round = 1; round <= rounds; ++round) {
      const double f = find_printf(account->sync_dir);
      const double b = bare_walk(account->sync_dir, &entries);
      double u = -1, k = -1, uc = 0;
      {
        const bench::QuietOutput quiet(log);
        uint64_t waits = 0;
        if (empty_queue(queue) && db_delete_all(db) == 0) u = scan(*account, &items_unknown, &uc, &waits);
        if (u >= 0) {
          const double floor = floor_wait_s();
          const double left_out = static_cast<double>(waits) * floor;
          u -= left_out;
          pause_floor_s.push_back(floor);
          pause_waits = waits;
        }
        if (round == rounds) {
          rows = queued_rows(queue);
          lookup = unhinted_lookup_s(queue, rel, &plan);
        }
        if (known) {
          record_every_item(db, rel, per_folder);
          uint64_t waits = 0;
          k = scan(*account, &items_known, nullptr, &waits);
          if (k >= 0) k -= static_cast<double>(waits) * pause_floor_s.back();
        } else {
          k = 0;
        }
      }
      if (u < 0 || k < 0 || f < 0 || (round == rounds && rows < files)) {
        fprintf(stderr, "scan incomplete: %zu rows queued for %zu files (log: %s)\n", rows, files, log.c_str());
        return 1;
      }
      printf("  %-5d %8.2f s %8.2f s %8.2f s %8.2f s %13.1fx %13.1fx\n", round, u, k, f, b, u / f, k / f);
      fflush(stdout);
      unknown_s.push_back(u);
      unknown_cpu_s.push_back(uc);
      known_s.push_back(k);
      find_s.push_back(f);
      bare_s.push_back(b);
    }
    if (paused) {
      // The unknown scan once more, pauses and all.
      const bench::QuietOutput quiet(log);
      zv::set_wait_scale(1.0);
      uint64_t n = 0;
      if (empty_queue(queue) && db_delete_all(db) == 0) paused_s = scan(*account, &n);
      zv::set_wait_scale(0.0);
    }
    const bench::QuietOutput quiet(log);
    close_ev_db();
    CloseGidb();
    db_env_close();
  }
  if ((unbatched && unbatched_s < 0) || (paused && paused_s < 0)) {
    fprintf(stderr, "scan failed (log: %s)\n", log.c_str());
    return 1;
  }
  using bench::median;
  const double um = median(unknown_s), km = median(known_s), fm = median(find_s), bm = median(bare_s);
  const double pauses = static_cast<double>(items_unknown / ENUM_PAUSE_EVERY) * ENUM_PAUSE_MS / 1000.0;
  printf("  medians of %d rounds (the scan's pauses left out: %llu waits scaled to nothing, each still %.2f ms "
         "long, subtracted):\n",
         rounds, static_cast<unsigned long long>(pause_waits), median(pause_floor_s) * 1000.0);
  printf("  unknown tree (empty files database): %8.2f s  %8.1f us/item  %zu rows queued\n", um,
         um * 1e6 / static_cast<double>(items_unknown), rows);
  printf("  unknown tree, CPU of the process:    %8.2f s  %8.1f us/item\n", median(unknown_cpu_s),
         median(unknown_cpu_s) * 1e6 / static_cast<double>(items_unknown));
  printf("  known tree (every item recorded):    %8.2f s  %8.1f us/item\n", km,
         km * 1e6 / static_cast<double>(items_known));
  printf("  find -printf (path, size, time):     %8.2f s  %8.1f us/entry\n", fm,
         fm * 1e6 / static_cast<double>(std::max<uint64_t>(entries, 1)));
  printf("  bare walk (directory reads, a stat): %8.2f s  %8.1f us/entry\n", bm,
         bm * 1e6 / static_cast<double>(std::max<uint64_t>(entries, 1)));
  printf("  ratio to find -printf: unknown %.1fx, known %.1fx (aim: within 5x); to the bare walk: unknown %.1fx, "
         "known %.1fx\n",
         um / fm, km / fm, um / bm, km / bm);
  if (paused)
    printf("  unknown tree with the scan's pauses: %8.2f s (the pauses: %.1f s, %llu items)\n", paused_s, pauses,
           static_cast<unsigned long long>(items_unknown));
  if (unbatched)
    printf("  unknown tree, a commit per row (once): %.2f s  %.1f us/item\n", unbatched_s,
           unbatched_s * 1e6 / static_cast<double>(items_unknown));
  printf("  fatal-upload look-up without the planner hints: %.2f ms per item (x %llu items = %.0f s); plan: %s\n",
         lookup * 1000.0, static_cast<unsigned long long>(items_unknown),
         lookup * static_cast<double>(items_unknown), plan.c_str());
  printf("  peak resident: %.1f MiB\n", static_cast<double>(peak_kib()) / 1024.0);
  return 0;
}
