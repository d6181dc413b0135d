/*
 * Decides from a path which files are left out of synchronisation, and supplies the path,
 * escaping, stat and reading helpers around that decision. is_excluded joins the single rules,
 * with the one that opens the file last. The stat helpers translate errno through zv::crt_errno;
 * the exists, size and directory tests keep the last failure per thread for get_stat_errno, while
 * the others return the code directly. The readers give an empty string on failure, which looks
 * the same as an empty file.
 */
#include "path_rules.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "file_win.h"
#include "log_line.h"
#include "platform/win_errors.h"

namespace {

// Written only when a stat fails. A later success does not clear it, so it tells nothing about a
// call that succeeded.
thread_local int t_stat_err = 0;

bool contains(const char* s, const char* part) { return std::strstr(s, part) != nullptr; }

// Accepts both separators and starts after the later one: "/a/b\c" gives "c", and a path ending in
// a separator gives an empty name.
const char* base_of(const char* path) {
  const char* a = std::strrchr(path, '/');
  const char* b = std::strrchr(path, '\\');
  const char* last = a > b ? a : b;
  return last ? last + 1 : path;
}

bool has_any_of(const char* s, const char* set) { return std::strpbrk(s, set) != nullptr; }

// Independent of the C locale, and leaves the bytes of UTF-8 sequences as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string escape(const char* text, size_t len, const char* specials) {
  if (!text) return std::string();
  // A length of 0 means "measure the text", so only an explicit length can carry the text past an
  // embedded NUL.
  const size_t n = len ? len : std::strlen(text);
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    // Has to come before the strchr test, because strchr also finds the terminating NUL of
    // specials. The byte becomes a backslash and the digit 0.
    if (c == 0) {
      out += "\\0";
      continue;
    }
    if (std::strchr(specials, c)) out += '\\';
    out += c;
  }
  return out;
}

// Reads from the current position to the end.
std::string read_rest(FILE* f) {
  std::string out;
  try {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // A read error discards what was already read, so a caller does not get a truncated file as if
    // it were whole.
    if (ferror(f)) return std::string();
  } catch (const std::bad_alloc&) {
    return std::string();
  }
  return out;
}

}  // namespace

// An empty suffix matches any text. Letters outside ASCII must match exactly.
bool ends_with_ci(const char* text, const char* suffix) {
  if (!text || !suffix) return false;
  const size_t n = std::strlen(text), m = std::strlen(suffix);
  if (m > n) return false;
  for (size_t i = 0; i < m; ++i)
    if (ascii_lower(text[n - m + i]) != ascii_lower(suffix[i])) return false;
  return true;
}

bool is_ignored_name(const char* path) {
  if (!path) return false;
  const char* base = base_of(path);
  // Looks at the whole path, so a folder whose name begins with a dot or a space excludes all that
  // lies below it.
  if (contains(path, "/.") || contains(path, "\\.") || contains(path, "/ ") || contains(path, "\\ ") ||
      contains(path, ".sb-"))
    return true;
  // Needed for a bare name, which has no separator in front for the path tests to find.
  if (base[0] == '$' || base[0] == '.') return true;
  if (contains(path, "/$") || contains(path, "\\$")) return true;
  if (ends_with_ci(base, ".lnk") || ends_with_ci(base, ".pl")) return true;
  const char* at = std::strchr(base, '@');
  const char* underscore = std::strchr(base, '_');
  // Compares the first of each: "a_b@c" is ignored, "a@b_c" is not.
  if (at && underscore && underscore < at) return true;
  if (contains(path, "...")) return true;
  if (contains(base, "desktop.ini") || contains(base, "Thumbs.db")) return true;
  if (std::strcmp(base, "Icon\r") == 0) return true;
  return contains(path, ".tmp/") || contains(path, "/Downloads") || contains(path, "Uploaded files");
}

bool is_temp_name(const char* text) {
  if (!text) return false;
  for (const char* part : {"~$", "~WR", "~lock", ".sb-", "/.TemporaryItems"})
    if (contains(text, part)) return true;
  for (const char* suffix :
       {".tmp", ".bak", ".part", ".crdownload", ".partial", ".laccdb", ".CRYPTED000007", ".crypted000078"})
    if (ends_with_ci(text, suffix)) return true;
  return false;
}

