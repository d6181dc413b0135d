// The library's pure functions: Win32 error -> NTSTATUS, the kernel create
// arguments -> CreateFile's, and the wildcard test.
#include <gtest/gtest.h>

#include "platform/dokan/dokan.h"

namespace {

TEST(DokanStatus, Win32ErrorsBecomeTheirStatus) {
  struct row {
    DWORD win32;
    NTSTATUS status;
  };
  // Codes 80 and 183 share one status, so a status cannot be turned back into a single Win32 code.
  // The last row covers the fallback: a code with no entry of its own must still come out as a
  // failure, never as success.
  const row rows[] = {
      {0, STATUS_SUCCESS},
      {2, STATUS_OBJECT_NAME_NOT_FOUND},
      {3, STATUS_OBJECT_PATH_NOT_FOUND},
      {5, STATUS_ACCESS_DENIED},
      {6, STATUS_INVALID_HANDLE},
      {18, STATUS_NO_MORE_FILES},
      {32, STATUS_SHARING_VIOLATION},
      {38, STATUS_END_OF_FILE},
      {80, STATUS_OBJECT_NAME_COLLISION},
      {183, STATUS_OBJECT_NAME_COLLISION},
      {87, STATUS_INVALID_PARAMETER},
      {112, STATUS_DISK_FULL},
      {122, STATUS_BUFFER_TOO_SMALL},
      {145, STATUS_DIRECTORY_NOT_EMPTY},
      {206, STATUS_NAME_TOO_LONG},
      {267, STATUS_NOT_A_DIRECTORY},
      {999999, STATUS_UNSUCCESSFUL},  // unknown
  };
  for (const row& r : rows) EXPECT_EQ(DokanNtStatusFromWin32(r.win32), r.status) << "Win32 " << r.win32;
}

TEST(DokanStatus, KernelCreateArgumentsMapToCreateFile) {
  struct row {
    ULONG disposition;
    DWORD creation;
  };
  // Six dispositions land on five creation values: FILE_OVERWRITE_IF and FILE_SUPERSEDE both
  // become CREATE_ALWAYS, so the difference between them is lost to the user-mode side.
  const row rows[] = {{FILE_CREATE, CREATE_NEW},         {FILE_OPEN, OPEN_EXISTING},
                      {FILE_OPEN_IF, OPEN_ALWAYS},       {FILE_OVERWRITE, TRUNCATE_EXISTING},
                      {FILE_OVERWRITE_IF, CREATE_ALWAYS}, {FILE_SUPERSEDE, CREATE_ALWAYS}};
  for (const row& r : rows) {
    DWORD creation = 0;
    // The output pointers are optional. Here the access and flags results are passed as null, and
    // further down it is the creation result.
    DokanMapKernelToUserCreateFileFlags(0, 0, 0, r.disposition, nullptr, nullptr, &creation);
    EXPECT_EQ(creation, r.creation) << "disposition " << r.disposition;
  }

  ACCESS_MASK access = 0;
  DWORD flags = 0;
  // FILE_GENERIC_READ is a set of several bits. When the whole set is present it folds into
  // GENERIC_READ, while DELETE lies outside it and is carried over. The synchronous option has no
  // flag of its own; its effect is that FILE_FLAG_OVERLAPPED stays out of the result.
  DokanMapKernelToUserCreateFileFlags(FILE_GENERIC_READ | DELETE, FILE_ATTRIBUTE_HIDDEN,
                                      FILE_SEQUENTIAL_ONLY | FILE_OPEN_FOR_BACKUP_INTENT | FILE_DELETE_ON_CLOSE |
                                          FILE_SYNCHRONOUS_IO_NONALERT,
                                      FILE_OPEN, &access, &flags, nullptr);
  EXPECT_EQ(access, GENERIC_READ | DELETE);
  EXPECT_EQ(flags, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS |
                       FILE_FLAG_DELETE_ON_CLOSE);

  // Write rights that do not make up the whole generic right stay as they are.
  DokanMapKernelToUserCreateFileFlags(FILE_WRITE_DATA | SYNCHRONIZE, 0, FILE_SYNCHRONOUS_IO_ALERT, FILE_OPEN, &access,
                                      &flags, nullptr);
  EXPECT_EQ(access, FILE_WRITE_DATA | SYNCHRONIZE);
  // The variable still held the flags of the previous call, so zero shows that the function
  // overwrites its outputs instead of adding bits to them.
  EXPECT_EQ(flags, 0u);
  // The two generic sets overlap in SYNCHRONIZE and READ_CONTROL. Both must be tested against the
  // original mask: clearing the read bits first would leave the write set incomplete.
  DokanMapKernelToUserCreateFileFlags(FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, 0, FILE_OPEN, &access, &flags,
                                      nullptr);
  EXPECT_EQ(access, GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(flags, FILE_FLAG_OVERLAPPED);  // no synchronous option
}

TEST(DokanStatus, NamesMatchWildcards) {
  struct row {
    const char16_t* expression;
    const char16_t* name;
    bool ignore_case;
    bool match;
  };
  // Two traces: in "a>>" against "abcd" the two > take b and c, and d is left over, so it fails;
  // in "<." against "a.b" the dot is matched and b is left over. The last row, a long run of stars
  // with a final x that never comes, would take a naive backtracking matcher exponential time.
  const row rows[] = {
      {u"*", u"anything.txt", false, true},
      {u"*", u"", false, true},
      {u"*.txt", u"a.txt", false, true},
      {u"*.txt", u"a.TXT", false, false},
      {u"*.txt", u"a.TXT", true, true},
      {u"a?c", u"abc", false, true},
      {u"a?c", u"ac", false, false},
      {u"a*b*c", u"axxbyyc", false, true},
      {u"a*b*c", u"axxbyy", false, false},
      {u"ÄB*", u"äbc", true, true},
      // DOS forms: < runs up to the last dot, > is a character or nothing
      // before a dot, " is a dot or the end.
      {u"<.txt", u"a.b.txt", false, true},
      {u"<", u"abc", false, true},
      {u"<.", u"a.b", false, false},
      {u"a>>", u"a", false, true},
      {u"a>>", u"abc", false, true},
      {u"a>>", u"abcd", false, false},
      {u"a>.txt", u"a.txt", false, true},
      {u"abc\"", u"abc", false, true},
      {u"abc\"txt", u"abc.txt", false, true},
      {u"***********************************x", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaay", false, false},
  };
  for (const row& r : rows)
    EXPECT_EQ(DokanIsNameInExpression(r.expression, r.name, r.ignore_case) == TRUE, r.match)
        << "case " << (&r - rows);
  // A null expression matches nothing and must not be dereferenced.
  EXPECT_EQ(DokanIsNameInExpression(nullptr, u"a", FALSE), FALSE);
}

TEST(DokanStatus, VersionsAndStubs) {
  EXPECT_EQ(DokanVersion(), 130u);
  EXPECT_GE(DokanDriverVersion(), 300u);
  // The call accepts a null second argument and still reports success.
  EXPECT_EQ(DokanResetTimeout(300000, nullptr), TRUE);
  EXPECT_EQ(DokanOpenRequestorToken(nullptr), INVALID_HANDLE_VALUE);
  // No drive letters here: nothing is mounted at "Q:".
  EXPECT_EQ(DokanUnmount(u'Q'), FALSE);
}

}  // namespace
