// history: the versions database "<account dir>/.zvd_versions" (known
// versions of drive objects by id, path and modification time; Fendo only
// reads it) and the sync log "<account dir>/.zvd_sync_log" (one line per
// finished transfer or delete).
//
// One versions connection per process, opened on first use under the
// exclusive lock (so only one is ever made) and kept until CloseGverdb;
// queries run under the shared lock with the busy rule of db3. Every
// failure of the versions database reads as "no version known" (0).
#pragma once
#include <cstdint>
#include <string>

struct Account;

void InitGverdb(const Account& account);
void CloseGverdb();

// The newest version recorded for the id (when it is longer than 5
// characters) or else for the full path, whose modtime is the given time in
// seconds or one second earlier; failing that, whose version equals the time
// x 1000. 0 when none. When the id was not used, a found id longer than 5
// characters goes to id_out; a found etag longer than 5 characters to
// etag_out. Outputs may be null and are untouched when nothing is found.
uint64_t GetVersionByModTime(const Account& account, const char* full_path, const char* id, uint64_t modtime,
                             std::string* id_out, std::string* etag_out);
// The same with a path relative to the synchronised folder and a time in ms.
uint64_t GetVersionByModTimeMs(const Account& account, const char* rel_path, const char* id, uint64_t modtime_ms,
                               std::string* id_out, std::string* etag_out);

// Row handler of the lookup (version, id, etag): 0 to go on, 1 to stop.
// arg is the lookup result being filled.
int DbExecCallback_ver_id(void* arg, int argc, char** argv, char** names);

// Appends "%llu %s %s\n" (version, id, path). 0; 12 when the file name
// cannot be formed; 2 when the file cannot be opened.
int sync_log(const Account& account, const char* id, uint64_t version, const char* path);