// Example: "C:/x" has its colon at index 1 and passes; "/a:b" has it at index 2 and does not.
bool has_bad_colon(const char* path) {
  if (!path) return false;
  for (const char* p = std::strchr(path, ':'); p; p = std::strchr(p + 1, ':'))
    if (p - path != 1) return true;  // only "X:" at the start is a drive
  return false;
}

bool has_forbidden_chars(const char* path) {
  return path && (has_any_of(path, "'&~?#\"|<>;*,\n\r") || has_bad_colon(path));
}

bool has_forbidden_chars_long(const char* path) {
  return path && (has_any_of(path, ">\"|?*;") || has_bad_colon(path));
}

bool has_invalid_chars(const char* path, int api_level) {
  // Levels below 920 use the wider set, so a name with "&" or "#" is invalid there and valid from
  // 920 on.
  return api_level < 920 ? has_forbidden_chars(path) : has_forbidden_chars_long(path);
}

int is_office_temp_file(const char* path) {
  if (!path) return 0;
  const char* base = base_of(path);
  // Candidates are names of exactly eight characters without a dot; anything else is answered
  // without opening the file.
  if (std::strlen(base) != 8 || std::strchr(base, '.')) return 0;
  char* end = nullptr;
  errno = 0;
  std::strtoul(base, &end, 16);
  // The number itself is not used. The parse must have consumed all eight characters as
  // hexadecimal, which "12345678" does and "1234567g" does not.
  if (end != base + 8 || errno != 0) return 0;
  FILE* f = utf8_fopen(path, "rb");
  // Three results are possible: 13 when access is denied, 1 for a match, and 0 otherwise,
  // including a file that cannot be opened for another reason. is_excluded treats both 13 and 1 as
  // excluded.
  if (!f) return errno == EACCES ? 13 : 0;
  char head[2] = {0, 0};
  const size_t n = fread(head, 1, 2, f);
  fclose(f);
  // A match needs a file shorter than two bytes or one starting with PK, the signature of a ZIP
  // container.
  return (n < 2 || (head[0] == 'P' && head[1] == 'K')) ? 1 : 0;
}

// Linux file systems keep no 8.3 aliases: "PROGRA~1" is that file's one
// and only name, and is synchronised like any other.
bool is_short_name(const char*) { return false; }

bool is_link_file(const char* text) { return ends_with_ci(text, ".lnk"); }

// A null path is excluded. The order matters for cost: is_office_temp_file may open the file, so
// it runs only when no other rule has matched.
bool is_excluded(const char* path, int api_level) {
  if (!path) return true;
  if (std::strchr(path, '\\')) return true;  // one name here, two names on the portal
  if (is_ignored_name(path)) return true;
  if (has_invalid_chars(path, api_level)) return true;
  if (is_temp_name(base_of(path))) return true;
  if (is_special_folder_name(path)) return true;
  return is_office_temp_file(path) != 0;
}

std::string escape_quotes(const char* text, size_t len) { return escape(text, len, "\"'\\"); }
std::string escape_quotes(const std::string& text) {
  // An empty string is answered here because a length of 0 would tell escape to measure the text
  // itself.
  return text.empty() ? std::string() : escape(text.data(), text.size(), "\"'\\");
}
std::string escape_dquotes(const char* text, size_t len) { return escape(text, len, "\""); }
std::string escape_dquotes(const std::string& text) {
  return text.empty() ? std::string() : escape(text.data(), text.size(), "\"");
}

