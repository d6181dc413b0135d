/*
 * Translates errno values by scanning small tables from the top, and keeps one last-error value
 * per thread. An errno without a row becomes a general failure for Win32, but passes through
 * unchanged for Winsock and the C run-time. The Win32 table is also read backwards, so its row
 * order decides which errno a shared Win32 number gives back. Moving or inserting rows can
 * therefore change results in that direction.
 */
#include "platform/win_errors.h"

#include <cerrno>
#include <cstddef>

namespace zv {
namespace {

struct ErrnoPair {
  int from;
  int to;
};

// One table per numbering; first match wins.
const ErrnoPair kWin32[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENODATA, ERROR_FILE_NOT_FOUND},  // a missing named stream
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},  // Windows refuses to open a folder as a file with 5
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EROFS, ERROR_WRITE_PROTECT},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EWOULDBLOCK, ERROR_LOCK_VIOLATION},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ENOSYS, ERROR_INVALID_FUNCTION},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {E2BIG, ERROR_INSUFFICIENT_BUFFER},
    {ERANGE, ERROR_MORE_DATA},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EIO, ERROR_IO_DEVICE},
    {EMLINK, ERROR_TOO_MANY_LINKS},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
};

const ErrnoPair kWinsock[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {EAGAIN, WSAETIMEDOUT},
    {EWOULDBLOCK, WSAETIMEDOUT},
    {ETIMEDOUT, WSAETIMEDOUT},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// Linux numbers above 34 that the C run-time of Windows numbers otherwise.
const ErrnoPair kCrt[] = {
    {EDEADLK, 36}, {ENAMETOOLONG, 38}, {ENOLCK, 39}, {ENOSYS, 40}, {ENOTEMPTY, 41},
    {EILSEQ, 42},  {ELOOP, 114},       {ENOTSUP, 129}, {ETIMEDOUT, 138},
};

// The array size is deduced from the argument, so rows can be added without keeping a count.
template <std::size_t N>
int lookup(const ErrnoPair (&table)[N], int e, int fallback) {
  for (const ErrnoPair& p : table)
    if (p.from == e) return p.to;
  return fallback;
}

// Starts at 0 in each thread; a failure in one thread does not disturb what another reads.
thread_local int t_last_error = 0;

}  // namespace

int win_error_from_errno(int e) {
  // Handled before the look-up, since 0 has no row and would come out as ERROR_GEN_FAILURE.
  if (e == 0) return ERROR_SUCCESS;
  return lookup(kWin32, e, ERROR_GEN_FAILURE);
}

int errno_from_win_error(int win_error) {
  // Several errno values share a number, and the first row wins: 5 gives EACCES, not EPERM or
  // EISDIR.
  for (const ErrnoPair& p : kWin32)
    if (p.to == win_error) return p.from;
  return 0;
}

int wsa_error_from_errno(int e) {
  if (e == 0) return 0;
  // The errno is its own fallback: EPIPE has no row and stays 32, a small number among the 10000s.
  return lookup(kWinsock, e, e);
}

// Only the differing numbers have rows: ENOTEMPTY goes from 39 to 41, while ENOENT stays 2.
int crt_errno(int e) { return lookup(kCrt, e, e); }

void set_last_error(int win_error) { t_last_error = win_error; }
int get_last_error() { return t_last_error; }

int set_last_error_from_errno(int e) {
  t_last_error = win_error_from_errno(e);
  return t_last_error;
}

}  // namespace zv
