// First reads on the on-demand drive: files that live on the portal only
// (the emulator) are read through the mounted drive (`Fendo ... mount`),
// which downloads each into its cache folder on its first open. Ten at
// once (ten reading threads) against the same number one at a time, in the
// same run; meanwhile another thread opens and stats a file already in the
// cache again and again, and its slowest and median answer are kept.
//
//   drive_fetch_bench [--files N] [--mib M] [--latency-ms L] [--rounds R]
//
// Defaults: 10 files of 8 MiB, rounds with the portal answering at once
// and with 300 ms before each download's answer (a portal farther away
// than loopback), three rounds each. Every byte read is compared. Needs FUSE.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_tree.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/mounts.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  int files = 10;
  size_t mib = 8;
  int latency_ms = 300;
  int rounds = 3;
};

std::string content_of(int round, int i, size_t bytes) { return zvtest::random_bytes(bytes, 1000 * round + i); }

// Opens, stats and closes the cached file until stop; the latency of each
// in ms.
void probe(const std::string& path, const std::atomic<bool>& stop, std::vector<double>& out) {
  while (!stop) {
    const double t0 = bench::now_s();
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat st {};
    if (fd >= 0) {
      fstat(fd, &st);
      close(fd);
    }
    out.push_back((bench::now_s() - t0) * 1000.0);
    usleep(2000);
  }
}

struct Run {
  double seconds = -1;
  double probe_median_ms = 0;
  double probe_max_ms = 0;
};

// Reads the round's files (parallel: one thread each); the wall time, with
// the cached file's probe alongside. seconds -1 when a read differed.
Run read_files(const std::string& point, const std::string& prefix, int round, const Options& o, bool parallel) {
  std::atomic<bool> stop{false};
  std::vector<double> lat;
  std::thread prober(probe, point + "/cached.txt", std::cref(stop), std::ref(lat));
  std::atomic<int> bad{0};
  const auto one = [&](int i) {
    const std::string got = zvtest::read_file_text(point + "/" + prefix + std::to_string(i) + ".bin");
    if (got != content_of(round, i, o.mib << 20)) ++bad;
  };
  const double t0 = bench::now_s();
  if (parallel) {
    std::vector<std::thread> readers;
    for (int i = 0; i < o.files; ++i) readers.emplace_back(one, i);
    for (auto& t : readers) t.join();
  } else {
    for (int i = 0; i < o.files; ++i) one(i);
  }
  Run r;
  r.seconds = bench::now_s() - t0;
  stop = true;
  prober.join();
  if (bad) r.seconds = -1;
  r.probe_median_ms = bench::median(lat);
  r.probe_max_ms = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") o.files = std::atoi(argv[i + 1]);
    else if (a == "--mib") o.mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--latency-ms") o.latency_ms = std::atoi(argv[i + 1]);
    else if (a == "--rounds") o.rounds = std::atoi(argv[i + 1]);
  }
  if (!zvtest::fuse_usable()) {
    fprintf(stderr, "%s\n", zvtest::NO_FUSE);
    return 0;
  }
  zvtest::TempHome home;
  zvtest::PortalEmu emu(zvtest::PortalOptions().with_users({"ann:pw"}));
  if (!emu.ok()) {
    fprintf(stderr, "emulator: %s\n", emu.error().c_str());
    return 1;
  }
  zvtest::emu_account(emu, "ann", "pw");
  const int latencies[] = {0, o.latency_ms};
  // Every round reads files it has not read before: one set per round,
  // latency and way of reading.
  for (int l = 0; l < 2; ++l)
    for (int r = 0; r < o.rounds; ++r)
      for (const char* way : {"p", "s"})
        for (int i = 0; i < o.files; ++i)
          emu.put("/" + std::string(way) + std::to_string(l) + "_" + std::to_string(r) + "_" + std::to_string(i) + ".bin",
                  content_of(r, i, o.mib << 20));
  emu.put("/cached.txt", "in the cache");

  const std::string point = home.path("mnt");
  fs::create_directories(point);
  zvtest::FendoProcess fendo({emu.server(), "ann", "pw", "mount", point}, home.path("run"));
  if (!zvtest::wait_mount_type(point, zvtest::DRIVE_FS_TYPE)) {
    fprintf(stderr, "the drive did not mount:\n%s\n", fendo.err().c_str());
    return 1;
  }
  for (int i = 0; i < 600 && zvtest::read_file_text(point + "/cached.txt") != "in the cache"; ++i) usleep(50000);

  printf("%d files of %zu MiB read through the drive on their first open, ten at once against one at a time\n",
         o.files, o.mib);
  for (int l = 0; l < 2; ++l) {
    if (latencies[l] > 0)
      emu.fail("action=Download&count=-1&delay=" + std::to_string(latencies[l]));
    else
      emu.clear_faults();
    std::vector<double> par, seq, par_med, par_max, seq_med, seq_max;
    for (int r = 0; r < o.rounds; ++r) {
      const std::string tag = std::to_string(l) + "_" + std::to_string(r) + "_";
      const Run s = read_files(point, "s" + tag, r, o, false);
      const Run p = read_files(point, "p" + tag, r, o, true);
      if (s.seconds < 0 || p.seconds < 0) {
        fprintf(stderr, "a read differed\n");
        return 1;
      }
      printf("  latency %d ms, round %d: one at a time %.2f s (cached open+stat median %.1f ms, worst %.1f ms), "
             "at once %.2f s (median %.1f ms, worst %.1f ms)\n",
             latencies[l], r + 1, s.seconds, s.probe_median_ms, s.probe_max_ms, p.seconds, p.probe_median_ms,
             p.probe_max_ms);
      seq.push_back(s.seconds);
      par.push_back(p.seconds);
      seq_med.push_back(s.probe_median_ms);
      seq_max.push_back(s.probe_max_ms);
      par_med.push_back(p.probe_median_ms);
      par_max.push_back(p.probe_max_ms);
    }
    const double sm = bench::median(seq), pm = bench::median(par);
    printf("latency %d ms, median of %d rounds: one at a time %.2f s, at once %.2f s (%.2fx faster); "
           "a cached file's open and stat meanwhile: median %.1f ms, worst %.1f ms (one at a time: %.1f, %.1f)\n",
           latencies[l], o.rounds, sm, pm, sm / pm, bench::median(par_med), bench::median(par_max),
           bench::median(seq_med), bench::median(seq_max));
  }
  emu.clear_faults();
  fendo.stop(SIGTERM);
  const int code = fendo.wait_exit();
  if (code != 0) fprintf(stderr, "Fendo ended with %d\n", code);
  return code == 0 ? 0 : 1;
}
