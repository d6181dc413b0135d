// What the benchmarks share: a tree of random files in folders of 100 and
// one large file, the clock, the median of the rounds, and `rclone serve
// webdav` (Debian's rclone) in the background as the reference's peer.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The tree and rounds of a run: [--files N] [--file-size BYTES]
// [--big-mib M] [--per-folder F] [--rounds R] [--idle-s S] [--webdav 0|1]
// [--connections C] (the connections of the benchmarked transfers: the
// down-sync's or the up-sync's; 0: the daemon's default);
// defaults 2,000 files of 4 KiB in folders of 100, one 100 MiB file, three
// rounds (the median of an odd count), two minutes of idle measured after
// the last round where a benchmark measures it, the WebDAV reference run.
struct Options {
  size_t files = 2000;
  size_t file_size = 4096;
  size_t big_mib = 100;
  size_t per_folder = 100;
  int rounds = 3;
  int idle_s = 120;
  bool webdav = true;
  int connections = 0;
};
// False (after the usage line on standard error) for an unknown option.
bool parse_options(int argc, char** argv, Options& o);

// The start every tree benchmark shares: the options, the title line
// "<what> of N files of S bytes and one of M MiB, over loopback", and the
// tree in dir. 0, or the exit code (2 usage, 1 the tree failed).
int start(int argc, char** argv, const char* what, Options& o, const std::string& dir,
          std::vector<std::pair<std::string, uint64_t>>& files);

double now_s();
// Starts a program found on PATH with its output (and, with quiet_errors,
// its error stream) going to /dev/null: the pid, or -1.
pid_t spawn_quiet(std::vector<std::string> args, bool quiet_errors = true);
// User and system CPU seconds of a process so far (0 when it is gone).
double cpu_s(pid_t pid);
double median(std::vector<double> v);
// Waits until the file has not grown for quiet_s seconds (a daemon whose log
// stays still has nothing left to do), at most max_s; the seconds waited.
double wait_log_still(const std::string& path, double quiet_s, double max_s);

// "dir<i/per_folder>/file<i>.bin" of file_size random bytes each, then
// "big/large file.bin" of big_mib MiB (none when 0). The relative path and
// size of every file go to files. False when a file cannot be written.
bool make_tree(const std::string& dir, size_t count, size_t file_size, size_t big_mib,
               std::vector<std::pair<std::string, uint64_t>>& files, size_t per_folder = 100);

// What a reference run cost: wall seconds (-1 when it failed), the CPU
// seconds of its own process (user and system), and that process's peak
// resident memory.
struct RunStats {
  double seconds = -1;
  double cpu = 0;
  double peak_mib = 0;
};

// `rclone copy FROM TO` with the remote ":<kind>:" at 127.0.0.1:port (one
// of FROM and TO names it) and the extra arguments (e.g. "--transfers",
// "1"); the client's figures (its server's CPU is the server's: cpu_s of
// RcloneServer::pid).
RunStats rclone_run_stats(const std::string& from, const std::string& to, const std::string& kind, int port,
                          const std::vector<std::string>& extra = {});
// The same; the seconds it took, -1 when it failed.
double rclone_run(const std::string& from, const std::string& to, const std::string& kind, int port);
// `rclone copy` of seed to `rclone serve webdav` of dest (emptied first) on
// loopback; the seconds of the copy, or -1 when it failed or the copy
// differs from the seed. *client and *server (optional): the client's
// figures and the server's CPU seconds during the copy.
double rclone_copy(const std::string& seed, const std::string& dest, RunStats* client = nullptr,
                   double* server_cpu = nullptr);

// The floor of one connection for an upload: every file of seed (as
// make_tree lists them) sent by one sequential loop of WebDAV requests
// (MKCOL for each new folder, one PUT per file) over one kept-alive libcurl
// handle to `rclone serve webdav` of dest (emptied first). The loop's
// figures (its CPU is this thread's); -1 seconds when a request failed or
// the copy differs from the seed. *server_cpu (optional): the server's CPU
// seconds during the loop.
RunStats put_loop(const std::string& seed, const std::vector<std::pair<std::string, uint64_t>>& files,
                  const std::string& dest, double* server_cpu = nullptr);

// `rclone serve <kind> DIR` ("webdav" or "http") on 127.0.0.1:port for the
// life of the object.
class RcloneServer {
 public:
  RcloneServer(const std::string& dir, int port, bool read_only, const std::string& kind = "webdav");
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  ~RcloneServer();
  RcloneServer(const RcloneServer&) = delete;
  RcloneServer& operator=(const RcloneServer&) = delete;
  // Waits (at most 10 s) until the server takes connections.
  bool ready() const;

 private:
  int port_;
  pid_t pid_ = -1;
};

// While it lives, standard output is appended to the file log and standard
// error goes nowhere: a run's log lines stay out of its figures.
class QuietOutput {
 public:
  explicit QuietOutput(const std::string& log);
  ~QuietOutput();
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;

 private:
  int saved_out_, saved_err_;
};

}  // namespace bench
