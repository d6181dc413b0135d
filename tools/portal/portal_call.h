// One request of the portal's own routes on its way through the handlers:
// what it carries, who sent it, the fault armed for it and its journal
// entry, with the helpers every action uses to answer. Shared by the
// storage actions (portal_wire.cpp), the writes (portal_writes.cpp) and the
// support upload (portal_support.cpp).
#pragma once
#include <httplib.h>

#include <memory>
#include <string>

#include "portal.h"
#include "portal_multipart.h"
#include "portal_uploads.h"

namespace portal {

inline constexpr int64_t kIblock = 27;
inline int64_t root_section(int64_t uid) { return 500 + uid; }
std::string dir_id(int64_t uid, int64_t obj);
// "st27|501|f12" -> section 501, kind 'f', object 12.
bool parse_item_id(const std::string& id, int64_t& section, char& kind, int64_t& obj);

extern const char* const kLoginPage;

// The file part of an Upload (or an edit upload) being received.
struct PartState {
  PartRange range;
  std::string carried;  // the token the part carried
  std::shared_ptr<Upload> upload;
  std::unique_ptr<Store::BlobWriter> blob;  // edit uploads: the new content
  bool stored = true;                       // every byte reached the file
  bool begun = false;                       // a file field was seen
  std::string word = "error";               // status word of a refusal
  std::string error;                        // refusal found when the part began
};

struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  Portal& portal;
  Form query, body;
  bool multipart = false;
  MultipartForm form;
  std::string form_error;  // the multipart body could not be read
  std::string action;
  std::string sid;
  bool has_session = false;
  Session session;
  User user;
  std::string id_text;
  int item_error = 22;  // 0 found, 2 unknown, 22 no or bad id
  Item item;
  bool has_fault = false;
  Fault fault;
  JournalEntry je;
  bool reused;  // an earlier request came on this connection
  bool recorded = false;  // the journal has the request
  PartState part;

  Call(const httplib::Request& q, httplib::Response& r, Portal& p);

  // A parameter from the query, else the form body, else a plain field of
  // a multipart body.
  std::string param(const std::string& key) const;
  bool cut() const { return has_fault && fault.kind == Fault::kCut; }
  // An armed fault that answers in place of the portal.
  bool fault_answers() const;
  bool token_ok() const { return has_session && param("token_sid") == session.token; }
};

std::string scheme(const Portal& p);
std::string host_of(const httplib::Request& req);
std::string dump(const nlohmann::ordered_json& j);

// Closes the connection under the running request (no or half a reply).
void drop_connection(const httplib::Request& req);
void send_text(Call& c, int status, const std::string& text, const std::string& type);
void send_json(Call& c, int status, const nlohmann::ordered_json& j);
void send_status(Call& c, const char* status, const std::string& message);
// {"status":WORD,"message":M,"code":CODE}: a refusal the client tells by its code.
void send_coded(Call& c, const char* status, const std::string& message, const char* code);
// {"status":WORD, ITEM fields...}.
void send_item(Call& c, const char* status, const Item& item);
void need_authorize(Call& c);
// Adds the request to the journal (once).
void record(Call& c);
void token_error(Call& c);  // 403 error_token_sid with the current token

// Takes the action's fault (and carries out the ones that do not answer),
// reads a multipart body (file fields into the action's sink), and answers
// what precedes the action: an answering fault, a malformed body. True
// when the request has been answered (and journaled).
bool prelude(Call& c, const httplib::ContentReader* reader);

// Resolves an item id text into c.item (c.item_error, the journal's path).
void resolve_item(Call& c, const std::string& id_text);
// Id errors, unknown or deleted items, other users' items; true when answered.
bool refuse_item(Call& c, bool live_only);
bool locked_by_other(const Call& c, const Item& item);

// The content of a file as the Download action sends it (Range, cut faults).
void send_file(Call& c, const Item& item);

// Write actions (portal_writes.cpp).
// The path an Update or Directory request names (its item's, or the new
// item's in its parent), for the journal and path faults.
void note_write_target(Call& c);
MultipartForm::FileSink upload_sink(Call& c);
void do_upload(Call& c);
void do_write(Call& c, bool directory);
MultipartForm::FileSink edit_sink(Call& c);
void do_edit_upload(Call& c);

}  // namespace portal
