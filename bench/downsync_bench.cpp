// Down-sync: a drive of N small files and one large file, from the portal
// emulator on loopback into an empty folder by the Fendo daemon (pull,
// down-sync, downloads), against the same tree copied by `rclone copy` from
// `rclone serve webdav` on loopback. The two run in turns, in the same run.
//
//   downsync_bench [--files N] [--file-size BYTES] [--big-mib M] [--rounds R]
//
// Defaults: 2,000 files of 4 KiB in folders of 100, one 100 MiB file, two
// rounds. Fendo's time runs from its start to the moment the whole tree is
// in the folder (every file at its size, no temporary file left); its peak
// memory is the process's high-water resident size at that moment. Each
// Fendo round has a fresh home (settings, account, files database), so each
// one downloads the whole drive. Fendo's log goes to the round's home.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_tree.h"
#include "config.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/portal_emu.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace fs = std::filesystem;

namespace {


// The files in place at their size; `done` when that is all of them and no
// temporary ".part" file is left.
size_t files_in_place(const std::string& dest, const std::vector<std::pair<std::string, uint64_t>>& files,
                      bool* done) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& [rel, size] : files)
    if (fs::file_size(dest + "/" + rel, ec) == size && !ec) ++n;
  bool part = false;
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".part") part = true;
  *done = n == files.size() && !part && !ec;
  return n;
}

size_t peak_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

struct FendoRound {
  double seconds = -1;
  size_t peak_kib = 0;
};

FendoRound run_fendo(zvtest::PortalEmu& emu, const std::string& seed,
                     const std::vector<std::pair<std::string, uint64_t>>& files) {
  FendoRound r;
  zvtest::TempHome home;  // fresh settings and account: the whole drive is downloaded
  zvtest::emu_account(emu, "demo", "demo");
  const std::string dest = home.path("Drive");
  fs::create_directories(dest);
  const double start = bench::now_s();
  zvtest::FendoProcess fendo({emu.server(), "demo", "demo", "syncd", dest}, home.path("run"));
  if (!fendo.started()) return r;
  // Given up after a minute without a new file in place.
  size_t last_count = 0;
  double last_progress = start;
  while (bench::now_s() - last_progress < 60) {
    bool done = false;
    const size_t count = files_in_place(dest, files, &done);
    if (done) {
      r.seconds = bench::now_s() - start;
      r.peak_kib = peak_rss_kib(fendo.pid());
      break;
    }
    if (count != last_count) {
      last_count = count;
      last_progress = bench::now_s();
    }
    if (fendo.wait_output("\nEXIT", std::chrono::milliseconds(0))) break;  // ended by itself
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fendo.stop(SIGTERM);
  fendo.wait_exit(std::chrono::seconds(120));
  if (r.seconds >= 0) {
    const std::string diff = zvtest::tree_diff(zvtest::local_tree(seed), zvtest::local_tree(dest));
    if (!diff.empty()) {
      fprintf(stderr, "Fendo: the folder differs from the drive:\n%s", diff.c_str());
      r.seconds = -1;
    }
  } else {
    fprintf(stderr, "Fendo did not complete the tree; its log: %s\n", home.path("run/fendo.out").c_str());
  }
  return r;
}

double run_rclone(int port, const std::string& dest) {
  fs::remove_all(dest);
  fs::create_directories(dest);
  const double start = bench::now_s();
  const int rc = zvtest::run_program({"rclone", "copy", ":webdav:", dest, "--webdav-url",
                                      "http://127.0.0.1:" + std::to_string(port), "--config", "/dev/null"});
  const double took = bench::now_s() - start;
  return rc == 0 ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o;
  zvtest::TempHome base;
  const std::string seed = base.path("seed");
  std::vector<std::pair<std::string, uint64_t>> files;
  if (int code = bench::start(argc, argv, "down-sync", o, seed, files)) return code;
  zvtest::PortalEmu emu(zvtest::PortalOptions().with_users({"demo:demo"}).with_seed(seed));
  if (!emu.ok()) {
    fprintf(stderr, "emulator: %s\n", emu.error().c_str());
    return 1;
  }
  const int port = zvtest::unused_port();
  bench::RcloneServer rclone(seed, port, true);
  if (!rclone.ready()) {
    fprintf(stderr, "rclone serve webdav did not start\n");
    return 1;
  }

  std::vector<double> fendo_s, rclone_s;
  size_t peak = 0;
  for (int round = 1; round <= o.rounds; ++round) {
    const FendoRound f = run_fendo(emu, seed, files);
    const double r = run_rclone(port, base.path("rclone_dest"));
    printf("round %d: Fendo %.2f s (peak resident %.1f MiB), rclone %.2f s\n", round, f.seconds,
           static_cast<double>(f.peak_kib) / 1024.0, r);
    fflush(stdout);
    if (f.seconds < 0 || r < 0) return 1;
    fendo_s.push_back(f.seconds);
    rclone_s.push_back(r);
    peak = std::max(peak, f.peak_kib);
  }
  const double fm = bench::median(fendo_s), rm = bench::median(rclone_s);
  printf("median: Fendo %.2f s, rclone %.2f s, ratio %.2fx\n", fm, rm, fm / rm);
  printf("Fendo: %.0f files/s, %.1f MiB/s, peak resident %.1f MiB\n", static_cast<double>(files.size()) / fm,
         (static_cast<double>(o.files * o.file_size) + static_cast<double>(o.big_mib << 20)) / 1048576.0 / fm,
         static_cast<double>(peak) / 1024.0);
  return 0;
}
