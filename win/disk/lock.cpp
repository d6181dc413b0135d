/*
 * Each entry point ends in lock_unlock_by_id, which puts one lock_work on its stack and walks the
 * paths recorded for the id. For each path lock_iterator sends a request, and lock_ok writes what
 * the reply said into that same lock_work. The iterator reads those fields once the request
 * returns, so they must be reset before the next one, while the failure field lasts for the whole
 * walk.
 */
#include "lock.h"

#include <nlohmann/json.hpp>

#include "account.h"
#include "auth.h"
#include "cmd_mode.h"
#include "file_info_db.h"
#include "log_line.h"
#include "notify.h"
#include "shell.h"

int lock_main(int argc, const char* const* argv) {
  cmd_mode mode;
  if (int code = cmd_mode_start(argc, argv, 6, "Usage: %s server login password command...\n", "lock_main", mode))
    return code;
  std::string result;
  int lock = std::string(argv[4]) != "unlock" ? 1 : 0;
  int code = 0;
  try {
    // An exception becomes an ordinary result code here, so cmd_mode_end below still runs.
    code = lock_unlock_by_id(*mode.account, mode.db, argv[5], lock, &result, LOCK_RESULT_BUFFER);
  } catch (...) {
    code = CMD_RESULT_BAD_REPLY;
    LOG_ERROR("Exception in lock_unlock_by_id");
  }
  if (code) LOG_ERROR("LOCK FAILED=%i (%s %s)", code, argv[4], argv[5]);
  LOG_TRACE("LOCK RESULT1=%i, %s", code, result.c_str());
  cmd_mode_end(mode);
  return code;
}

int lock_unlock_by_id(Account& a, db_env* db, const char* id, int lock, std::string* result, size_t result_size) {
  open_run_log(a, lock ? "lock" : "unlock");
  lock_work work;
  work.account = &a;
  work.db = db;
  work.lock = lock;
  work.result = result;
  work.result_size = result_size;
  uint64_t paths = for_each_name_of_id(db, id, [&](db_env* d, int, uint64_t, std::string_view i, std::string_view p) {
    return lock_iterator(d, i, p, &work);
  });
  // With no paths the step never ran and work.failure is still 0, so only the count tells an
  // unknown id from success.
  if (paths == 0) {
    LOG_ERROR("No file for id [%s]", id ? id : "");
    NotifyLockError(a.server, "/unknown", CMD_UNKNOWN_ID_TEXT);
    return CMD_RESULT_UNKNOWN_ID;
  }
  return work.failure;
}

namespace {

int lock_by_id_guarded(Account& a, db_env* db, const char* id, int lock, std::string* result, size_t size) {
  // Declared outside the try so that it outlives the catch: the error line there is written before
  // standard output is put back.
  stdout_keeper keep;
  try {
    int code = lock_unlock_by_id(a, db, id, lock, result, size);
    if (code) LOG_ERROR("LOCK FAILED=%i (%s)", code, id ? id : "");
  } catch (...) {
    LOG_ERROR("Exception in lock_unlock_by_id");
  }
  return 0;
}

}  // namespace

int lock_by_id(Account& a, db_env* db, const char* id, std::string* result, size_t size) {
  return lock_by_id_guarded(a, db, id, 1, result, size);
}

int unlock_by_id(Account& a, db_env* db, const char* id, std::string* result, size_t size) {
  return lock_by_id_guarded(a, db, id, 0, result, size);
}

int lock_iterator(db_env* db, std::string_view id, std::string_view path_view, lock_work* work) {
  std::string path(path_view);
  std::string cmd_params;
  uint64_t size = 0;
  if (!cmd_item_params(db, path, "lock_iterator", cmd_params, size)) return 0;
  LOG_TRACE("Filename for id [%.*s] : %s", static_cast<int>(id.size()), id.data(), path.c_str());
  Account& a = *work->account;
  NotifyLockStart(a.server, path);
  // Without this reset, a refusal of the first path would make an accepted second path count as
  // refused too.
  work->error_text.clear();
  work->status_seen = false;
  int res = cmd_item_request(a, work->lock ? "lock" : "unlock", cmd_params, path, size, lock_ok, work->result,
                             work->result_size, work);
  int failure = res;
  // The request's own result comes first, then a refusal, then a missing status. A request that
  // returns 0 with a JSON list as its reply ends as CMD_RESULT_BAD_REPLY.
  if (!failure && !work->error_text.empty()) failure = CMD_RESULT_REFUSED;
  else if (!failure && !work->status_seen) failure = CMD_RESULT_BAD_REPLY;
  if (failure) {
    LOG_ERROR("%s failed for %s, err=%i", work->lock ? "Lock" : "Unlock", path.c_str(), failure);
    // Later paths are still tried; if the first is refused and the second succeeds, the call
    // returns the refusal.
    if (!work->failure) work->failure = failure;
    if (!work->error_text.empty()) NotifyLockError(a.server, path, work->error_text);
  }
  // 'B' only for an item that really is locked now.
  ShellNotify(a.sync_dir + path, work->lock && !failure ? 'B' : 'S', 9);
  return 0;
}

int32_t lock_ok(http_request* r, std::string* buf, size_t size, void* user_data) {
  auto* work = static_cast<lock_work*>(user_data);
  if (!r || !work) {
    LOG_ERROR("Wrong parameters");
    return 0;
  }
  nlohmann::json obj;
  int32_t answer = xjson_obj(r, buf, size, user_data, obj);
  if (answer != 0 || !obj.is_object()) return answer;
  auto status = obj.find("status");
  if (status == obj.end()) return 0;
  // dump() would keep a string's quotes and never equal success; a numeric status 1 becomes "1"
  // and counts as a refusal.
  std::string text = status->is_string() ? status->get<std::string>() : status->dump();
  LOG_TRACE("STATUS=%s", text.c_str());
  work->status_seen = true;
  if (text != "success") {
    r->error_text = r->reply;
    work->error_text = r->reply;
    LOG_ERROR("Lock error! %s", r->reply.c_str());
    if (buf) buf->clear();
  }
  return 0;
}
