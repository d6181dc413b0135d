/*
 * Gets public links from the portal, for command-line runs and for calls from the rest of the
 * program. An id is resolved to its paths, get_link_iterator sends a request for a path, and
 * plink_ok judges the reply; a plink_work carries the link, the first failure and the error text
 * between them. Publishing uploads a file first and then asks by the id in the upload's reply. A
 * file given by local path is instead copied into the sync folder and noted in /.to_plink, and
 * check_plink asks for its link once it is called with that record path.
 */
#include "plink.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <nlohmann/json.hpp>

#include "account.h"
#include "auth.h"
#include "cmd_mode.h"
#include "config.h"
#include "file_info_db.h"
#include "encoding.h"
#include "file_win.h"
#include "log_line.h"
#include "notify.h"
#include "path_rules.h"
#include "platform/clipboard.h"
#include "platform/fs_ops.h"
#include "sdb.h"
#include "upload.h"

namespace {

constexpr const char* kUnableToGetLink =
    "{\"status\":\"error\", \"errors\" : [], \"detail\" : [{\"message\":\"Unable to get link\", \"code\" : 0}]}";
// Bounds both the search for a free name and the repeats of a rename that found its name taken.
constexpr int kMaxNameTries = 10000;

// A failed write is logged and nothing more, so it cannot turn a link already obtained into an
// error.
void write_lastlink(const Account& a, const std::string& text) {
  if (int err = write_account_str(a.server, a.login, "/.lastlink", text))
    LOG_ERROR("Can't write /.lastlink, err=%i", err);
}

// The link step, with the caller's standard output left where it is.
int link_by_id(Account& a, db_env* db, const char* id, std::string* link, size_t link_size) {
  open_run_log(a, "plink");
  plink_work work;
  work.db = db;
  work.account = &a;
  work.link = link;
  work.link_size = link_size;
  // All names of the id share one work. The caller's link must be empty on entry: text already in
  // it makes get_link_iterator skip its request and this function return 0.
  uint64_t paths = for_each_name_of_id(db, id, [&](db_env* d, int, uint64_t, std::string_view i, std::string_view p) {
    return get_link_iterator(d, i, p, &work);
  });
  if (paths == 0) {
    std::string text = std::string("not found file for id[") + (id ? id : "") + "]";
    write_lastlink(a, text);
    NotifyPlinkError(a.server, "/unknown", CMD_UNKNOWN_ID_TEXT);
    return CMD_RESULT_UNKNOWN_ID;
  }
  // A link outweighs failures: if one name was refused and another gave a link, the result is 0.
  // The bad-reply code covers names that were skipped without recording a failure.
  if (link && !link->empty()) return 0;
  return work.failure ? work.failure : CMD_RESULT_BAD_REPLY;
}

// Copies one file's bytes into a new file.
int copy_file_bytes(const std::string& src, const std::string& dst) {
  FILE* in = utf8_fopen(src.c_str(), "rb");
  // An errno of 0 becomes EIO here and below, because the caller reads 0 as a complete copy.
  if (!in) return errno ? errno : EIO;
  FILE* out = utf8_fopen_1(dst.c_str(), "wb");
  if (!out) {
    int err = errno ? errno : EIO;
    fclose(in);
    return err;
  }
  char buf[65536];
  size_t n;
  int err = 0;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0)
    if (fwrite(buf, 1, n, out) != n) {
      err = errno ? errno : EIO;
      break;
    }
  // fread returns 0 both at the end of the file and on a read error; without this test a cut-off
  // copy would pass as whole.
  if (!err && ferror(in)) err = EIO;
  fclose(in);
  // Closing flushes the last buffered bytes, so a full disk may show up only here. An earlier
  // error is kept, as it is the cause.
  if (fclose(out) != 0 && !err) err = errno ? errno : EIO;
  return err;
}

}  // namespace

int plink_main(int argc, const char* const* argv) {
  cmd_mode mode;
  if (int code = cmd_mode_start(argc, argv, 6, "Usage: %s server login password command...\n", "plink_main", mode))
    return code;
  std::string link;
  int code;
  // With "plink" argv[5] is a record id; with any other command it is a local file to copy, and
  // link stays empty because the link is fetched later by check_plink.
  if (std::string(argv[4]) == "plink") {
    try {
      code = link_by_id(*mode.account, mode.db, argv[5], &link, PLINK_BUFFER);
    } catch (...) {
      LOG_ERROR("Exception in get_plink");
      code = CMD_RESULT_BAD_REPLY;
    }
  } else {
    code = get_plink_ext(*mode.account, argv[5]);
  }
  if (code) LOG_ERROR("PLINK FAILED=%i (%s %s)", code, argv[4], argv[5]);
  LOG_TRACE("PLINK RESULT1=%i, %s", code, link.c_str());
  cmd_mode_end(mode);
  return code;
}

