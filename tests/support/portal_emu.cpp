/*
 * Starts the portal emulator as a child process and talks to it over HTTP with libcurl. The
 * PortalEmu constructor prepares a state folder and, for TLS, certificates, spawns the program and
 * reads its port from the first output line; a failure on the way is left in error_. Its other
 * methods steer the emulator through /_emu/ paths. PortalClient acts as a client on /desktop_app/
 * paths: login comes first, then initialize, which stores the token and storage ids that later
 * requests send. Requests of both classes end in perform.
 */
#include "support/portal_emu.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/child_process.h"
#include "support/temp_home.h"

extern char** environ;

namespace zvtest {

namespace {

#ifdef PORTAL_BIN
const char* const kPortalBin = PORTAL_BIN;
#else
const char* const kPortalBin = "";
#endif

// Milliseconds of the steady clock, so a change of the system time cannot stretch or cut a
// deadline.
uint64_t mono_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// mkdtemp replaces the XXXXXX in the string itself, so tmpl holds the real name afterwards. An
// empty TMPDIR counts as unset; the result is empty when the folder cannot be made.
std::string make_temp_dir(const char* name) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + name + ".XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

}  // namespace

// Looks the program up in PATH and waits for it with its output discarded. Gives what wait_child
// returns, or -1 when the program could not be started.
int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The array points into argv's strings, which outlive the spawn; the null at the end is what the
  // exec family needs.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? wait_child(pid) : -1;
}

namespace {

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<HttpReply*>(user)->body.append(data, size * n);
  // libcurl takes any other count as a failed write and aborts the transfer.
  return size * n;
}

// libcurl calls this once for each header line. The status line and the blank last line have no
// colon and are skipped. "Content-Type: text/plain\r\n" is stored as "content-type" with the value
// "text/plain"; a repeated name keeps its last value.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpReply*>(user)->headers[name] = value;
  }
  return size * n;
}

