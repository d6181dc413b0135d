// Edit-in-place: a document that lives on the portal is downloaded into a
// task folder, opened in a local application, and every saved version is
// sent back. The desktop application prepares the task folder with three
// UTF-16 files: "/.dl" (download URL), "/.ul" (upload URL; absent for a
// view-only task) and "/.name" (the document's file name). The edit task
// writes the document, "/.wm" (the document's path; its modification time
// is the reference for change detection) and "." + name + ".part" (the
// download in progress).
//
// The task runs on a thread of its own and serves the endpoint
// fendo_edit_ipc; each command runs on a fresh Account built from copies of
// the daemon's texts. All requests use connection slot 2.
//
// Soundness rules of this module:
// - Download and upload URLs must be on the portal's own origin (scheme,
//   host and port of the account's server); others are refused, so the
//   session cookie and token never go elsewhere.
// - "/.dl" is removed only once the document is in place: a failed download
//   leaves the task to be asked again.
// - "/.wm" moves only after the portal accepted an upload: a refused or
//   failed upload leaves the saved version newer than "/.wm", so the next
//   change notice sends it again.
// - Only the document named by "/.name" is ever uploaded.
//
// Narrow interfaces: the opener (default: "xdg-open <file>" through an
// argument vector, never a shell) and the Yes/No question before an unknown
// file type is opened (default answer: No). Tests install recording fakes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth.h"
#include "http.h"
#include "platform/udp_socket.h"

struct Account;

constexpr size_t EDIT_EMPTY_XLSX_SIZE = 3144;
extern const unsigned char EDIT_EMPTY_XLSX[EDIT_EMPTY_XLSX_SIZE];

constexpr size_t EDIT_UPLOAD_REPLY_BUFFER = 100000;

// Handler results of the edit endpoint.
constexpr int32_t EDIT_RESULT_EDIT = 3;
constexpr int32_t EDIT_RESULT_VIEW = 4;
constexpr int32_t EDIT_RESULT_UPDATED = 6;

// --- narrow interfaces -----------------------------------------------------

// Opens a document in the user's application; 0 or an error number.
using edit_opener_fn = std::function<int(const std::string& path)>;
// Replaces the opener (empty: the default) and returns the previous one.
edit_opener_fn set_edit_opener(edit_opener_fn opener);
// The default: "xdg-open" with the path as its one argument.
int edit_open_default(const std::string& path);

// Asks a Yes/No question (caption, text); true for Yes.
using edit_confirm_fn = std::function<bool(const std::string& caption, const std::string& text)>;
// Replaces the question (empty: the default, which answers No) and returns
// the previous one.
edit_confirm_fn set_edit_confirm(edit_confirm_fn confirm);

// --- the task ----------------------------------------------------------------

// The texts every command's fresh Account is built from.
struct edit_context {
  std::string server, login, password, sync_dir, cache_dir, mount_point, cookie_file;
  uint8_t mode = 0;
};
edit_context edit_context_of(const Account& account);
std::unique_ptr<Account> edit_account(const edit_context& context);

// The edit thread's body: serves fendo_edit_ipc until "stop", shutdown or a
// failed wait. 0.
int edit_loop(Account& account);
// The same on another base port (0: any free port; tests).
int edit_loop_at(Account& account, int base_port);

// Command handlers (user data: the edit_context).
namespace edit_cmd {
int32_t edit_file(const char* command, const zv::UdpAddr& sender, const char* args, size_t len, void* user_data);
int32_t view_file(const char* command, const zv::UdpAddr& sender, const char* args, size_t len, void* user_data);
int32_t updated(const char* command, const zv::UdpAddr& sender, const char* args, size_t len, void* user_data);
int32_t stop(const char* command, const zv::UdpAddr& sender, const char* args, size_t len, void* user_data);
}  // namespace edit_cmd

// One task: downloads the document of the folder and opens it. 0 when the
// download was started (whatever its outcome), 2 when a relative folder has
// no root, else the number of faults of an incomplete task.
int edit_file(Account& account, const std::string& folder);

// The record of one edit download (user data of the request).
struct edit_download : dl_target {
  Account* account = nullptr;
  std::string target;
  std::string* result_text = nullptr;
  bool placed = false;  // the document was renamed into place
};
// Downloads url into target through "." + name + ".part". The request's
// result (0 also when the portal answered with an error text), or the error
// of the temporary file; placed (when given) tells whether the document
// landed.
int download_url_to_file(Account& account, const std::string& url, const std::string& target,
                         bool* placed = nullptr);
int32_t download_ok(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data);

// The change check of a saved document: uploads it when it is newer than
// "/.wm" by more than one second and not empty. 6, or 2 without a root.
int updated(Account& account, const std::string& path);
// Sends the document to its task's upload URL. 0, or 2 without a root.
int update_file(Account& account, const std::string& doc);

// The record of one edit upload (user data of the transfer).
struct edit_upload_state {
  std::string doc;
  std::string error_text;  // the portal's refusal
  bool accepted = false;   // the portal answered "success"
};
// One upload of the document as a single part. 0 when the portal accepted
// it; the transfer's failure; 13 when the portal refused it; 5 when no
// status came back; 11 when the file is not ready.
int edit_upload(Account& account, const std::string& url, const std::string& doc);
bool add_form_fields(http_request* request, void* form, std::string* reply_buf, size_t reply_size, void* user_data);
int32_t upload_ok(http_request* request, std::string* reply_buf, size_t reply_size, void* user_data);

// A task file: UTF-16LE bytes as UTF-8; "" when missing, 2 bytes or
// shorter, or not valid UTF-16.
std::string read_wide_file(const std::string& path);
