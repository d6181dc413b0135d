// The Fendo executable: everything runs in fendo_main (main_entry), on a
// copy of the arguments; the process's own copy of the password is
// overwritten first, so that other local users cannot read it in
// /proc/PID/cmdline.
#include <string>
#include <vector>

#include "log_line.h"
#include "main_entry.h"

int main(int argc, char** argv) {
  log_large_stdout_buffer();
  std::vector<std::string> args(argv, argv + argc);
  std::vector<char*> copy;
  for (std::string& a : args) copy.push_back(a.data());
  copy.push_back(nullptr);
  hide_password_argument(argc, argv);
  return fendo_main(argc, copy.data());
}
