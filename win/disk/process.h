// Process services that belong to no single feature: the config dir, the
// cache folders, Unicode lower-casing of path keys, the recursive folder
// walk, removal of old log files and the operating-system version text.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The application-data folder (<config home>/Zelvan/Desktop/3.0); not
// created here.
std::string get_config_dir();

// Lower-case form of a UTF-8 text (Unicode simple case mapping, code point by
// code point; the result may be longer or shorter in bytes). Bytes that are
// not valid UTF-8 are copied unchanged.
std::string utf8_lowercase(std::string_view text);

// The per-user cache root "<cache home>/zv_disk_cache/" (with the final
// "/"), created with mode 0700 when missing. Empty when it cannot be created.
std::string get_cache_root();

// Preview cache file of a drive path: root + "_" + md5 + "_" + base name,
// where the md5 is over the server's bytes, the login's bytes and the
// UTF-16LE bytes of the path (with "\" separators, one leading separator
// removed). The base name is left out when it has 160 or more UTF-16 units
// or would make the file name too long. The path "/" (or an empty one) gives
// the cache root itself. A version text (the preview's source size and
// time) also goes into the md5, so a changed source gets another file.
std::string get_cache_file_path(std::string_view path, std::string_view server, std::string_view login,
                                std::string_view version = {});

// A text that can be one name in a path: not empty, ".", ".." and without
// "/" or NUL.
bool plain_name(std::string_view s);

// Fills an empty dir with the drive's cache folder "<root>login@host" and
// creates it (0700); a non-empty dir is left alone. 0, EINVAL when login or
// host is not a plain name (empty, ".", "..", "/" or NUL inside), or the
// errno of a failed creation.
int get_vfs_cache_dir(std::string& dir, std::string_view host, std::string_view login);

// Walks a folder tree: for every entry (directory order), a real folder is
// walked first and then reported to on_folder; anything else (files and
// symbolic links, also links to folders, which are never followed) goes to
// on_file. Either callback may be empty. Depth budget 1,000 levels below the
// folder. False when the folder itself cannot be listed.
using enum_callback = std::function<void(const std::string& path)>;
bool enum_directory(const std::string& folder, const enum_callback& on_file, const enum_callback& on_folder);
bool enum_directory_depth(const std::string& folder, const enum_callback& on_file, const enum_callback& on_folder,
                          int budget);
// The same walk, each entry with the folder it lies in held open: calls
// relative to that folder (dirfd(), name) look up one name, not the whole
// path, as a scan of a tree does for every item. The folder is let go
// while a subfolder is walked (a deep tree holds no descriptor per level)
// and opened again by its path when asked after that; dirfd() is -1 when
// it cannot be, and the entry is then reached by its path.
struct enum_entry {
  const std::string& path;  // the folder's path, "/", the name
  const char* name;
  int dirfd() const;
  void* folder;  // the walk's own
};
using enum_entry_callback = std::function<void(const enum_entry&)>;
bool enum_directory_at(const std::string& folder, const enum_entry_callback& on_file,
                       const enum_entry_callback& on_folder);

// Deletes the program's own log files ("fendo_*.log", regular files only) in
// folder whose last write is more than seven days and one millisecond old.
void delete_old_logs(const std::string& folder);
// The same against a given "now" in 100-ns units since 1970 (tests).
void delete_old_logs_at(const std::string& folder, uint64_t now_100ns);

// "Linux <release>" from uname, for the program banner.
std::string get_os_version();
