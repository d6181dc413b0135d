/*
 * Holds the steps shared by command-line runs. cmd_mode_start turns the arguments into a request,
 * loads the account and opens its database; cmd_mode_end undoes that. In between, open_run_log can
 * send standard output to a fresh log file, stdout_keeper restores it after a temporary change,
 * and cmd_item_params collects from the database what cmd_item_request posts to the server for one
 * item.
 */
#include "cmd_mode.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "account.h"
#include "auth.h"
#include "config.h"
#include "encoding.h"
#include "file_info_db.h"
#include "history.h"
#include "log_line.h"
#include "platform/paths.h"
#include "process.h"
#include "sdb.h"

namespace {

// Recursive, so a thread that already holds a stdout_keeper can create another without blocking
// itself.
std::recursive_mutex g_stdout_mutex;

constexpr int kMaxLogSuffix = 1000;

}  // namespace

const char* const CMD_UNKNOWN_ID_TEXT =
    "{\"status\":\"error\", \"errors\" : [], \"detail\" : [{\"message\":\"Unable to find file by id\", \"code\" : 2}]}";

// Returns 0 or an exit code. The arguments are checked before anything is loaded, and the account
// comes from the request, so mode.request must stay alive while mode.account is in use.
int cmd_mode_start(int argc, const char* const* argv, int min_args, const char* usage_fmt, const char* db_tag,
                   cmd_mode& mode) {
  mode.request = argc >= min_args ? http_request_new(argc, argv) : nullptr;
  if (!mode.request) {
    fprintf(stderr, usage_fmt, argc > 0 && argv && argv[0] ? argv[0] : "Fendo");
    return CMD_EXIT_USAGE;
  }
  mode.account = mode.request->account;
  if (argc > 4 && argv[4]) mode.account->command = std::string(argv[4]);
  if (load(*mode.account) == 2) return CMD_EXIT_NO_FOLDER;
  mode.db = db_open(account_path(mode.account->server, mode.account->login, "/files.mdb"), mode.account, db_tag);
  if (!mode.db) {
    printf("Can't open DB, err=%i\n", CMD_EXIT_DB_OPEN);
    fflush(stdout);
    return CMD_EXIT_DB_OPEN;
  }
  return 0;
}

void cmd_mode_end(cmd_mode& mode) {
  curl_cached_cleanup(HTTP_SLOT_PULL);
  curl_cached_cleanup(HTTP_SLOT_SYNC);
  // The database was opened with this account, so it is closed before the request is dropped.
  CloseGverdb();
  mode.request.reset();
  mode.account = nullptr;
}

int open_run_log(const Account& account, const std::string& word, std::string* path) {
  std::string dir = get_config_dir();
  zv::make_dirs(dir, 0700);
  std::string base = run_log_path(dir, word, account.login, account.host, now_sec());
  std::string stem = base.substr(0, base.size() - 4);  // without ".log"
  FILE* f = nullptr;
  std::string name;
  int err = 0;
  // Tries the plain name, then _2, _3 and so on up to _1000. Only an existing file leads to
  // another try; any other error would recur for each name.
  for (int n = 1; n <= kMaxLogSuffix && !f; ++n) {
    name = n == 1 ? base : stem + "_" + std::to_string(n) + ".log";
    f = fopen(name.c_str(), "wxe");  // created here, never an existing file
    if (f) fchmod(fileno(f), 0600);   // logs name the account's files: private
    if (!f) {
      err = errno;
      if (err != EEXIST) break;
    }
  }
  if (!f) {
    LOG_ERROR("Can't create log file %s, err=%i", name.c_str(), err);
    return err ? err : EEXIST;
  }
  // Text still buffered belongs to the old destination and has to leave before the descriptor is
  // switched.
  fflush(stdout);
  int rc = dup2(fileno(f), fileno(stdout)) < 0 ? errno : 0;
  // Standard output has its own duplicate of the descriptor by now, so closing f does not close
  // the log.
  fclose(f);
  if (rc) {
    LOG_ERROR("Can't move standard output to %s, err=%i", name.c_str(), rc);
    return rc;
  }
  if (path) *path = name;
  return 0;
}

stdout_keeper::stdout_keeper() : lock_(g_stdout_mutex) {
  fflush(stdout);
  saved_ = dup(fileno(stdout));
}

stdout_keeper::~stdout_keeper() {
  // Flushed before switching back, so that text printed meanwhile lands in the temporary
  // destination. If dup failed in the constructor, saved_ is negative and standard output stays
  // where it is.
  fflush(stdout);
  if (saved_ >= 0) {
    dup2(saved_, fileno(stdout));
    close(saved_);
  }
}

// Needs both the local and the remote record; on false, cmd_params and size are left unchanged.
// The size is the remote one.
bool cmd_item_params(db_env* db, const std::string& path, const char* src, std::string& cmd_params, uint64_t& size) {
  item_parts parts;
  if (!FI_Find2_ro(db, path, &parts, src) || !parts.local_blob || !parts.remote_blob || !parts.remote_info) {
    LOG_TRACE("No local or remote record for %s, skipped", path.c_str());
    return false;
  }
  item_strings strings;
  FI_GetStrings(*parts.remote_blob, &strings);
  cmd_params = strings.cmd_params;
  size = parts.remote_info->size;
  return true;
}

int cmd_item_request(Account& a, const char* action, const std::string& cmd_params, const std::string& path,
                     uint64_t size, const http_reply_handler& handler, std::string* reply_buf, size_t reply_size,
                     void* work) {
  if (cmd_params.empty()) {
    // Without a body the request would go out as a GET naming no item.
    LOG_ERROR("No command parameters for %s", path.c_str());
    return CMD_RESULT_NO_PARAMS;
  }
  std::string session, token;
  // The token request uses the session that login fills in, so the order matters; a result below 1
  // from either ends the attempt.
  if (login(HTTP_SLOT_SYNC, a, session) < 1 || get_token_sid(HTTP_SLOT_SYNC, a, session, token) < 1) {
    LOG_ERROR("No session for %s %s", action, path.c_str());
    return CMD_RESULT_REFUSED;
  }
  std::string url = "http" + get_https_suffix(a.server, a.login, "s") + "://" + a.server +
                    "/desktop_app/storage.php?action=" + action + "&token_sid=" + url_encode(token);
  return http_get(HTTP_SLOT_SYNC, url.c_str(), &a, cmd_params.c_str(), cmd_params.size(), nullptr, handler,
                  zv_protocol_error_handler, path.c_str(), nullptr, static_cast<double>(size), 0, reply_buf,
                  reply_size, work);
}
