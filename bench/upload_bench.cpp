// Uploads: a tree of N small files and one large file sent to the portal
// emulator on loopback through upload_file (folders made on the way, parts,
// commits, records), against the same tree sent to `rclone serve webdav`
// on loopback by a sequential loop of WebDAV requests on one kept-alive
// connection (a MKCOL per folder, a PUT per file: the floor of one
// connection) and by `rclone copy`. They run in turns, in the same run.
//
//   upload_bench [--files N] [--file-size BYTES] [--big-mib M] [--rounds R]
//
// Defaults: 2,000 files of 4 KiB in folders of 100, one 100 MiB file, two
// rounds. Each round starts from an empty drive (a fresh emulator state, a
// fresh home with its own files database) and ends with a check that the
// drive holds the tree, every path and byte. upload_file's log goes to the
// round's home, as a daemon's would go to its log file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_tree.h"
#include "config.h"
#include "fs_event2_db.h"
#include "sdb.h"
#include "support/client_account.h"
#include "support/portal_emu.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"
#include "upload.h"

namespace fs = std::filesystem;

namespace {

// Standard output and error go to a file while the object lives.
class Diverted {
 public:
  explicit Diverted(const std::string& file) {
    fflush(stdout);
    fflush(stderr);
    out_ = dup(1);
    err_ = dup(2);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  ~Diverted() {
    fflush(stdout);
    fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
  }

 private:
  int out_, err_;
};

double run_fendo(const std::string& seed, const std::vector<std::pair<std::string, uint64_t>>& files) {
  zvtest::TempHome home;  // before the emulator: its state goes under this home's TMPDIR
  zvtest::PortalEmu emu(zvtest::PortalOptions().with_users({"demo:demo"}));
  if (!emu.ok()) {
    fprintf(stderr, "emulator: %s\n", emu.error().c_str());
    return -1;
  }
  std::unique_ptr<Account> a = zvtest::emu_account(emu, "demo", "demo");
  a->sync_dir = seed;
  const std::string db_file = account_path(a->server, a->login, "/files.mdb");
  db_env* db = db_open(db_file, a.get(), "bench");
  if (!db || open_ev_db1(*a) != 0) return -1;
  double took = -1;
  int failed = 0;
  std::string first_failure;
  {
    Diverted log(home.path("upload.log"));
    const double start = bench::now_s();
    for (const auto& [rel, size] : files) {
      std::string reply;
      int err = 0;
      uint64_t version = 0;
      const std::string path = "/" + rel;
      const int rc = upload_file(*a, db, path.c_str(), nullptr, &reply, 100, &err, &version);
      if (rc != 0 && failed++ == 0) first_failure = path + ": " + std::to_string(rc);
    }
    took = bench::now_s() - start;
  }
  close_ev_db();
  db_env_close();
  curl_cached_cleanup_all();
  if (failed) {
    fprintf(stderr, "Fendo: %d uploads failed, first %s; log %s\n", failed, first_failure.c_str(),
            home.path("upload.log").c_str());
    return -1;
  }
  const std::string diff = zvtest::tree_diff(zvtest::local_tree(seed), zvtest::portal_tree(emu));
  if (!diff.empty()) {
    fprintf(stderr, "Fendo: the drive differs from the tree:\n%s", diff.c_str());
    return -1;
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o;
  zvtest::TempHome base;
  const std::string seed = base.path("seed");
  std::vector<std::pair<std::string, uint64_t>> files;
  if (int code = bench::start(argc, argv, "upload", o, seed, files)) return code;
  std::vector<double> fendo_s, rclone_s, put_s;
  for (int round = 1; round <= o.rounds; ++round) {
    const double f = run_fendo(seed, files);
    const double r = bench::rclone_copy(seed, base.path("rclone_dest"));
    const double p = bench::put_loop(seed, files, base.path("put_dest")).seconds;
    printf("round %d: upload_file %.2f s, PUT loop %.2f s, rclone %.2f s\n", round, f, p, r);
    fflush(stdout);
    if (f < 0 || r < 0 || p < 0) return 1;
    fendo_s.push_back(f);
    rclone_s.push_back(r);
    put_s.push_back(p);
  }
  const double fm = bench::median(fendo_s), rm = bench::median(rclone_s), pm = bench::median(put_s);
  printf("median: upload_file %.2f s, PUT loop on one connection %.2f s, rclone %.2f s; ratio %.2fx the PUT loop, "
         "%.2fx rclone\n",
         fm, pm, rm, fm / pm, fm / rm);
  printf("upload_file: %.0f files/s, %.1f MiB/s\n", static_cast<double>(files.size()) / fm,
         (static_cast<double>(o.files * o.file_size) + static_cast<double>(o.big_mib << 20)) / 1048576.0 / fm);
  return 0;
}
