// path_rules: which local names take part in synchronisation, and the small
// path, existence and whole-file helpers every module uses.
//
// The name rules are pure tests on texts; "/" and "\" both count as
// separators in them. A name containing "\" is an ordinary Linux name that
// the portal and Windows peers would read as two names: is_excluded keeps
// it out of synchronisation.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// True when the path must not be synchronised. API level below 920 uses the
// longer forbidden-character set.
bool is_excluded(const char* path, int api_level);

bool is_ignored_name(const char* path);
bool is_temp_name(const char* text);
bool has_invalid_chars(const char* path, int api_level);
bool has_forbidden_chars(const char* path);       // below level 920
bool has_forbidden_chars_long(const char* path);  // level 920 and above
bool has_bad_colon(const char* path);
// 0 = no, 1 = yes, 13 = could not be read for lack of rights (counts as yes).
int is_office_temp_file(const char* path);
// Always false here: no file has an 8.3 alias besides its name.
bool is_short_name(const char* path);
bool is_link_file(const char* text);

bool ends_with_ci(const char* text, const char* suffix);
// Backslash before every double quote, single quote and backslash; a zero
// byte within the length becomes "\0". len 0 = the text's own length.
std::string escape_quotes(const char* text, size_t len = 0);
std::string escape_quotes(const std::string& text);
// The same with only the double quote escaped.
std::string escape_dquotes(const char* text, size_t len = 0);
std::string escape_dquotes(const std::string& text);

// A record path that may be joined to a local folder: starts with "/", has
// no empty, "." or ".." segment (so neither "/" alone nor a trailing "/"),
// and no control character or NUL.
bool is_safe_record_path(const std::string& path);

// "\" read as "/": the separator the portal's and Windows peers' paths may carry.
std::string forward_slashes(std::string text);

std::string path_basename(const char* path);  // after the last separator, or all
std::string path_dirname(const char* path);   // before the last separator, or ""

// The path with every link followed, "." and ".." taken away; empty when
// something along it does not exist or cannot be examined.
std::string resolved_path(const std::string& path);
// Whether a resolved path lies below a resolved folder (the folder itself
// does not count).
bool is_inside_folder(const std::string& path, const std::string& folder);

// Existence and type queries. A path that cannot be examined for a reason
// other than "not there" counts as existing. Each records the C run-time
// error number of its last failed query per thread (get_stat_errno).
bool utf8_FileExists(const char* path);
int64_t utf8_FileSize(const char* path);
bool utf8_IsDirectory(const char* path);
int get_stat_errno();

// 0 or the error number; time in ms (whole seconds x 1000). Both outputs 0
// on error.
int get_mtime_size(const char* path, uint64_t* mtime_ms, int64_t* size);
int get_mtime_size_fd(int fd, uint64_t* mtime_ms, int64_t* size);

// The whole file, or empty when it cannot be opened or read.
std::string read_file(const char* path);
// The whole open file, or from the offset to the end.
std::string read_file_all(FILE* f);
std::string read_file_tail(FILE* f, int64_t offset);
