// Included by exactly one file of a fuzz target: libFuzzer closes the
// target's standard output and error (-close_fd_mask=3), so the log lines
// of the code under test cost nothing and hide nothing of libFuzzer's own.
#pragma once
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char quiet[] = "-close_fd_mask=3";
  args.assign(*argv, *argv + *argc);
  args.push_back(quiet);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}
