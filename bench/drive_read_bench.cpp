// The on-demand drive's read path: a file already in the cache folder, read
// sequentially through the mounted drive (`Fendo ... mount`, FUSE, the
// Dokan-style library, the drive's callbacks) and directly from the cache
// folder, in turns, in the same run.
//
//   drive_read_bench [--mib M] [--rounds R] [--block KIB]
//
// Defaults: a 100 MiB file, three rounds, reads of 1 MiB. Each round reads
// the file directly (the page cache holds it), then through the drive
// twice: once after the kernel dropped the drive's cached pages of the file
// (every byte goes through the callbacks, which read the cache file), and
// once more, which the kernel serves from the drive's own cached pages
// while the file is unchanged. Every read is compared byte for byte with the file. Needs FUSE
// (/dev/fuse) and a mount allowed to the user.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_tree.h"
#include "platform/paths.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/mounts.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  size_t mib = 100;
  int rounds = 3;
  size_t block_kib = 1024;
};


// Reads the whole file in blocks and compares it with the expected bytes;
// MiB per second, or -1 on a failure or a difference.
double read_rate(const std::string& path, const std::string& expected, size_t block) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<char> buf(block);
  size_t at = 0;
  bool same = true;
  const double t0 = bench::now_s();
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
    if (at + static_cast<size_t>(n) > expected.size() ||
        std::memcmp(buf.data(), expected.data() + at, static_cast<size_t>(n)) != 0)
      same = false;
    at += static_cast<size_t>(n);
  }
  const double took = bench::now_s() - t0;
  close(fd);
  if (!same || at != expected.size()) return -1;
  return static_cast<double>(expected.size()) / (1024.0 * 1024.0) / took;
}


// The kernel's cached pages of the file under the mount go: the next read
// goes through the drive's callbacks again (the cache file itself stays in
// the page cache, as for the direct read).
bool drop_drive_pages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mib") o.mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") o.rounds = std::atoi(argv[i + 1]);
    else if (a == "--block") o.block_kib = std::strtoull(argv[i + 1], nullptr, 10);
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

  const std::string cache = zv::cache_home() + "/zv_disk_cache/ann@127.0.0.1";
  fs::create_directories(cache);
  const std::string data = zvtest::random_bytes(o.mib << 20, 7);
  const std::string direct = cache + "/big.bin";
  {
    FILE* f = fopen(direct.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) return 1;
    fclose(f);
  }

  const std::string point = home.path("mnt");
  fs::create_directories(point);
  zvtest::FendoProcess fendo({emu.server(), "ann", "pw", "mount", point}, home.path("run"));
  if (!zvtest::wait_mount_type(point, zvtest::DRIVE_FS_TYPE)) {
    fprintf(stderr, "the drive did not mount:\n%s\n", fendo.err().c_str());
    return 1;
  }
  const std::string mounted = point + "/big.bin";
  const size_t block = o.block_kib << 10;

  std::vector<double> direct_rates, drive_rates, cached_rates;
  for (int r = 0; r < o.rounds; ++r) {
    const double d = read_rate(direct, data, block);
    if (!drop_drive_pages(mounted)) return 1;
    const double m = read_rate(mounted, data, block);
    const double c = read_rate(mounted, data, block);
    if (d < 0 || m < 0 || c < 0) {
      fprintf(stderr, "round %d: a read failed or differed\n", r + 1);
      return 1;
    }
    printf("round %d: direct %.0f MiB/s, drive %.0f MiB/s, drive again %.0f MiB/s\n", r + 1, d, m, c);
    direct_rates.push_back(d);
    drive_rates.push_back(m);
    cached_rates.push_back(c);
  }
  fendo.stop(SIGTERM);
  const int code = fendo.wait_exit();

  const double d = bench::median(direct_rates), m = bench::median(drive_rates), c = bench::median(cached_rates);
  printf("\n%zu MiB, reads of %zu KiB, median of %d rounds:\n", o.mib, o.block_kib, o.rounds);
  printf("  directly from the cache folder  %8.0f MiB/s\n", d);
  printf("  through the drive               %8.0f MiB/s  (%.2fx direct)\n", m, m / d);
  printf("  through the drive, again        %8.0f MiB/s  (%.2fx direct)\n", c, c / d);
  printf("  target: through the drive at least 0.50x direct: %s\n", m / d >= 0.5 ? "met" : "NOT met");
  if (code != 0) fprintf(stderr, "Fendo ended with %d\n", code);
  return code == 0 ? 0 : 1;
}