namespace {

// One pair of enclosing double quotes dropped; "\\" read as "/".
std::string unquoted(std::string text) {
  // The size test keeps a lone quote character from being taken as both the opening and the
  // closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return forward_slashes(std::move(text));
}

}  // namespace

std::string pub_remote_path(const std::string& local_file, const std::string& remote_dir) {
  const std::string name = path_basename(unquoted(local_file).c_str());
  if (name.empty() || name == "." || name == "..") return {};
  std::string dir = unquoted(remote_dir);
  if (dir.empty()) dir = "/";
  if (dir.front() != '/') dir.insert(0, "/");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + (dir.back() == '/' ? "" : "/") + name;
}

int pub_main(int argc, const char* const* argv) {
  cmd_mode mode;
  if (int code = cmd_mode_start(argc, argv, 7, "Usage: %s server login password pub local_file remote_dir\n",
                                "pub_main", mode))
    return code;
  std::string link;
  int code = pub_file(*mode.account, mode.db, argv[5], argv[6], &link, PLINK_BUFFER);
  // The link is printed whatever the code, since PUB_RESULT_NOT_SENT can come with a valid link.
  // Standard output gets the link here, while the not-sent message goes to standard error, so a
  // script can read the two apart.
  if (!link.empty()) {
    printf("%s\n", link.c_str());
    fflush(stdout);
  }
  cmd_mode_end(mode);
  db_env_close();
  return code;
}

int pub_file(Account& a, db_env* db, const char* local_file, const char* remote_dir, std::string* link,
             size_t link_size) {
  if (!local_file || !remote_dir || !link) return CMD_RESULT_NO_PARAMS;
  const std::string local = unquoted(local_file);
  const std::string remote = pub_remote_path(local_file, remote_dir);
  if (remote.empty()) return CMD_RESULT_NO_PARAMS;
  LOG_TRACE("PUB: (%s) -> (%s)", local.c_str(), remote.c_str());
  std::string reply;
  int err = 0;
  uint64_t version = 0;
  bool sent = false;
  int code = upload_file(a, db, remote.c_str(), local.c_str(), &reply, PUB_REPLY_BUFFER, &err, &version, nullptr, &sent);
  // upload_file reports failure in two places, its return value and err; the return value wins
  // when both are set.
  if (code == 0) code = err;
  if (code != 0) {
    LOG_ERROR("PUB upload failed=%i (%s)", code, remote.c_str());
    return code;
  }
  // A successful upload's reply is the record id, possibly behind a byte order mark, which would
  // spoil the lookup by id.
  const std::string id(skip_bom(reply));
  if (id.empty()) return CMD_RESULT_NO_PARAMS;
  // Needed before the request: get_link_iterator takes a non-empty link as already found and asks
  // nothing.
  link->clear();
  get_plink(a, db, id.c_str(), link, link_size);
  if (!sent) {
    // Said plainly: nothing went up, whatever the link.
    LOG_TRACE("PUB: nothing sent, the portal holds this content already (%s)", remote.c_str());
    fprintf(stderr, "Not sent: %s already holds this content\n", remote.c_str());
    fflush(stderr);
    return PUB_RESULT_NOT_SENT;
  }
  return link->empty() ? CMD_RESULT_BAD_REPLY : 0;
}

// Returns 0 even on failure; callers learn the outcome from result or from whether link was
// filled. The code starts as CMD_RESULT_BAD_REPLY so that an exception, which is caught here,
// reports that value.
int get_plink(Account& a, db_env* db, const char* id, std::string* link, size_t link_size, int* result) {
  stdout_keeper keep;
  int code = CMD_RESULT_BAD_REPLY;
  try {
    code = link_by_id(a, db, id, link, link_size);
  } catch (...) {
    LOG_ERROR("Exception in get_plink");
  }
  if (result) *result = code;
  return 0;
}

// Unlike get_plink, this returns the outcome directly, sets up no stdout_keeper and lets
// exceptions through to the caller.
int get_plink_by_id(Account& a, db_env* db, const char* id, std::string* link, size_t link_size) {
  return link_by_id(a, db, id, link, link_size);
}

