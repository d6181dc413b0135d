/*
 * Checks how one Linux errno translates into three other numberings, and that the last error set
 * in one thread is not seen in another.
 */
#include "platform/win_errors.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <thread>

namespace {

struct Mapping {
  int in;
  int win32;
  int winsock;
  int crt;
};

TEST(WinErrors, OneTableForEveryNumbering) {
  // EACCES, for example, gives 5, 10013 and 13. Codes without a counterpart in a numbering differ:
  // the Winsock column passes ENOENT through, while the first column gives 31 for three of the
  // network errors.
  const Mapping cases[] = {
      {0, 0, 0, 0},
      {ENOENT, 2, ENOENT, 2},
      {ENOTDIR, 3, ENOTDIR, 20},
      {EACCES, 5, 10013, 13},
      {EEXIST, 183, EEXIST, 17},
      {ENOSPC, 112, ENOSPC, 28},
      {ENOTEMPTY, 145, ENOTEMPTY, 41},  // C run-time number differs from Linux
      {ENAMETOOLONG, 206, ENAMETOOLONG, 38},
      {EINVAL, 87, 10022, 22},
      {EBUSY, 32, EBUSY, 16},
      {EAGAIN, 33, 10060, 11},  // receive time-out with SO_RCVTIMEO
      {EADDRINUSE, 31, 10048, EADDRINUSE},
      {ECONNRESET, 31, 10054, ECONNRESET},
      {ECONNREFUSED, 31, 10061, ECONNREFUSED},
      {ETIMEDOUT, 1460, 10060, 138},
  };
  for (const Mapping& m : cases) {
    SCOPED_TRACE(m.in);
    EXPECT_EQ(zv::win_error_from_errno(m.in), m.win32);
    EXPECT_EQ(zv::wsa_error_from_errno(m.in), m.winsock);
    EXPECT_EQ(zv::crt_errno(m.in), m.crt);
  }
}

TEST(WinErrors, LastErrorIsPerThread) {
  EXPECT_EQ(zv::set_last_error_from_errno(EACCES), 5);
  int other = -1;
  std::thread t([&] {
    zv::set_last_error(183);
    other = zv::get_last_error();
  });
  // The join comes first, so the other thread has surely stored 183 before this thread's 5 is read
  // again.
  t.join();
  EXPECT_EQ(other, 183);
  EXPECT_EQ(zv::get_last_error(), 5);
}

}  // namespace
