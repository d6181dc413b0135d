// Public links of drive items: the command modes "plink" (a link for an
// item id, written into the account file "/.lastlink" for the shell
// extension) and "plink2" (a file from outside the synchronised folder is
// copied into its root and noted in "/.to_plink"; once the up-sync has
// uploaded it, check_plink puts its link on the clipboard), and the daemon's
// RPC word (get_plink). Every path linked to an id ends in get_link_iterator,
// the storage action "GetPublicLink" with the item's command parameters.
//
// Only a link the portal sent is ever handed on: a refusal, a reply without
// a link or a failed request leaves the link buffer empty, puts the error
// text into "/.lastlink" and sends "disk_plink_error"; the modes then end
// with a non-zero exit code. pub sends a local file with upload_file and
// then asks for its link the same way. plink2 never moves an existing item aside: the
// copy takes the first free name ("a.txt", "a (2).txt", ...).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http.h"

struct Account;
struct db_env;

constexpr size_t PLINK_BUFFER = 300000;
// pub: the portal held the file's content under the name; nothing was sent.
constexpr int PUB_RESULT_NOT_SENT = 1;

// Work record of one link request.
struct plink_work {
  db_env* db = nullptr;
  Account* account = nullptr;
  std::string* link = nullptr;
  size_t link_size = 0;
  std::string error_text;  // why no link came back
  int failure = 0;         // cmd_mode.h results, or the request's result
};

// argv: program, server, login, password, verb, id (plink) or local file
// (plink2). Exit code: 0 with a link (plink) or a copy (plink2); 22 usage,
// 2 unknown folder, the database error; else the failure of the call.
int plink_main(int argc, const char* const* argv);

// The daemon's word and the other callers: get_plink_by_id with standard
// output kept and every exception swallowed ("Exception in get_plink").
// 0; the outcome, when asked for, goes to *result.
int get_plink(Account& account, db_env* db, const char* id, std::string* link, size_t link_size,
              int* result = nullptr);
// Moves standard output to the plink run log and asks for the link of the
// id's first path that gives one. 0 with the link in the buffer and in
// "/.lastlink"; 2 for an id without paths ("not found file for id[%s]" in
// "/.lastlink", "disk_plink_error" for "/unknown"); else the failure.
int get_plink_by_id(Account& account, db_env* db, const char* id, std::string* link, size_t link_size);
// The per-path step: nothing when the buffer already holds a link. 0.
int get_link_iterator(db_env* db, std::string_view id, std::string_view path, plink_work* work);
// Reply handler of GetPublicLink (user data: the plink_work).
int32_t plink_ok(http_request* request, std::string* link_buf, size_t link_size, void* user_data);

// plink2: get_plink_ext_imp with every exception swallowed ("Exception in
// get_plink_ext"). The result of get_plink_ext_imp, or 5 after an exception.
int get_plink_ext(Account& account, const char* file);
// Moves standard output to the plink2 run log, copies the file (one pair of
// enclosing double quotes dropped, NFC) into the synchronised folder's root
// under the first free name and writes "/" + that name into "/.to_plink".
// 0; 2 without a synchronised folder; 22 without a file name; else the
// copy's errno value (nothing noted then).
int get_plink_ext_imp(Account& account, const char* file);
// The name plink2 copies to: name itself when root has no item of that
// name, else "stem (n)ext" with the first free n from 2.
std::string plink_free_name(const std::string& root, const std::string& name);

// Copies a file, or a folder with everything in it, into root under the
// first free name (plink_free_name): first into a hidden temporary item
// beside it, then renamed, so an existing item is never replaced and a
// failed copy leaves nothing. 0 with chosen = the name used, or an errno
// value.
int copy_to_free_name(const std::string& src, const std::string& root, const std::string& name, std::string& chosen);

// pub: argv program, server, login, password, "pub", local file, remote
// folder. Sends the file into the folder of the drive and prints the new
// item's public link on standard output. Exit code: pub_file's result, or
// the start's (22 usage, 2 unknown folder, the database error).
int pub_main(int argc, const char* const* argv);
// Uploads the local file (one pair of enclosing double quotes dropped, "\"
// read as "/") into the remote folder ("" and "/" are the root) and gets
// its link. 0 with the link in the buffer; 22 for a missing argument or
// name, or an upload that named no id; 5 when no link came back;
// PUB_RESULT_NOT_SENT when the portal held this content under the name
// already and nothing was sent (the link of that item in the buffer);
// else the upload's result (its transport code when the result is 0).
int pub_file(Account& account, db_env* db, const char* local_file, const char* remote_dir, std::string* link,
             size_t link_size);
// The remote path pub_file sends a file to (pure): "" when the local file
// has no name.
std::string pub_remote_path(const std::string& local_file, const std::string& remote_dir);

// Called after an upload: when "/.to_plink" names exactly this server path,
// gets the item's link, puts it on the clipboard and deletes "/.to_plink".
void check_plink(Account& account, db_env* db, const char* id, const char* server_path);
