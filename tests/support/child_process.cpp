/*
 * Forks test work into children whose exit codes carry the results, and uses two one-byte pipe
 * messages, one for "ready" and one for "go", to keep a file open in another process.
 */
#include "support/child_process.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zvtest {
namespace {

bool drop_caps() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the capability interface splits each set into two 32-bit words, hence two entries
  // and the index cap / 32.
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &hdr, data) == 0;
}

}  // namespace

int start_child(const std::function<int()>& fn, bool drop_file_caps) {
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid != 0) return pid < 0 ? -1 : static_cast<int>(pid);
  // The child exits with 200 when the capabilities cannot be dropped; fn does not run then, so fn
  // should not use that code itself.
  int rc = 200;
  if (!drop_file_caps || drop_caps()) rc = fn();
  fflush(stdout);
  _exit(rc);
}

int wait_child(int pid) {
  // waitpid takes -1 as "any child", so the pid of a failed start must not reach it.
  if (pid <= 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_in_child(const std::function<int()>& fn, bool drop_file_caps) {
  return wait_child(start_child(fn, drop_file_caps));
}

bool FileHolder::start(const std::string& path, int flags) {
  if (pipe(ready) != 0 || pipe(go) != 0) return false;
  pid = start_child([&] {
    // With its own copy of the write end closed, the child sees end of file if the parent goes
    // away, and exits with 2 instead of waiting forever.
    close(go[1]);
    const int fd = open(path.c_str(), flags);
    char c = fd >= 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) return 1;
    return read(go[0], &c, 1) == 1 ? 0 : 2;
  });
  close(go[0]);
  char c = 0;
  return pid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
}

int FileHolder::finish() {
  if (write(go[1], "g", 1) != 1) return -2;
  const int rc = wait_child(pid);
  close(ready[0]);
  close(ready[1]);
  close(go[1]);
  return rc;
}

}  // namespace zvtest
