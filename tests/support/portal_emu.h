// The portal emulator (tools/portal, binary PORTAL_BIN) for end-to-end
// tests: PortalEmu starts it on a free port with its own temporary state,
// offers the control routes as calls, and stops it when the test ends.
// PortalClient speaks the portal's wire as the client does (form posts, a
// cookie jar, token_sid), for tests that check the emulator itself or look
// at the drive from the client's side.
//
// The temporary state goes under $TMPDIR: make the test's TempHome before
// the PortalEmu so that it outlives the emulator.
//
//   zvtest::PortalEmu emu(zvtest::PortalOptions().with_users({"ann:pw"}));
//   ASSERT_TRUE(emu.ok()) << emu.error();
//   emu.put("/docs/a.txt", "hello");
//   emu.fail("action=Download&status=503&count=2");
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace zvtest {

// One HTTP reply; status 0 with curl_code set when no reply came.
struct HttpReply {
  long status = 0;
  int curl_code = 0;
  std::string status_line;  // as sent ("HTTP/1.1 404 Not Found (2)"); raw clients only
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  nlohmann::json json() const;                 // null when the body is not JSON
  std::string header(const std::string& lower_name) const;
};

// A test CA and a server certificate for 127.0.0.1 and localhost, made with
// the openssl command in dir. Empty error on success.
struct TestCerts {
  std::string ca, cert, key;  // PEM files
};
std::string make_test_certs(const std::string& dir, TestCerts& out);

// Runs a program with an argument vector (no shell, output discarded);
// its exit code, or -1 when it could not run or was killed.
int run_program(const std::vector<std::string>& argv);

struct PortalOptions {
  std::vector<std::string> users{"user:secret"};  // LOGIN:PASSWORD, the first is the default user
  std::string seed;                               // a local tree for every user's drive
  std::string state;                              // kept state folder; empty: a temporary one
  bool tls = false;                               // serve HTTPS with a test CA made for it
  std::vector<std::string> args;                  // further command-line arguments

  PortalOptions& with_users(std::vector<std::string> v) { users = std::move(v); return *this; }
  PortalOptions& with_seed(std::string v) { seed = std::move(v); return *this; }
  PortalOptions& with_state(std::string v) { state = std::move(v); return *this; }
  PortalOptions& with_tls() { tls = true; return *this; }
  PortalOptions& with_args(std::vector<std::string> v) { args = std::move(v); return *this; }
};

class PortalEmu {
 public:
  explicit PortalEmu(PortalOptions options = {});
  ~PortalEmu();
  PortalEmu(const PortalEmu&) = delete;
  PortalEmu& operator=(const PortalEmu&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The server text as the client's command line names it: 127.0.0.1:PORT.
  std::string server() const;
  std::string base_url() const;  // http(s)://127.0.0.1:PORT
  const std::string& ca_file() const { return certs_.ca; }
  const std::string& state_dir() const { return state_; }

  // Plain requests to the emulator (control routes or anything else).
  HttpReply get(const std::string& path_and_query);
  HttpReply post(const std::string& path_and_query, const std::string& body = "");

  // Control routes. Each adds a test failure when the emulator refuses and
  // returns the reply's "item" ({"path","isDirectory","size","md5","version","id"}).
  // put: mtime_ms (not 0) is the file's originalTimestamp, else now.
  nlohmann::json put(const std::string& path, const std::string& content, const std::string& user = "",
                     uint64_t mtime_ms = 0);
  nlohmann::json mkdir(const std::string& path, const std::string& user = "");
  nlohmann::json rename(const std::string& from, const std::string& to, const std::string& user = "");
  nlohmann::json remove(const std::string& path, const std::string& user = "");
  nlohmann::json tree(const std::string& user = "");
  // The item as the snapshot lists it (id, version, etag, extra, ...).
  nlohmann::json item(const std::string& path, const std::string& user = "");
  // A file's content (a test failure when the emulator refuses).
  std::string file(const std::string& path, const std::string& user = "");
  // The same, or nullopt when the drive has no such file (any other refusal
  // is a test failure).
  std::optional<std::string> file_if_any(const std::string& path, const std::string& user = "");
  // Arms a fault: the query of /_emu/fail, e.g. "action=Download&status=503&count=2".
  void fail(const std::string& query);
  void clear_faults();
  nlohmann::json journal();
  void clear_journal();
  void expire_sessions(const std::string& user = "");
  void rotate_tokens(const std::string& user = "");
  // The edit-in-place URLs of a file: {"download":URL,"upload":URL}.
  nlohmann::json edit_urls(const std::string& path, const std::string& user = "");
  // What the support upload stub received, oldest first.
  nlohmann::json support_uploads();

 private:
  nlohmann::json control(const std::string& path_and_query, const std::string& body, const char* what);

  std::string error_;
  std::string state_;
  bool own_state_ = false;
  std::string cert_dir_;
  TestCerts certs_;
  bool tls_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One field of a multipart form; a file field when filename is set (the
// name of a field whose content came from a file).
struct FormPart {
  FormPart(std::string n, std::string v, std::string file = "", std::string t = "")
      : name(std::move(n)), value(std::move(v)), filename(std::move(file)), type(std::move(t)) {}
  std::string name, value;
  std::string filename, type;
  bool is_file() const { return !filename.empty(); }
};

// A client session on the portal's wire: the session cookie stays in the
// handle's cookie engine, the token from Initialize in token().
class PortalClient {
 public:
  explicit PortalClient(const PortalEmu& emu);
  PortalClient(std::string base_url, std::string ca_file);
  ~PortalClient();
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  // A form POST; extra headers as "Name: value".
  HttpReply post(const std::string& path_and_query, const std::string& form,
                 const std::vector<std::string>& headers = {});

  HttpReply login(const std::string& login, const std::string& password);
  HttpReply initialize();  // keeps token_sid on success
  // Login and Initialize; false with a test failure when either fails.
  bool open(const std::string& login, const std::string& password);
  HttpReply snapshot(uint64_t version, const std::string& page_state = "");
  // Every page of a snapshot; the items in order.
  std::vector<nlohmann::json> full_snapshot(uint64_t version, int* pages = nullptr);
  HttpReply download(const std::string& cmd_params, const std::string& range = "");
  HttpReply remove(const std::string& cmd_params, bool is_dir);
  HttpReply item_action(const std::string& action, const std::string& cmd_params);
  // A multipart POST (fields in the order given, "Expect:" off).
  HttpReply post_form(const std::string& path_and_query, const std::vector<FormPart>& fields,
                      const std::vector<std::string>& headers = {});

  // One Upload part as the client's part loop sends it: token (when not
  // empty), name, the storage fields, token again, file; Content-Range
  // when given ("bytes a-b/total").
  HttpReply upload_part(const std::string& name, const std::string& data, const std::string& token,
                        const std::string& content_range);
  // A whole file in parts of part_size, as the part loop cuts it: no
  // Content-Range for a file smaller than a part; an empty last part after
  // a file that is an exact multiple of the part size. The token the last
  // part returned, or "" with a test failure; replies of every part.
  std::string upload(const std::string& name, const std::string& data, uint64_t part_size,
                     std::vector<HttpReply>* replies = nullptr);
  // Update or Directory with a body made by the builders below.
  HttpReply write(const std::string& action, const std::string& body) { return item_action(action, body); }
  // A new item in parent (a folder's snapshot form; null: the root).
  std::string new_item_body(const std::string& name, uint64_t ots, const std::string& token,
                            const nlohmann::json* parent) const;
  // An existing item (its snapshot form) with a new name, content token or
  // folder (null: the root).
  static std::string update_body(const nlohmann::json& item, const std::string& name, uint64_t ots,
                                 const std::string& token, const nlohmann::json* parent);
  // The text that names a folder as the parent of a new or moved item.
  static std::string parent_params(const nlohmann::json& folder);
  // Edit-in-place: the document (GET), and its new content as one part.
  HttpReply edit_download(const std::string& url);
  HttpReply edit_upload(const std::string& url, const std::string& name, const std::string& data);

  // The body later requests of an item send, built from its snapshot form.
  static std::string cmd_params(const nlohmann::json& item);

  const std::string& token() const { return token_; }
  void set_token(const std::string& token) { token_ = token; }
  const std::string& login_name() const { return login_; }

 private:
  std::string base_;
  std::string ca_;
  void* curl_;
  std::string login_;
  std::string token_;
  std::string storage_id_, iblock_, section_;  // from Initialize
};

}  // namespace zvtest
