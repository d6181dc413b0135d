// NTSTATUS <-> errno <-> Win32 error in one table, the create-flag mapping,
// the wildcard test and the version queries.
#include <cerrno>
#include <vector>

#include <fuse3/fuse.h>
#include <utf8proc.h>

#include "platform/dokan/dokan.h"
#include "platform/dokan/dokan_internal.h"

namespace {

struct status_row {
  NTSTATUS status;
  int err;                  // what the kernel is told
  // Empty when no Win32 error leads to this status; the row then serves only the way to errno.
  std::vector<DWORD> win32;  // Win32 errors that become this status
};

// First row wins in both directions.
const status_row kStatus[] = {
    {STATUS_SUCCESS, 0, {0}},
    {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT, {2}},
    {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT, {3, 161}},
    {STATUS_NO_SUCH_FILE, ENOENT, {}},
    {STATUS_DELETE_PENDING, ENOENT, {}},
    {STATUS_NO_MORE_FILES, ENOENT, {18}},
    {STATUS_TOO_MANY_OPENED_FILES, EMFILE, {4}},
    {STATUS_ACCESS_DENIED, EACCES, {5}},
    {STATUS_CANNOT_DELETE, EACCES, {}},
    {STATUS_INVALID_HANDLE, EBADF, {6}},
    {STATUS_NO_MEMORY, ENOMEM, {8, 14}},
    {STATUS_INSUFFICIENT_RESOURCES, ENOMEM, {1450}},
    {STATUS_NOT_SAME_DEVICE, EXDEV, {17}},
    {STATUS_MEDIA_WRITE_PROTECTED, EROFS, {19}},
    {STATUS_DEVICE_NOT_READY, EIO, {21}},
    {STATUS_UNSUCCESSFUL, EIO, {31}},
    {STATUS_SHARING_VIOLATION, EBUSY, {32}},
    {STATUS_LOCK_NOT_GRANTED, EAGAIN, {33}},
    {STATUS_FILE_LOCK_CONFLICT, EAGAIN, {}},
    {STATUS_END_OF_FILE, ENODATA, {38}},
    {STATUS_DISK_FULL, ENOSPC, {39, 112}},
    {STATUS_NOT_SUPPORTED, EOPNOTSUPP, {50}},
    {STATUS_OBJECT_NAME_COLLISION, EEXIST, {80, 183}},
    {STATUS_INVALID_PARAMETER, EINVAL, {87}},
    {STATUS_BUFFER_TOO_SMALL, ERANGE, {122}},
    {STATUS_OBJECT_NAME_INVALID, EINVAL, {123}},
    {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY, {145}},
    {STATUS_DEVICE_BUSY, EBUSY, {170}},
    {STATUS_NAME_TOO_LONG, ENAMETOOLONG, {206}},
    {STATUS_FILE_TOO_LARGE, EFBIG, {223}},
    {STATUS_BUFFER_OVERFLOW, ERANGE, {234}},
    {STATUS_IO_TIMEOUT, ETIMEDOUT, {258, 1460}},
    {STATUS_NOT_A_DIRECTORY, ENOTDIR, {267}},
    {STATUS_CANCELLED, ECANCELED, {995}},
    {STATUS_IO_DEVICE_ERROR, EIO, {1117}},
    {STATUS_TOO_MANY_LINKS, EMLINK, {1142}},
    {STATUS_PRIVILEGE_NOT_HELD, EPERM, {1314}},
    {static_cast<NTSTATUS>(0xC0000280), ELOOP, {1921}},  // reparse point not resolved
    {STATUS_NOT_A_REPARSE_POINT, EINVAL, {4390}},
    {STATUS_NOT_IMPLEMENTED, ENOSYS, {1}},
    {STATUS_INVALID_DEVICE_REQUEST, ENOSYS, {}},
    {STATUS_FILE_IS_A_DIRECTORY, EISDIR, {}},
};

char16_t upcase(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;  // halves of a pair stay as they are
  const utf8proc_int32_t up = utf8proc_toupper(c);
  // An upper-case form beyond 0xFFFF does not fit one UTF-16 unit, so the character is kept as it
  // is.
  return up > 0xFFFF ? c : static_cast<char16_t>(up);
}

}  // namespace

// The table is searched before the sign is looked at, so a listed warning such as
// STATUS_BUFFER_OVERFLOW gets its own errno, ERANGE. The errno is returned as a positive number.
int dokan_errno_of(NTSTATUS status) {
  for (const status_row& row : kStatus)
    if (row.status == status) return row.err;
  // Informational values succeed; warnings and errors fail.
  return status >= 0 ? 0 : EIO;
}

