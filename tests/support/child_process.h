// Runs a piece of a test in a forked child and hands back its exit code.
//
// With drop_file_caps the child first gives up the capabilities that let
// root ignore file permissions (DAC override, DAC read search, owner
// override), so a read-only folder refuses changes even when the tests run
// as root. The child never returns into GoogleTest: fn's result is its exit
// code (use distinct codes per check to see which one failed).
#pragma once
#include <functional>
#include <string>

namespace zvtest {

// Exit code of the child, or -1 when it did not end normally.
int run_in_child(const std::function<int()>& fn, bool drop_file_caps = false);

// The same in two steps, for children that run at the same time.
int start_child(const std::function<int()>& fn, bool drop_file_caps = false);  // pid or -1
int wait_child(int pid);                                                      // exit code or -1

// Another process holding a file open: a child opens the path with the
// flags and keeps it open until finish(). start() is true once it holds it.
struct FileHolder {
  int pid = -1;
  int ready[2] = {-1, -1};
  int go[2] = {-1, -1};
  bool start(const std::string& path, int flags);
  int finish();  // the child's exit code (0), or below 0
};

}  // namespace zvtest