bool is_safe_record_path(const std::string& path) {
  if (path.size() < 2 || path[0] != '/') return false;
  size_t start = 1;
  for (;;) {
    // The last component has no slash after it; min then turns npos into the end of the path.
    // Example: "/a/b" gives "a" and then "b", and is accepted.
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view seg(path.data() + start, end - start);
    // An empty component comes from a double or a trailing slash, so "/a//b" and "/a/" are
    // refused, as are paths that step through "." or "..".
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (unsigned char c : seg)
      if (c < 0x20 || c == 0x7F) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

std::string forward_slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

std::string path_basename(const char* path) { return path ? std::string(base_of(path)) : std::string(); }

std::string path_dirname(const char* path) {
  if (!path) return std::string();
  const char* base = base_of(path);
  // Leaves out the separator: "/a/b" gives "/a". Both "/a" and a bare "a" give an empty string.
  return base == path ? std::string() : std::string(path, static_cast<size_t>(base - path - 1));
}

std::string resolved_path(const std::string& path) {
  char buf[PATH_MAX];
  // realpath resolves symbolic links and needs the path to exist; any failure gives an empty
  // string.
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Compares text only and resolves nothing. The slash test keeps "/a/bc" out of "/a/b", and the
// folder itself does not count as inside.
bool is_inside_folder(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder.back() == '/' || path[folder.size()] == '/');
}

bool utf8_FileExists(const char* path) {
  file_stat64 st;
  if (utf8_stat(path, &st) == 0) return true;
  const int e = zv::crt_errno(errno);
  t_stat_err = e;
  // Only the codes in the false branches mean "not there". Any other failure answers true, so a
  // caller must not take true as proof that the file can be read.
  switch (e) {
    case 2:
    case 20:
    case 38:
      return false;
    case 6:
      log_plain("FE: Attempt to use utf8_FileExists with not configured device, %s\n", path ? path : "");
      return false;
    case 22:
      log_plain("FE: Invalid parameter to utf8_FileExists, %s\n", path ? path : "");
      return true;
    default:
      log_plain("FE: Unexpected error in stat: %i\n", e);
      return true;
  }
}

int64_t utf8_FileSize(const char* path) {
  file_stat64 st;
  if (utf8_stat(path, &st) == 0) return st.size;
  const int e = zv::crt_errno(errno);
  t_stat_err = e;
  if (e != 2 && e != 20 && e != 38 && e != 22) log_plain("FE: Unexpected error in stat: %i\n", e);
  // 0 stands for an empty file as well as for a failed stat.
  return 0;
}

bool utf8_IsDirectory(const char* path) {
  file_stat64 st;
  if (utf8_stat(path, &st) == 0) return (st.mode & 0x4000) != 0;
  const int e = zv::crt_errno(errno);
  t_stat_err = e;
  if (e == 22) log_plain("FE: Invalid parameter to utf8_IsDirectory, %s\n", path ? path : "");
  else if (e != 2 && e != 20 && e != 38) log_plain("FE: Unexpected error in stat: %i\n", e);
  return false;
}

int get_stat_errno() { return t_stat_err; }

// Time in ms and size of a stat result; both 0 when the stat failed.
static int mtime_size_result(bool ok, const file_stat64& st, uint64_t* mtime_ms, int64_t* size) {
  // errno is read before anything else can overwrite it. Either output pointer may be null; the
  // return value is 0 on success.
  const int e = ok ? 0 : zv::crt_errno(errno);
  // Widened to 64 bits before the multiplication: 1700000000 s becomes 1700000000000 ms.
  if (mtime_ms) *mtime_ms = ok ? static_cast<uint64_t>(st.mtime) * 1000 : 0;
  if (size) *size = ok ? st.size : 0;
  return e;
}

int get_mtime_size(const char* path, uint64_t* mtime_ms, int64_t* size) {
  file_stat64 st;
  const bool ok = utf8_stat(path, &st) == 0;
  return mtime_size_result(ok, st, mtime_ms, size);
}

int get_mtime_size_fd(int fd, uint64_t* mtime_ms, int64_t* size) {
  file_stat64 st;
  const bool ok = file_fstat(fd, &st) == 0;
  return mtime_size_result(ok, st, mtime_ms, size);
}

std::string read_file(const char* path) {
  FILE* f = utf8_fopen(path, "rb");
  if (!f) return std::string();
  std::string out = read_rest(f);
  fclose(f);
  return out;
}

std::string read_file_all(FILE* f) { return read_file_tail(f, 0); }

std::string read_file_tail(FILE* f, int64_t offset) {
  // An offset beyond the end is not an error for fseeko; the read then simply yields nothing. The
  // file stays open and belongs to the caller, with its position moved.
  if (!f || offset < 0 || fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return std::string();
  return read_rest(f);
}
