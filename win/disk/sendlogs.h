// Sending logs to support: the log files of the configuration folder are
// packed into "zv_logs.zip" there (libzip) and posted with a few
// identifying fields to the support service's "/rest/support.php" as a
// multipart form (libcurl). Verbs: "sendlogs" and "test_sendlogs" build and
// send; "smtp" and "test_smtp" (any verb containing "smtp") only build.
// The desktop application follows through "sendlog_progress" and
// "sendlog_result" notices (source "test").
//
// The archive holds log files only: regular files named "*.log" (links are
// not followed), minus the fixed skip list; never the databases, cookies,
// account files or keys that live beside them. At most 1 GiB of input.
//
// Settings (registry values of the current user's key; missing or empty
// values take the defaults):
//   "support_host"           international host[:port] (SUPPORT_HOST_DEFAULT)
//   "support_host_regional"  regional host[:port] (SUPPORT_HOST_REGIONAL_DEFAULT)
//   "support_salt"           the hash salt (SUPPORT_SALT_DEFAULT)
// The endpoint is always HTTPS with certificate checks (FENDO_CA_FILE
// replaces the trusted roots, as for the portal).
#pragma once
#include <cstdint>
#include <string>

constexpr const char* SUPPORT_HOST_DEFAULT = "support.zelvan.net";
constexpr const char* SUPPORT_HOST_REGIONAL_DEFAULT = "support.zelvan.ru";
constexpr const char* SUPPORT_SALT_DEFAULT = "ZvSl5";
constexpr uint64_t SENDLOGS_MAX_TOTAL = 1073741824;
// Odd ticket numbers from this one on belong to the international service.
constexpr int64_t SENDLOGS_FIRST_INTL_TICKET = 3832301;

// argv: program, server, login, password, verb[, request]. Prints
// "RESULT=%s\n" with the result of send_logs; 0 (22 without a verb).
int sendlogs_main(int argc, const char* const* argv);

// Builds the archive of folder and, when send_request is not NULL, posts
// it; the result text (printed and sent as "sendlog_result").
std::string send_logs(const char* send_request, const std::string& folder);

// 0, or libzip's error number when the archive cannot be created or
// written.
int zip_folder(const std::string& folder, const std::string& archive);

// The pieces the tests see.
bool sendlogs_skipped(const std::string& path, size_t folder_prefix_len);  // false: the file may go in
bool sendlogs_international(const std::string& ticket_text);
std::string sendlogs_locale(const char* preffered_lang);
std::string sendlogs_host(const std::string& ticket_text);  // the configured host for the ticket
std::string sendlogs_hash(const std::string& unique_id);     // MD5 hex of the id and the salt
