// The on-demand drive's listing and first open: a portal drive of N items
// (default 20,000: folders of 100 one-byte files) and one 1 MiB file is
// mounted with an empty cache (`Fendo ... mount`, FUSE); once the first pull
// pass has filled the files database, `find MOUNT | wc -l` lists the whole
// tree (no file is fetched), and the 1 MiB file is opened for the first time
// (the download on open) until its first byte is read. The reference is
// `find` over the same tree on the local disk, and the time of a plain
// Download of the 1 MiB file from the emulator with curl.
//
//   drive_list_bench [--files N] [--rounds R]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Lines `find DIR` prints, and the seconds it took.
long find_count(const std::string& dir, double* took) {
  const double t0 = bench::now_s();
  FILE* p = popen(("find '" + dir + "' | wc -l").c_str(), "r");
  if (!p) return -1;
  long n = -1;
  if (fscanf(p, "%ld", &n) != 1) n = -1;
  pclose(p);
  *took = bench::now_s() - t0;
  return n;
}

// Seconds from open to the first byte read; -1 on a failure.
double first_byte(const std::string& path) {
  const double t0 = bench::now_s();
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  char c;
  const ssize_t n = read(fd, &c, 1);
  const double took = bench::now_s() - t0;
  close(fd);
  return n == 1 ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 20000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") files = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (!zvtest::fuse_usable()) {
    fprintf(stderr, "%s\n", zvtest::NO_FUSE);
    return 0;
  }
  zvtest::TempHome home;
  const std::string seed = home.path("seed");
  std::vector<std::pair<std::string, uint64_t>> made;
  if (!bench::make_tree(seed, files, 1, 0, made)) return 1;
  fs::create_directories(seed + "/big");
  {
    const std::string one = zvtest::random_bytes(1 << 20, 5);
    if (!zvtest::write_file(seed + "/big/one.bin", one)) return 1;
  }
  printf("drive listing: %zu files of 1 byte and one of 1 MiB (seeding the emulator...)\n", files);
  zvtest::PortalEmu emu(zvtest::PortalOptions().with_users({"ann:pw"}).with_seed(seed));
  if (!emu.ok()) {
    fprintf(stderr, "emulator: %s\n", emu.error().c_str());
    return 1;
  }
  zvtest::emu_account(emu, "ann", "pw");
  double local_took = 0;
  const long want = find_count(seed, &local_took);

  const std::string point = home.path("mnt");
  fs::create_directories(point);
  const double t_mount = bench::now_s();
  zvtest::FendoProcess fendo({emu.server(), "ann", "pw", "mount", point}, home.path("run"));
  if (!zvtest::wait_mount_type(point, zvtest::DRIVE_FS_TYPE)) {
    fprintf(stderr, "the drive did not mount:\n%s\n", fendo.err().c_str());
    return 1;
  }
  // The first pull pass fills the files database; until then the listing
  // is short.
  double took = 0;
  long got = 0;
  while ((got = find_count(point, &took)) != want) {
    if (bench::now_s() - t_mount > 600) {
      fprintf(stderr, "the drive lists %ld of %ld entries\n", got, want);
      return 1;
    }
    usleep(200000);
  }
  printf("mount to a full listing (first pull pass included): %.2f s\n", bench::now_s() - t_mount);
  std::vector<double> drive_find, local_find;
  for (int r = 0; r < rounds; ++r) {
    double d = 0, l = 0;
    if (find_count(point, &d) != want || find_count(seed, &l) != want) return 1;
    drive_find.push_back(d);
    local_find.push_back(l);
  }
  const std::string cache = zv::cache_home() + "/zv_disk_cache/ann@127.0.0.1";
  const bool nothing_fetched = !fs::exists(cache + "/big/one.bin");

  // First byte of the 1 MiB file: first open (download), then from the cache.
  const double first = first_byte(point + "/big/one.bin");
  const double again = first_byte(point + "/big/one.bin");
  // Reference: the same bytes straight from the emulator's drive, by curl.
  const double t0 = bench::now_s();
  const std::string plain = emu.file("/big/one.bin");
  const double plain_took = bench::now_s() - t0;

  fendo.stop(SIGTERM);
  const int code = fendo.wait_exit();
  const double d = bench::median(drive_find), l = bench::median(local_find);
  printf("\n%ld entries, median of %d rounds:\n", want, rounds);
  printf("  find on the local disk          %8.3f s\n", l);
  printf("  find on the drive (no download) %8.3f s  (%.1fx local)%s\n", d, d / l,
         nothing_fetched ? "" : "  (a file was fetched!)");
  printf("first byte of a 1 MiB file:\n");
  printf("  first open (download on open)   %8.1f ms\n", first * 1000);
  printf("  again (from the cache)          %8.1f ms\n", again * 1000);
  printf("  the file fetched from the emulator directly %6.1f ms (%zu bytes)\n", plain_took * 1000, plain.size());
  if (code != 0) fprintf(stderr, "Fendo ended with %d\n", code);
  return code == 0 && first >= 0 && nothing_fetched ? 0 : 1;
}