// One request on a handle; POST when body or mime is given.
HttpReply perform(CURL* h, const std::string& url, const std::string* body, const std::vector<std::string>& headers,
                  const std::string& ca_file, curl_mime* mime = nullptr) {
  HttpReply r;
  // PortalClient reuses its handle, and options stay on a handle between transfers, so those that
  // depend on the call are set again each time.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for its timeouts, which matters in a process with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  // A mime form makes the request a POST by itself, so neither branch below is needed for it.
  // Without one, the body pointer decides: an empty body is still a POST, and only a null pointer
  // means GET.
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  if (mime) {
    // set above
  } else if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this data, so the body has to live until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_slist* list = nullptr;
  for (const std::string& hd : headers) list = curl_slist_append(list, hd.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // A transfer that fails before any response leaves the status at 0; curl_code then says why.
  r.curl_code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  // The list is freed below and the form by the caller, so the handle must not keep pointers to
  // them for its next request.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  curl_slist_free_all(list);
  return r;
}

HttpReply one_request(const std::string& url, const std::string* body, const std::string& ca_file) {
  CURL* h = curl_easy_init();
  HttpReply r = perform(h, url, body, {}, ca_file);
  curl_easy_cleanup(h);
  return r;
}

// Percent-encodes text for a query or form value, slashes included: "/a b" becomes "%2Fa%20b".
std::string enc(const std::string& text) {
  char* e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// Starts with "&" so that it can follow other parameters; an empty user leaves the parameter out.
std::string user_arg(const std::string& user) { return user.empty() ? "" : "&user=" + enc(user); }

// Gives an empty string for a missing key and also for a value that is not a string, such as a
// number.
std::string json_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Parsing is told not to throw: a body that is not JSON gives a discarded value, for which the
// callers' is_object() is false.
nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string HttpReply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// Makes a test authority and a server certificate signed by it, using the openssl program. Returns
// an empty string on success, otherwise the error text. The paths in out are filled in before
// anything exists, so they mean something only after success.
std::string make_test_certs(const std::string& dir, TestCerts& out) {
  out = TestCerts{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string ca_cnf =
      "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = v3_ca\n"
      "[dn]\nCN = Zelvan Test CA\n"
      "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier = hash\n";
  const std::string srv_cnf =
      "[req]\ndistinguished_name = dn\nprompt = no\n"
      "[dn]\nCN = 127.0.0.1\n"
      "[ext]\nsubjectAltName = IP:127.0.0.1,DNS:localhost\nbasicConstraints = CA:FALSE\n"
      "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n";
  if (!write_file(dir + "/ca.cnf", ca_cnf) || !write_file(dir + "/server.cnf", srv_cnf))
    return "cannot write the openssl configuration in " + dir;
  // Each step uses files of the one before: the authority's key and certificate, then the server's
  // key and signing request, then the signed certificate. -nodes leaves the keys without a
  // passphrase, so nothing waits for input. The ext section is given in the last step, as the
  // signing does not take it from the request.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-config", dir + "/ca.cnf", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/ca.key", "-out", out.ca, "-days", "2"},
      {"openssl", "req", "-new", "-config", dir + "/server.cnf", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out.key, "-out", dir + "/server.csr"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", out.ca, "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", dir + "/server.cnf", "-extensions", "ext", "-out", out.cert},
  };
  for (const auto& step : steps) {
    int rc = run_program(step);
    if (rc != 0) return "openssl " + step[1] + " failed (exit " + std::to_string(rc) + "); is openssl installed?";
  }
  return std::string();
}

// Each failure returns early with error_ set and port_ not above 0. The destructor still runs on
// such an object, so folders and the process are noted in members as soon as they exist.
PortalEmu::PortalEmu(PortalOptions o) : tls_(o.tls) {
  if (!*kPortalBin) {
    error_ = "PORTAL_BIN is not defined: the zv_portal target was not built";
    return;
  }
  if (o.state.empty()) {
    state_ = make_temp_dir("zvportal");
    // Marks the folder for removal in the destructor; a folder given by the caller is left in
    // place, so its state can serve a later emulator.
    own_state_ = true;
  } else {
    state_ = o.state;
  }
  if (state_.empty()) {
    error_ = "cannot make a state folder";
    return;
  }
  // Port 0 lets the system choose a free port, which the emulator then reports on standard output.
  std::vector<std::string> argv = {kPortalBin, "--listen", "127.0.0.1:0", "--state", state_};
  if (tls_) {
    cert_dir_ = make_temp_dir("zvcerts");
    error_ = cert_dir_.empty() ? "cannot make a certificate folder" : make_test_certs(cert_dir_, certs_);
    if (!error_.empty()) return;
    argv.insert(argv.end(), {"--tls", certs_.cert, certs_.key});
  }
  for (const std::string& u : o.users) argv.insert(argv.end(), {"--user", u});
  if (!o.seed.empty()) argv.insert(argv.end(), {"--seed", o.seed});
  argv.insert(argv.end(), o.args.begin(), o.args.end());

  int fds[2];
  // With O_CLOEXEC the child keeps only the copy made at descriptor 1 by the dup2 action, since a
  // duplicate does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  int rc = posix_spawn(&pid_, kPortalBin, &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go, or the read loop below would not see the end of the pipe
  // when the child dies.
  close(fds[1]);
  if (rc != 0) {
    // Keeps the destructor from signalling a process that was never started.
    pid_ = -1;
    close(fds[0]);
    error_ = std::string("cannot start ") + kPortalBin + ": " + std::strerror(rc);
    return;
  }
  // The first line is "listening on PORT"; a seed of many files takes a while.
  std::string line;
  // Allows two minutes. The loop polls in steps of 100 ms so that it can check the deadline, and a
  // child that exits early ends it at once through the end of the pipe. The line may arrive in
  // several pieces, which are joined until a newline is found.
  uint64_t deadline = mono_ms() + 120000;
  while (line.find('\n') == std::string::npos && mono_ms() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);  // the emulator writes nothing more to standard output
  // For example, "listening on 45123" sets port_ to 45123. If the line does not fit, the child may
  // still be running; pid_ stays set and the destructor ends it.
  if (sscanf(line.c_str(), "listening on %d", &port_) != 1 || port_ <= 0) {
    port_ = 0;
    error_ = "the emulator did not report its port (got \"" + line + "\")";
  }
}

// Asks the emulator to end with SIGTERM, gives it ten seconds and then kills it. Either way it is
// reaped before the folders are removed, so it cannot write into them during the removal.
PortalEmu::~PortalEmu() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    uint64_t deadline = mono_ms() + 10000;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (mono_ms() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (own_state_ && !state_.empty()) remove_tree(state_);
  if (!cert_dir_.empty()) remove_tree(cert_dir_);
}

std::string PortalEmu::server() const { return "127.0.0.1:" + std::to_string(port_); }

std::string PortalEmu::base_url() const { return (tls_ ? "https://" : "http://") + server(); }

HttpReply PortalEmu::get(const std::string& path) { return one_request(base_url() + path, nullptr, certs_.ca); }

HttpReply PortalEmu::post(const std::string& path, const std::string& body) {
  return one_request(base_url() + path, &body, certs_.ca);
}

// Sends a POST and accepts it only with status 200 and a JSON "status" of "success". Otherwise it
// adds a test failure, without stopping the test, and returns a null value. A reply with an "item"
// is reduced to that item; other replies come back whole.
nlohmann::json PortalEmu::control(const std::string& path, const std::string& body, const char* what) {
  HttpReply r = post(path, body);
  nlohmann::json j = r.json();
  if (r.status != 200 || !j.is_object() || json_text(j, "status") != "success") {
    ADD_FAILURE() << what << " " << path << " -> " << r.status << " " << r.body;
    return nlohmann::json();
  }
  return j.contains("item") ? j["item"] : j;
}

nlohmann::json PortalEmu::put(const std::string& path, const std::string& content, const std::string& user,
                              uint64_t mtime_ms) {
  // A time of 0 means none was given, and the parameter is left out.
  const std::string mtime = mtime_ms ? "&mtime=" + std::to_string(mtime_ms) : "";
  return control("/_emu/put?path=" + enc(path) + user_arg(user) + mtime, content, "put");
}

nlohmann::json PortalEmu::mkdir(const std::string& path, const std::string& user) {
  return control("/_emu/mkdir?path=" + enc(path) + user_arg(user), "", "mkdir");
}

nlohmann::json PortalEmu::rename(const std::string& from, const std::string& to, const std::string& user) {
  return control("/_emu/rename?from=" + enc(from) + "&to=" + enc(to) + user_arg(user), "", "rename");
}

nlohmann::json PortalEmu::remove(const std::string& path, const std::string& user) {
  return control("/_emu/delete?path=" + enc(path) + user_arg(user), "", "delete");
}

nlohmann::json PortalEmu::tree(const std::string& user) {
  HttpReply r = get("/_emu/tree?" + user_arg(user));
  // An unexpected status is noted as a test failure, but the test goes on with whatever the body
  // parses to.
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

nlohmann::json PortalEmu::item(const std::string& path, const std::string& user) {
  HttpReply r = get("/_emu/item?path=" + enc(path) + user_arg(user));
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return r.json();
}

std::optional<std::string> PortalEmu::file_if_any(const std::string& path, const std::string& user) {
  HttpReply r = get("/_emu/file?path=" + enc(path) + user_arg(user));
  // A missing file is an ordinary answer here and gives nullopt, while file() counts the same 404
  // as a test failure. Other bad statuses are failures in both.
  if (r.status == 404) return std::nullopt;
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return r.body;
}

std::string PortalEmu::file(const std::string& path, const std::string& user) {
  HttpReply r = get("/_emu/file?path=" + enc(path) + user_arg(user));
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return r.body;
}

// The query is appended as it is, so the caller has to encode its values.
void PortalEmu::fail(const std::string& query) { control("/_emu/fail?" + query, "", "fail"); }

void PortalEmu::clear_faults() { control("/_emu/faults/clear", "", "clear faults"); }

nlohmann::json PortalEmu::journal() {
  HttpReply r = get("/_emu/journal");
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

void PortalEmu::clear_journal() { control("/_emu/journal/clear", "", "clear journal"); }

void PortalEmu::expire_sessions(const std::string& user) {
  control("/_emu/expire?" + user_arg(user), "", "expire");
}

void PortalEmu::rotate_tokens(const std::string& user) { control("/_emu/rotate?" + user_arg(user), "", "rotate"); }

nlohmann::json PortalEmu::edit_urls(const std::string& path, const std::string& user) {
  HttpReply r = get("/_emu/edit?path=" + enc(path) + user_arg(user));
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return r.json();
}

nlohmann::json PortalEmu::support_uploads() {
  HttpReply r = get("/_emu/support");
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

// --- PortalClient ---------------------------------------------------------------

PortalClient::PortalClient(const PortalEmu& emu) : PortalClient(emu.base_url(), emu.ca_file()) {}

// The client keeps one handle for its whole life, so cookies set by one reply go out with the
// requests after it.
PortalClient::PortalClient(std::string base_url, std::string ca_file)
    : base_(std::move(base_url)), ca_(std::move(ca_file)), curl_(curl_easy_init()) {
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_COOKIEFILE, "");  // in-memory cookie engine
}

PortalClient::~PortalClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpReply PortalClient::post(const std::string& path, const std::string& form, const std::vector<std::string>& headers) {
  std::vector<std::string> all = headers;
  all.push_back("Content-Type: application/x-www-form-urlencoded");
  // form is a local or a caller's string that outlives the call, as perform hands libcurl a
  // pointer to it.
  return perform(static_cast<CURL*>(curl_), base_ + path, &form, all, ca_);
}

HttpReply PortalClient::login(const std::string& login, const std::string& password) {
  // Remembered even if the login is refused; initialize and snapshot put it into their URLs.
  login_ = login;
  return post("/desktop_app/login/", "action=login&login=" + enc(login) + "&password=" + enc(password));
}

// Stores the token and the storage ids only from a successful reply; after a failed one the
// earlier values stay. Callers that need to know check the returned reply or, as open does, the
// token.
HttpReply PortalClient::initialize() {
  HttpReply r = post("/desktop_app/storage.php?action=Initialize&login=" + login_, "action=Initialize");
  nlohmann::json j = r.json();
  if (j.is_object() && json_text(j, "status") == "success") {
    token_ = json_text(j, "token_sid");
    storage_id_ = json_text(j, "userStorageId");
    if (j.contains("userStorageExtra") && j["userStorageExtra"].is_object()) {
      iblock_ = json_text(j["userStorageExtra"], "iblockId");
      section_ = json_text(j["userStorageExtra"], "sectionId");
    }
  }
  return r;
}

// Does the login and then the initialisation, in that order. Each failure adds a test failure and
// gives false, so a test can stop there.
bool PortalClient::open(const std::string& login_name, const std::string& password) {
  HttpReply l = login(login_name, password);
  if (l.status != 200) {
    ADD_FAILURE() << "login " << login_name << " -> " << l.status << " " << l.body;
    return false;
  }
  HttpReply i = initialize();
  if (token_.empty()) {
    ADD_FAILURE() << "Initialize -> " << i.status << " " << i.body;
    return false;
  }
  return true;
}

HttpReply PortalClient::snapshot(uint64_t version, const std::string& page_state) {
  std::string v = std::to_string(version);
  // The version and the token go into both the URL and the body; the page state, when there is
  // one, goes into the body only.
  std::string body = "action=Snapshot&version=" + v + "&token_sid=" + token_;
  if (!page_state.empty()) body += "&pageState=" + enc(page_state);
  return post("/desktop_app/storage.php?action=Snapshot&version=" + v + "&token_sid=" + token_ + "&login=" + enc(login_),
              body);
}

// Asks for page after page, passing each reply's nextPageState to the next request, until that is
// empty. After a failed page the items collected so far are returned along with a test failure,
// and the page count includes the failed one.
std::vector<nlohmann::json> PortalClient::full_snapshot(uint64_t version, int* pages) {
  std::vector<nlohmann::json> items;
  std::string state;
  int n = 0;
  do {
    HttpReply r = snapshot(version, state);
    nlohmann::json j = r.json();
    ++n;
    if (r.status != 200 || !j.is_object() || json_text(j, "status") != "success") {
      ADD_FAILURE() << "Snapshot page " << n << " -> " << r.status << " " << r.body;
      break;
    }
    // A successful page without "snapshot" adds nothing: the lookup creates a null value, which
    // has no elements.
    for (auto& it : j["snapshot"]) items.push_back(it);
    // The limit on n ends the loop even if the server keeps returning a page state.
    state = json_text(j, "nextPageState");
  } while (!state.empty() && n < 100000);
  if (pages) *pages = n;
  return items;
}

// cmd_params becomes the request body as it stands. range is the whole header value with its unit,
// such as "bytes=0-99"; when empty, no Range header is sent.
HttpReply PortalClient::download(const std::string& cmd_params, const std::string& range) {
  std::vector<std::string> headers;
  if (!range.empty()) headers.push_back("Range: " + range);
  return post("/desktop_app/storage.php?action=Download&token_sid=" + token_, cmd_params, headers);
}

HttpReply PortalClient::remove(const std::string& cmd_params, bool is_dir) {
  return post("/desktop_app/storage.php?action=Delete&token_sid=" + token_,
              std::string("isDirectory=") + (is_dir ? "true" : "false") + "&" + cmd_params);
}

HttpReply PortalClient::item_action(const std::string& action, const std::string& cmd_params) {
  return post("/desktop_app/storage.php?action=" + action + "&token_sid=" + token_, cmd_params);
}

// Sends the fields as a multipart form in the order given. Names and values are copied into the
// form, and the size is passed along, so a value may hold zero bytes.
HttpReply PortalClient::post_form(const std::string& path, const std::vector<FormPart>& fields,
                                   const std::vector<std::string>& headers) {
  CURL* h = static_cast<CURL*>(curl_);
  curl_mime* mime = curl_mime_init(h);
  for (const FormPart& f : fields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, f.name.c_str());
    curl_mime_data(part, f.value.data(), f.value.size());
    if (f.is_file()) curl_mime_filename(part, f.filename.c_str());
    if (!f.type.empty()) curl_mime_type(part, f.type.c_str());
  }
  std::vector<std::string> all = headers;
  // A header name with nothing after the colon removes libcurl's own one, so that it does not
  // announce a large body with "Expect: 100-continue" and wait for an answer.
  all.push_back("Expect:");
  HttpReply r = perform(h, base_ + path, nullptr, all, ca_, mime);
  // Freed only after the transfer, which reads from it; perform has already detached it from the
  // handle.
  curl_mime_free(mime);
  return r;
}

HttpReply PortalClient::upload_part(const std::string& name, const std::string& data, const std::string& token,
                                    const std::string& content_range) {
  std::vector<FormPart> fields;
  // The first part of an upload has no token yet. Later parts carry it twice, before the name and
  // again after the storage fields.
  if (!token.empty()) fields.push_back({"token", token});
  fields.push_back({"name", name});
  fields.push_back({"storageId", storage_id_});
  fields.push_back({"storageExtra[iblockId]", iblock_});
  fields.push_back({"storageExtra[sectionId]", section_});
  if (!token.empty()) fields.push_back({"token", token});
  fields.push_back({"file", data, "C:\\Users\\me\\Sync\\" + name, "application/octet-stream"});
  std::vector<std::string> headers;
  if (!content_range.empty()) headers.push_back("Content-Range: " + content_range);
  return post_form("/desktop_app/storage.php?action=Upload&token_sid=" + token_, fields, headers);
}

// Sends the data in parts of part_size bytes and returns the token from the last reply, or an
// empty string after a test failure. Each reply's token goes with the next part, which ties the
// parts together. part_size has to be above 0, since it is what moves the offset.
std::string PortalClient::upload(const std::string& name, const std::string& data, uint64_t part_size,
                                 std::vector<HttpReply>* replies) {
  const uint64_t size = data.size();
  std::string token;
  // The offset may reach the size: that is how an empty file gets its one
  // part, and an exact multiple an empty last one.
  for (uint64_t offset = 0; offset <= size; offset += part_size) {
    // With 12 bytes and parts of 5 the lengths are 5, 5 and 2.
    uint64_t len = offset + part_size <= size ? part_size : size - offset;
    std::string range;
    // Data shorter than one part goes without a range. For 12 bytes in parts of 5 the ranges are
    // "bytes 0-4/12", "bytes 5-9/12" and "bytes 10-11/12". For exactly 5 bytes the empty last part
    // is "bytes 5-4/5", where the end lies one before the start.
    if (size > 0 && size >= part_size)
      range = "bytes " + std::to_string(offset) + "-" +
              std::to_string(static_cast<int64_t>(std::min(offset + part_size, size)) - 1) + "/" + std::to_string(size);
    HttpReply r = upload_part(name, data.substr(offset, len), token, range);
    if (replies) replies->push_back(r);
    nlohmann::json j = r.json();
    if (r.status != 200 || !j.is_object() || json_text(j, "status") != "success" || json_text(j, "token").empty()) {
      ADD_FAILURE() << "Upload part at " << offset << " (" << range << ") -> " << r.status << " " << r.body;
      return std::string();
    }
    token = json_text(j, "token");
    if (size == 0) break;
  }
  return token;
}

// Builds the body fields that describe a parent folder, cutting its id at the first and last bar.
// An id of "ab12|34|f56" gives block 12, section 34 and item 56: two characters are dropped at the
// front and one after the last bar. The id therefore needs at least that many characters in those
// places.
std::string PortalClient::parent_params(const nlohmann::json& folder) {
  std::string id = json_text(folder, "id");
  size_t bar1 = id.find('|'), bar2 = id.rfind('|');
  std::string block = bar1 == std::string::npos ? "" : id.substr(2, bar1 - 2);
  // With a single bar both searches find the same place, so there is no middle piece and the
  // section stays empty.
  std::string section = bar1 == std::string::npos || bar2 == bar1 ? "" : id.substr(bar1 + 1, bar2 - bar1 - 1);
  std::string item = bar2 == std::string::npos ? "" : id.substr(bar2 + 2);
  return "&parentId=" + enc(id) + "&parentExtra%5Bid%5D=" + item + "&parentExtra%5BiblockId%5D=" + block +
         "&parentExtra%5BsectionId%5D=" + section + "&parentExtra%5BrootSectionId%5D=" + section +
         "&parentExtra%5Bname%5D=" + enc(json_text(folder, "path"));
}

// The body for creating an item, with update=false. Without a parent the item goes into the root
// and inRoot is true. An empty token leaves that field out.
std::string PortalClient::new_item_body(const std::string& name, uint64_t ots, const std::string& token,
                                        const nlohmann::json* parent) const {
  std::string body = "storageId=" + enc(storage_id_) + "&name=" + enc(name) + "&originalTimestamp=" +
                     std::to_string(ots) + (token.empty() ? "" : "&token=" + token) +
                     "&storageExtra%5BiblockId%5D=" + iblock_ + "&storageExtra%5BsectionId%5D=" + section_ +
                     "&update=false&inRoot=" + (parent ? "false" : "true");
  return parent ? body + parent_params(*parent) : body;
}

// The body for changing an existing item: it carries update=true and the item's own command
// parameters, which include its id and version, in place of this client's storage ids.
std::string PortalClient::update_body(const nlohmann::json& item, const std::string& name, uint64_t ots,
                                      const std::string& token, const nlohmann::json* parent) {
  std::string body = "name=" + enc(name) + "&originalTimestamp=" + std::to_string(ots) +
                     (token.empty() ? "" : "&token=" + token) + "&update=true&inRoot=" + (parent ? "false" : "true") +
                     "&" + cmd_params(item);
  return parent ? body + parent_params(*parent) : body;
}

HttpReply PortalClient::edit_download(const std::string& url) {
  // The URL is used whole, without base_ in front, unlike in the other requests.
  return perform(static_cast<CURL*>(curl_), url, nullptr, {}, ca_);
}

HttpReply PortalClient::edit_upload(const std::string& url, const std::string& name, const std::string& data) {
  std::string path = url.rfind(base_, 0) == 0 ? url.substr(base_.size()) : url;
  return post_form(path, {{"name", name}, {"token_sid", token_}, {"file", data, name, "text/plain"}});
}

// Builds the parameters that identify an item in later requests, cutting the id as parent_params
// does: "ab12|34|f56" gives iblockId 12 and sectionId 34. The version has to be a string in the
// item, since json_text gives nothing for a number.
std::string PortalClient::cmd_params(const nlohmann::json& item) {
  std::string id = json_text(item, "id");
  size_t bar1 = id.find('|'), bar2 = id.rfind('|');
  std::string iblock = bar1 == std::string::npos ? "" : id.substr(2, bar1 - 2);
  std::string section = bar1 == std::string::npos || bar2 == bar1 ? "" : id.substr(bar1 + 1, bar2 - bar1 - 1);
  std::string out = "id=" + enc(id) + "&storageId=" + enc(json_text(item, "storageId")) +
                    "&version=" + json_text(item, "version") + "&storageExtra%5BiblockId%5D=" + iblock +
                    "&storageExtra%5BsectionId%5D=" + section;
  // Each entry of "extra" is passed on as extra[key], with the brackets percent-encoded. Keys go
  // in unencoded, and a value that is not a string is sent empty, so the key still appears.
  if (item.contains("extra") && item["extra"].is_object())
    for (auto& [k, v] : item["extra"].items())
      out += "&extra%5B" + k + "%5D=" + (v.is_string() ? enc(v.get<std::string>()) : std::string());
  return out;
}

}  // namespace zvtest
