// Windows error numbers for code written against Win32 and Winsock.
//
// The programs above this layer act on the numbers their callers know
// (2 not found, 5 access denied, 183 already exists, 10060 receive time-out,
// ...). Linux reports errno values; they are turned into those numbers here
// and nowhere else:
//   win_error_from_errno  errno -> Win32 error (file and folder calls)
//   wsa_error_from_errno  errno -> Winsock error (socket calls)
//   crt_errno             Linux errno -> the C run-time errno numbering the
//                         callers compare with (identical for 1..34; the
//                         few above that differ, such as ENOTEMPTY = 41)
// plus a per-thread "last error" that the file layer records for its
// callers, in the manner of GetLastError.
#pragma once

namespace zv {

// Win32 error numbers the programs act on.
constexpr int ERROR_SUCCESS = 0;
constexpr int ERROR_INVALID_FUNCTION = 1;
constexpr int ERROR_FILE_NOT_FOUND = 2;
constexpr int ERROR_PATH_NOT_FOUND = 3;
constexpr int ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr int ERROR_ACCESS_DENIED = 5;
constexpr int ERROR_INVALID_HANDLE = 6;
constexpr int ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr int ERROR_INVALID_DATA = 13;
constexpr int ERROR_NOT_SAME_DEVICE = 17;
constexpr int ERROR_WRITE_PROTECT = 19;
constexpr int ERROR_GEN_FAILURE = 31;
constexpr int ERROR_SHARING_VIOLATION = 32;
constexpr int ERROR_LOCK_VIOLATION = 33;
constexpr int ERROR_NOT_SUPPORTED = 50;
constexpr int ERROR_FILE_EXISTS = 80;
constexpr int ERROR_INVALID_PARAMETER = 87;
constexpr int ERROR_DISK_FULL = 112;
constexpr int ERROR_INSUFFICIENT_BUFFER = 122;
constexpr int ERROR_DIR_NOT_EMPTY = 145;
constexpr int ERROR_BUSY = 170;
constexpr int ERROR_BAD_PATHNAME = 161;
constexpr int ERROR_ALREADY_EXISTS = 183;
constexpr int ERROR_FILENAME_EXCED_RANGE = 206;
constexpr int ERROR_FILE_TOO_LARGE = 223;
constexpr int ERROR_MORE_DATA = 234;
constexpr int ERROR_DIRECTORY = 267;
constexpr int ERROR_BADDB = 1009;
constexpr int ERROR_REGISTRY_IO_FAILED = 1016;
constexpr int ERROR_NOTIFY_ENUM_DIR = 1022;  // the change notices overflowed
constexpr int ERROR_IO_DEVICE = 1117;
constexpr int ERROR_TOO_MANY_LINKS = 1142;
constexpr int ERROR_TIMEOUT = 1460;
constexpr int ERROR_UNSUPPORTED_TYPE = 1630;
constexpr int ERROR_CANT_RESOLVE_FILENAME = 1921;
constexpr int ERROR_NOT_A_REPARSE_POINT = 4390;

// Winsock error numbers.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;

// errno -> Win32 error. 0 stays 0; an errno without a Win32 counterpart
// becomes ERROR_GEN_FAILURE.
int win_error_from_errno(int e);

// Win32 error -> the first errno that maps to it (0 when none does): the
// system's text for a Win32 number is strerror of it.
int errno_from_win_error(int win_error);

// errno -> Winsock error. A receive that ran into SO_RCVTIMEO (EAGAIN /
// EWOULDBLOCK) is the time-out 10060, as Winsock reports it. An errno without
// a counterpart is returned unchanged.
int wsa_error_from_errno(int e);

// Linux errno -> C run-time errno numbering.
int crt_errno(int e);

// Per-thread last Win32 error of the file layer.
void set_last_error(int win_error);
int get_last_error();
// Records win_error_from_errno(e) as the last error and returns it.
int set_last_error_from_errno(int e);

}  // namespace zv