// Handles one path of an id and returns 0 whatever happens; the outcome is left in work. Once a
// link is there, further names of the same id cost no request.
int get_link_iterator(db_env* db, std::string_view id, std::string_view path_view, plink_work* work) {
  if (work->link && !work->link->empty()) return 0;
  std::string path(path_view);
  std::string cmd_params;
  uint64_t size = 0;
  if (!cmd_item_params(db, path, "get_link_iterator", cmd_params, size)) return 0;
  LOG_TRACE("Filename for id [%.*s] : %s", static_cast<int>(id.size()), id.data(), path.c_str());
  Account& a = *work->account;
  NotifyPlinkStart(a.server, path);
  // Text left from an earlier name would otherwise be reported as this path's error.
  work->error_text.clear();
  int res = cmd_item_request(a, "GetPublicLink", cmd_params, path, size, plink_ok, work->link, work->link_size, work);
  // Only what plink_ok accepted is a link; a request that failed may leave a reply copy behind.
  if (res != 0 && work->link) work->link->clear();
  bool have_link = work->link && !work->link->empty();
  if (!have_link) {
    // A request error keeps its own code. With res 0, an error text from plink_ok means the portal
    // answered without a usable link, giving CMD_RESULT_REFUSED, and no text at all gives
    // CMD_RESULT_BAD_REPLY.
    int failure = res ? res : (work->error_text.empty() ? CMD_RESULT_BAD_REPLY : CMD_RESULT_REFUSED);
    // The first failure is kept, so a later name's error does not hide it.
    if (!work->failure) work->failure = failure;
    LOG_ERROR("No public link for %s, err=%i", path.c_str(), failure);
  }
  if (have_link) {
    write_lastlink(a, *work->link);
    NotifyPlinkStop(a.server, path, *work->link);
  } else if (!work->error_text.empty()) {
    write_lastlink(a, work->error_text);
    NotifyPlinkError(a.server, path, work->error_text);
    work->error_text.clear();
  } else {
    write_lastlink(a, "unknown error");
    NotifyPlinkError(a.server, path, kUnableToGetLink);
  }
  return 0;
}

// Judges the reply to GetPublicLink, with the plink_work as user_data. A refusal still returns 0:
// it shows as an empty buffer and a text in work->error_text, which get_link_iterator turns into a
// failure code. A non-zero answer from xjson_obj is passed on unchanged.
int32_t plink_ok(http_request* r, std::string* buf, size_t size, void* user_data) {
  auto* work = static_cast<plink_work*>(user_data);
  if (!r || !work) {
    LOG_ERROR("Wrong parameters");
    return 0;
  }
  nlohmann::json obj;
  int32_t answer = xjson_obj(r, buf, size, user_data, obj);
  if (answer != 0) return answer;
  // From here on the buffer holds a link only when the reply named one.
  if (buf) buf->clear();
  if (!obj.is_object()) {
    work->error_text = r->reply.empty() ? std::string("empty reply") : r->reply;
    LOG_ERROR("GetPlink error! %s", work->error_text.c_str());
    return 0;
  }
  auto status = obj.find("status");
  // A reply without a status is not refused here; its link field decides. A status that is no
  // string is compared in its JSON form, so true becomes "true" and counts as a refusal.
  if (status != obj.end()) {
    std::string text = status->is_string() ? status->get<std::string>() : status->dump();
    LOG_TRACE("STATUS=%s", text.c_str());
    if (text != "success") {
      r->error_text = r->reply;
      work->error_text = r->reply;
      LOG_ERROR("GetPlink error! %s", r->reply.c_str());
      return 0;
    }
  }
  auto link = obj.find("link");
  if (link == obj.end() || !link->is_string() || link->get_ref<const std::string&>().empty()) {
    LOG_ERROR("LINK unknown");
    work->error_text = r->reply;
    return 0;
  }
  const std::string& text = link->get_ref<const std::string&>();
  LOG_TRACE("LINK=%s", text.c_str());
  // One character of size is held back: size 10 accepts a link of 9 characters and refuses one of
  // 10. Size 0 sets no limit. A long link is refused whole, since a shortened one would lead
  // nowhere.
  if (size && text.size() > size - 1) {
    LOG_ERROR("LINK too long (%zu)", text.size());
    work->error_text = r->reply;
    return 0;
  }
  if (buf) *buf = text;
  return 0;
}

int get_plink_ext(Account& a, const char* file) {
  try {
    return get_plink_ext_imp(a, file);
  } catch (...) {
    LOG_ERROR("Exception in get_plink_ext");
    return CMD_RESULT_BAD_REPLY;
  }
}

// Puts the number before the last extension: a.tar.gz becomes a.tar (2).gz. A leading dot starts
// no extension, so .profile becomes .profile (2). The answer holds only for the moment of the
// test, as another process may take the name before it is used.
std::string plink_free_name(const std::string& root, const std::string& name) {
  if (!utf8_FileExists((root + "/" + name).c_str())) return name;
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  std::string stem = name.substr(0, dot), ext = name.substr(dot);
  for (int n = 2; n < kMaxNameTries; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!utf8_FileExists((root + "/" + candidate).c_str())) return candidate;
  }
  // Reached when the numbers 2 to 9999 are all taken; the time makes a clash unlikely, but this
  // name is not tested.
  return stem + " (" + std::to_string(now_ms()) + ")" + ext;
}

