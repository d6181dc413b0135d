// fio on the on-demand drive against a local folder: sequential and random
// writes (each verified afterwards with crc32c, the verify read counted as
// the job's reads) and sequential and random reads, on the mounted drive
// (`Fendo ... mount`, an empty emulator as its portal) and on a folder of
// the same file system as the drive's cache, in turns, in the same run.
//
//   drive_fio_bench [--mib M] [--rounds R]
//
// Defaults: files of 256 MiB (random jobs: 64 MiB), three rounds, buffered
// synchronous I/O (psync), blocks of 1 MiB sequential and 4 KiB random.
// Prints each job's MiB/s on both and the ratio drive/local (medians).
// Needs FUSE and fio.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_tree.h"
#include "support/client_account.h"
#include "support/fendo_process.h"
#include "support/mounts.h"
#include "support/portal_emu.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

struct Job {
  const char* name;
  const char* rw;
  const char* bs;
  bool verify;  // written, then read back and checked (crc32c): both figures
  bool small;   // the random jobs use a quarter of the size
};

const Job kJobs[] = {
    {"sequential", "write", "1M", true, false},
    {"random", "randwrite", "4k", true, true},
    {"sequential read", "read", "1M", false, false},
    {"random read", "randread", "4k", false, true},
};

struct Rates {
  double write = -1;  // MiB/s; -1: none
  double read = -1;
};

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// One fio job in dir: MiB/s of its writes and of its reads (a verify
// read, or the reads of a read job); a failed job (a verify that found a
// difference fails it) gives write and read -1.
Rates fio_rates(const std::string& dir, const Job& j, size_t mib) {
  Rates out;
  const size_t size = j.small ? mib / 4 : mib;
  std::string cmd = "fio --output-format=json --name=job --ioengine=psync --directory='" + dir + "' --filename=" +
                    std::string(j.small ? "random" : "sequential") + ".dat --invalidate=0 --rw=" + j.rw + " --bs=" + j.bs +
                    " --size=" + std::to_string(size) + "M";
  if (j.verify) cmd += " --verify=crc32c --do_verify=1 --verify_fatal=1";
  cmd += " 2>/dev/null";
  int status = -1;
  const std::string text = run(cmd, &status);
  if (status != 0) return out;
  const nlohmann::json r = nlohmann::json::parse(text, nullptr, false);
  if (!r.is_object() || !r.contains("jobs") || r["jobs"].empty()) return out;
  const nlohmann::json& job = r["jobs"][0];
  if (job.value("error", 0) != 0) return out;
  out.write = job["write"].value("bw", 0.0) / 1024.0;  // KiB/s
  out.read = job["read"].value("bw", 0.0) / 1024.0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (!zvtest::fuse_usable()) {
    fprintf(stderr, "%s\n", zvtest::NO_FUSE);
    return 0;
  }
  int status = -1;
  run("fio --version 2>/dev/null", &status);
  if (status != 0) {
    fprintf(stderr, "fio is missing (scripts/setup.sh installs it)\n");
    return 1;
  }
  zvtest::TempHome home;
  zvtest::PortalEmu emu(zvtest::PortalOptions().with_users({"ann:pw"}));
  if (!emu.ok()) {
    fprintf(stderr, "emulator: %s\n", emu.error().c_str());
    return 1;
  }
  zvtest::emu_account(emu, "ann", "pw");
  const std::string point = home.path("mnt");
  const std::string local = home.path("local");
  fs::create_directories(point);
  fs::create_directories(local);
  zvtest::FendoProcess fendo({emu.server(), "ann", "pw", "mount", point}, home.path("run"));
  if (!zvtest::wait_mount_type(point, zvtest::DRIVE_FS_TYPE)) {
    fprintf(stderr, "the drive did not mount:\n%s\n", fendo.err().c_str());
    return 1;
  }
  fs::create_directories(point + "/fio");

  printf("fio on the drive against a local folder: files of %zu MiB (random jobs %zu MiB), psync, %d rounds\n", mib,
         mib / 4, rounds);
  // Figures by name: "<job> write", "<job> verify read", "<job>".
  std::map<std::string, std::vector<double>> drive, folder;
  std::vector<std::string> names;
  for (const Job& j : kJobs) {
    if (j.verify) {
      names.push_back(std::string(j.name) + " write");
      names.push_back(std::string(j.name) + " write, verify read");
    } else {
      names.push_back(j.name);
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (const Job& j : kJobs) {
      for (const bool on_drive : {true, false}) {
        const Rates got = fio_rates(on_drive ? point + "/fio" : local, j, mib);
        if (got.read < 0) {
          fprintf(stderr, "fio %s on %s failed\n", j.name, on_drive ? "the drive" : "the folder");
          return 1;
        }
        auto& into = on_drive ? drive : folder;
        if (j.verify) {
          into[std::string(j.name) + " write"].push_back(got.write);
          into[std::string(j.name) + " write, verify read"].push_back(got.read);
        } else {
          into[j.name].push_back(got.read);
        }
      }
    }
    printf("  round %d done\n", r + 1);
  }
  printf("\n%-34s %12s %12s %8s\n", "job (median)", "drive MiB/s", "local MiB/s", "ratio");
  for (const std::string& n : names) {
    const double d = bench::median(drive[n]), f = bench::median(folder[n]);
    printf("%-34s %12.0f %12.0f %7.2fx\n", n.c_str(), d, f, d / f);
  }
  fendo.stop(SIGTERM);
  const int code = fendo.wait_exit();
  if (code != 0) fprintf(stderr, "Fendo ended with %d\n", code);
  return code == 0 ? 0 : 1;
}