extern "C" {

// Several errors can share a status: 3 and 161 both give STATUS_OBJECT_PATH_NOT_FOUND. An unlisted
// error gives the same answer as 31, so the original number can't be recovered from the status.
NTSTATUS DokanNtStatusFromWin32(DWORD error) {
  for (const status_row& row : kStatus)
    for (DWORD w : row.win32)
      if (w == error) return row.status;
  return STATUS_UNSUCCESSFUL;
}

// The three results are worked out independently, and a null out pointer just skips its own.
void DokanMapKernelToUserCreateFileFlags(ACCESS_MASK DesiredAccess, ULONG FileAttributes, ULONG CreateOptions,
                                         ULONG CreateDisposition, ACCESS_MASK* outDesiredAccess,
                                         DWORD* outFileAttributesAndFlags, DWORD* outCreationDisposition) {
  if (outDesiredAccess) {
    // The specific rights that make up a generic right are folded into it.
    ACCESS_MASK generic = DesiredAccess;
    // The bits to remove are collected here and cleared only at the end, because the generic sets
    // overlap: read and write share READ_CONTROL and SYNCHRONIZE. Each test looks at the untouched
    // DesiredAccess. So 0x12019F, the union of the read and write sets, becomes GENERIC_READ |
    // GENERIC_WRITE with no specific bits left.
    ACCESS_MASK folded = 0;
    if ((DesiredAccess & FILE_GENERIC_READ) == FILE_GENERIC_READ) {
      generic |= GENERIC_READ;
      folded |= FILE_GENERIC_READ;
    }
    if ((DesiredAccess & FILE_GENERIC_WRITE) == FILE_GENERIC_WRITE) {
      generic |= GENERIC_WRITE;
      folded |= FILE_GENERIC_WRITE;
    }
    if ((DesiredAccess & FILE_GENERIC_EXECUTE) == FILE_GENERIC_EXECUTE) {
      generic |= GENERIC_EXECUTE;
      folded |= FILE_GENERIC_EXECUTE;
    }
    // FILE_ALL_ACCESS contains the three sets above, so a full request ends up with all four
    // generic bits, 0xF0000000.
    if ((DesiredAccess & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) {
      generic |= GENERIC_ALL;
      folded |= FILE_ALL_ACCESS;
    }
    *outDesiredAccess = generic & ~folded;
  }
  if (outFileAttributesAndFlags) {
    struct option_flag {
      ULONG option;
      DWORD flag;
    };
    static const option_flag kFlags[] = {
        {FILE_WRITE_THROUGH, FILE_FLAG_WRITE_THROUGH},
        {FILE_SEQUENTIAL_ONLY, FILE_FLAG_SEQUENTIAL_SCAN},
        {FILE_RANDOM_ACCESS, FILE_FLAG_RANDOM_ACCESS},
        {FILE_NO_INTERMEDIATE_BUFFERING, FILE_FLAG_NO_BUFFERING},
        {FILE_OPEN_FOR_BACKUP_INTENT, FILE_FLAG_BACKUP_SEMANTICS},
        {FILE_DELETE_ON_CLOSE, FILE_FLAG_DELETE_ON_CLOSE},
        {FILE_OPEN_REPARSE_POINT, FILE_FLAG_OPEN_REPARSE_POINT},
        {FILE_OPEN_NO_RECALL, FILE_FLAG_OPEN_NO_RECALL},
    };
    // Attributes and flags travel in one word, as CreateFile takes them, so the flags are added on
    // top of the caller's attributes.
    DWORD flags = FileAttributes;
    for (const option_flag& f : kFlags)
      if (CreateOptions & f.option) flags |= f.flag;
    // In the native call asynchronous access is the default and synchronous access is the option.
    // Win32 has it the other way round, so the absence of both options sets the flag.
    if (!(CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT))) flags |= FILE_FLAG_OVERLAPPED;
    *outFileAttributesAndFlags = flags;
  }
  if (outCreationDisposition) {
    switch (CreateDisposition) {
      case FILE_CREATE: *outCreationDisposition = CREATE_NEW; break;
      case FILE_OPEN: *outCreationDisposition = OPEN_EXISTING; break;
      case FILE_OPEN_IF: *outCreationDisposition = OPEN_ALWAYS; break;
      // Both forms need the file to exist already, unlike FILE_OVERWRITE_IF, which creates a
      // missing one.
      case FILE_OVERWRITE: *outCreationDisposition = TRUNCATE_EXISTING; break;
      // Win32 has no separate disposition for superseding, so it shares CREATE_ALWAYS with
      // FILE_OVERWRITE_IF.
      case FILE_SUPERSEDE:
      case FILE_OVERWRITE_IF: *outCreationDisposition = CREATE_ALWAYS; break;
      // 0 is none of the Win32 dispositions, which run from 1 to 5, so a caller can tell that the
      // value was unknown.
      default: *outCreationDisposition = 0; break;
    }
  }
}

// The whole name has to match, not just a part of it. A null argument gives FALSE, and an empty
// expression matches only an empty name.
BOOL DokanIsNameInExpression(LPCWSTR Expression, LPCWSTR Name, BOOL IgnoreCase) {
  if (!Expression || !Name) return FALSE;
  const std::u16string expr(Expression), name(Name);
  const size_t en = expr.size(), nn = name.size();
  auto same = [&](char16_t a, char16_t b) { return a == b || (IgnoreCase && upcase(a) == upcase(b)); };
  size_t last_dot = name.rfind(u'.');
  // Without a dot the limit is the end of the name, so '<' can then take everything.
  if (last_dot == std::u16string::npos) last_dot = nn;
  // memo[e * (nn + 1) + n]: 0 unknown, 1 no match, 2 match.
  std::vector<unsigned char> memo((en + 1) * (nn + 1), 0);
  // Tells whether the expression from e on matches the name from n on. The lambda gets itself as
  // an argument because it can't refer to its own name. Each nested call moves e forward by at
  // least one, so the recursion ends. The memo keeps expressions with several '*' from trying the
  // same pair of positions again and again, and since it is never resized, the reference m stays
  // valid across the nested calls.
  auto match = [&](auto&& self, size_t e, size_t n) -> bool {
    unsigned char& m = memo[e * (nn + 1) + n];
    if (m) return m == 2;
    bool result;
    if (e == en) {
      result = n == nn;
    } else {
      const char16_t c = expr[e];
      if (c == u'*') {
        result = false;
        // k starts at n, so '*' may take nothing, and runs up to nn, so it may take all that is
        // left.
        for (size_t k = n; k <= nn && !result; ++k) result = self(self, e + 1, k);
      } else if (c == u'<') {  // any run of characters that does not hold the name's last dot
        result = false;
        // Up to the last dot the run may stop in front of that dot but not cross it; past it, the
        // run may reach the end. For "<.txt" and "a.b.txt" the last dot is at 3, so '<' takes
        // "a.b" and ".txt" matches the rest.
        const size_t stop = n <= last_dot ? last_dot : nn;
        for (size_t k = n; k <= stop && !result; ++k) result = self(self, e + 1, k);
      } else if (c == u'>') {  // one character, or nothing before a dot or the end
        if (n < nn && name[n] != u'.') {
          result = self(self, e + 1, n + 1);
        } else {
          // The whole group of '>' is dropped at once, as none of them can take a character here.
          // For "file>>.txt" and "file1.txt" the first takes "1", the second is skipped at the
          // dot, and ".txt" follows.
          size_t skip = e;
          while (skip < en && expr[skip] == u'>') ++skip;
          result = self(self, skip, n);
        }
      } else if (c == u'"') {  // a dot, or nothing at the end
        // So an expression of a followed by this sign matches both "a" and "a.".
        result = (n < nn && name[n] == u'.') ? self(self, e + 1, n + 1) : (n == nn && self(self, e + 1, n));
      } else if (c == u'?') {
        result = n < nn && self(self, e + 1, n + 1);
      } else {
        // Only literal characters go through the case folding.
        result = n < nn && same(c, name[n]) && self(self, e + 1, n + 1);
      }
    }
    m = result ? 2 : 1;
    return result;
  };
  return match(match, 0, 0) ? TRUE : FALSE;
}

ULONG DokanVersion() { return DOKAN_VERSION; }

ULONG DokanDriverVersion() {
  const int v = fuse_version();  // major * 10 + minor for 3.x up to 3.9, else major * 100 + minor
  // Both forms are brought to major * 100 + minor so that versions compare in order: 39 becomes
  // 309, and 310 stays 310.
  return static_cast<ULONG>(v < 100 ? (v / 10) * 100 + v % 10 : v);
}

BOOL DokanResetTimeout(ULONG, DOKAN_FILE_INFO*) { return TRUE; }

// The answer is INVALID_HANDLE_VALUE and not null, so callers have to compare with that value.
HANDLE DokanOpenRequestorToken(DOKAN_FILE_INFO*) { return INVALID_HANDLE_VALUE; }

}  // extern "C"
