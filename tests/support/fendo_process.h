// The real Fendo binary (FENDO_BIN) in end-to-end tests: run to its end, or
// started in the background and watched through its output files. It
// inherits the test's environment, so make the TempHome (and set
// ZV_WAIT_SCALE) first.
//
//   zvtest::FendoRun r = zvtest::run_fendo({"127.0.0.1:1", "ann", "pw", "dbc"});
//   EXPECT_EQ(r.code, 3);
//
//   zvtest::FendoProcess d({server, "ann", "pw", "syncd", folder}, home.path("run"));
//   ASSERT_TRUE(d.wait_output("Prepare"));
//   d.stop(SIGTERM);
//   EXPECT_EQ(d.wait_exit(), 0);
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zvtest {

struct FendoRun {
  int code = -1;  // exit code; -1 when it did not end by itself in time or was killed
  std::string out, err;
};

// Runs Fendo with the arguments (after the program path) until it ends.
FendoRun run_fendo(const std::vector<std::string>& args,
                   std::chrono::milliseconds deadline = std::chrono::seconds(60));
// The same for another program of the suite (Zelvora, ZelvoraUriRegistrar).
FendoRun run_program(const std::string& bin, const std::vector<std::string>& args,
                     std::chrono::milliseconds deadline = std::chrono::seconds(60));
// Fendo without the capabilities that let root pass file permissions (DAC
// override and read search, owner override): a folder the user may not
// read stays closed to it, as for any other user.
FendoRun run_fendo_without_file_caps(const std::vector<std::string>& args,
                                     std::chrono::milliseconds deadline = std::chrono::seconds(60));

class FendoProcess {
 public:
  // Starts Fendo; standard output and error go to "<dir>/fendo.out" and
  // "<dir>/fendo.err" (dir is made when missing).
  FendoProcess(const std::vector<std::string>& args, const std::string& dir);
  // Another program; its output goes to "<dir>/<program name>.out" and ".err".
  // drop_file_caps: as run_fendo_without_file_caps.
  FendoProcess(const std::string& bin, const std::vector<std::string>& args, const std::string& dir,
               bool drop_file_caps = false);
  // Kills a process still running.
  ~FendoProcess();
  FendoProcess(const FendoProcess&) = delete;
  FendoProcess& operator=(const FendoProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Started and not ended yet (reaps it once it has ended).
  bool running() { return started() && !poll_exit(); }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard output holds the text; false when the deadline
  // passes or the process ended without it.
  bool wait_output(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  void stop(int sig);
  // The exit code, or -1 when it did not end in time (it is then killed) or
  // ended by a signal.
  int wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  int code_ = -1;
  bool ended_ = false;
  bool poll_exit();
};

// The last line of a program's output (trailing newlines left out).
inline std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

}  // namespace zvtest