int get_plink_ext_imp(Account& a, const char* file) {
  open_run_log(a, "plink2");
  std::string given = file ? file : "";
  std::string path = given;
  utf8_normalize_nfc(path);
  // A closing quote is dropped only after an opening one, so a name that merely ends in a quote
  // keeps it. Notices go out with the text as given, not with this cleaned path.
  if (!path.empty() && path.front() == '"') {
    path.erase(0, 1);
    if (!path.empty() && path.back() == '"') path.pop_back();
  }
  NotifyPlinkStart(a.server, given);
  const std::string& root = a.sync_dir;
  if (a.mode == 1 || root.empty()) {
    // The copy needs a local root that the up-sync carries to the portal.
    LOG_ERROR("Sync dir is unknown in current context");
    NotifyPlinkError(a.server, given, "Sync dir is unknown");
    return CMD_EXIT_NO_FOLDER;
  }
  std::string name = path_basename(path.c_str());
  if (name.empty() || name == "." || name == "..") {
    LOG_ERROR("No file name in (%s)", path.c_str());
    NotifyPlinkError(a.server, given, "No file name");
    return CMD_RESULT_NO_PARAMS;
  }
  LOG_TRACE("Copy: [%s]->[%s]", path.c_str(), (root + "/" + name).c_str());
  std::string chosen;
  int err = copy_to_free_name(path, root, name, chosen);
  LOG_TRACE("copy res=%i", err == 0 ? 1 : 0);
  if (err) {
    LOG_ERROR("Copy failed, err=%i (%s)", err, path.c_str());
    NotifyPlinkError(a.server, given, "Copy failed");
    return err;
  }
  if (chosen != name) LOG_TRACE("Target exists, copied as (%s)", chosen.c_str());
  // Written after the copy succeeded and with the name really chosen, because check_plink compares
  // the whole record path. If the write fails, the copy stays in the sync folder but no link will
  // be asked for it.
  if (int werr = write_account_str(a.server, a.login, "/.to_plink", "/" + chosen)) {
    LOG_ERROR("Can't write /.to_plink, err=%i", werr);
    return werr;
  }
  return 0;
}

void check_plink(Account& a, db_env* db, const char* id, const char* server_path) {
  std::string wanted = read_account_file(a.server, a.login, "/.to_plink");
  // The match is exact; a call for another path leaves the note waiting for its own.
  if (!server_path || wanted.empty() || wanted != server_path) return;
  LOG_TRACE("Public link requested for %s", server_path);
  std::string link;
  plink_work work;
  work.db = db;
  work.account = &a;
  work.link = &link;
  work.link_size = PLINK_BUFFER;
  // The path is known here, so the iterator is called directly, without looking up the names of
  // the id.
  get_link_iterator(db, id ? id : "", server_path, &work);
  LOG_TRACE("Result=%i, %s", work.failure, link.c_str());
  if (!link.empty()) {
    if (int err = zv::clipboard_set_text(link)) LOG_ERROR("Can't set clipboard, err=%i", err);
  }
  // The note goes even when no link came, so a request is tried once and not at each later call
  // for this path.
  utf8_unlink(account_path(a.server, a.login, "/.to_plink").c_str());
}

int copy_to_free_name(const std::string& src, const std::string& root, const std::string& name, std::string& chosen) {
  // The temporary name lies in the target folder itself, so the final step is a rename within one
  // folder and the chosen name appears with its content complete.
  const std::string tmp = root + "/." + name + ".part";
  int err = 0;
  std::error_code ec;
  if (utf8_IsDirectory(src.c_str())) {
    // A whole tree; links are copied as links, never followed out of it.
    std::filesystem::create_directory(tmp, ec);
    if (!ec)
      std::filesystem::copy(src, tmp, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                            ec);
    if (ec) err = ec.value() ? ec.value() : EIO;
  } else {
    err = copy_file_bytes(src, tmp);
  }
  for (int i = 0; !err && i < kMaxNameTries; ++i) {
    chosen = plink_free_name(root, name);
    // The rename refuses an existing target, which closes the gap between finding a free name and
    // using it. Only EEXIST leads to another search; if every try meets it, EEXIST is returned.
    // chosen names the copy only when the result is 0.
    err = zv::rename_noreplace(tmp.c_str(), (root + "/" + chosen).c_str());
    if (err != EEXIST) break;  // taken meanwhile: look again
  }
  // Removes a partial file or tree alike. An error in the removal is ignored, so that the caller
  // gets the cause of the failed copy.
  if (err) std::filesystem::remove_all(tmp, ec);
  return err;
}
