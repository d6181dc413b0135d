// The portal's own routes: the login page, the login request and the
// storage API (/desktop_app/storage.php?action=...), in the forms the client
// reads them, and the edit-in-place download. Every reply is compact JSON
// with "status" first, except the login reply (its keys are the login
// form's) and file contents. The write actions are in portal_writes.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "portal_call.h"

namespace portal {

// Form-encoded bodies are read into memory up to this size (the client's
// largest is 300,000 bytes).
constexpr size_t kFormBodyMax = 4 << 20;

// The form posts to the route that login() serves, and its "login" and "password" fields are the
// names login() reads. The same page answers GET on the login and auth routes and the kLoginPage
// fault.
const char* const kLoginPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Log in</title></head><body>"
    "<form method=\"post\" action=\"/desktop_app/login/\">"
    "<input type=\"hidden\" name=\"action\" value=\"login\">"
    "<input name=\"login\"><input name=\"password\" type=\"password\"><button>Log in</button></form>"
    "<script>VEDodezodIduvud.Login({\"backurl\":\"/\"});</script></body></html>";

// Builds a folder's id from its number alone, for "parentId" in item_json(). It must stay equal to
// what item_id() gives for the same folder, because parse_item_id() reads both.
std::string dir_id(int64_t uid, int64_t obj) {
  return "st" + std::to_string(kIblock) + "|" + std::to_string(root_section(uid)) + "|d" + std::to_string(obj);
}

// Takes apart what item_id() writes: a tail of "f42" gives kind 'f' and obj 42. The kind letter is
// not judged here; resolve_item() compares it with the stored item. The out values may be partly
// filled when the result is false.
bool parse_item_id(const std::string& id, int64_t& section, char& kind, int64_t& obj) {
  if (id.rfind("st", 0) != 0) return false;
  size_t bar1 = id.find('|'), bar2 = id.rfind('|');
  // Two different bars are needed, and at least one character after the kind letter. A third bar
  // would fall between the first and the last and make the section number fail to parse.
  if (bar1 == std::string::npos || bar1 == bar2 || bar2 + 2 >= id.size()) return false;
  int64_t iblock;
  if (!parse_i64(id.substr(2, bar1 - 2), iblock) || iblock != kIblock) return false;
  if (!parse_i64(id.substr(bar1 + 1, bar2 - bar1 - 1), section)) return false;
  kind = id[bar2 + 1];
  return parse_i64(id.substr(bar2 + 2), obj) && obj > 0;
}

namespace {

// The handler gets no socket; find the connection by its two ports.
int find_socket(int local_port, int remote_port) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    // "." and ".." become 0 here and are skipped along with the standard streams; the descriptor
    // that reads this directory is skipped too.
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(d)) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    // A listening socket has no peer, so getpeername fails on it and it is passed over.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0)
      continue;
    auto port = [](const sockaddr_storage& s) {
      if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
      if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
      return static_cast<uint16_t>(0);
    };
    if (port(a) == local_port && port(b) == remote_port) {
      found = fd;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

void drop_connection(const httplib::Request& req) {
  int fd = req.ssl ? SSL_get_fd(req.ssl) : find_socket(req.local_port, req.remote_port);
  // shutdown ends the connection but leaves the descriptor open for the server, which still owns
  // it. Closing it here could let its number go to another connection while the server goes on
  // using it.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

Call::Call(const httplib::Request& q, httplib::Response& r, Portal& p)
    : req(q), res(r), portal(p), reused(connection_reused()) {}

// The query wins over a form-encoded body, and that over the multipart fields, which are there
// only once prelude() has read the form. A key given empty in the query still hides the same key
// in the body.
std::string Call::param(const std::string& key) const {
  auto it = query.find(key);
  if (it != query.end()) return it->second;
  it = body.find(key);
  if (it != body.end()) return it->second;
  return form.value(key);
}

// Must name exactly the kinds for which apply_fault() returns true: prelude() and file_sink() go
// by this list before such a fault is applied.
bool Call::fault_answers() const {
  if (!has_fault) return false;
  switch (fault.kind) {
    case Fault::kStatus:
    case Fault::kDrop:
    case Fault::kRedirect:
    case Fault::kLoginPage:
    case Fault::kBytes:
      return true;
    default:
      return false;
  }
}

std::string scheme(const Portal& p) { return p.tls ? "https" : "http"; }

std::string host_of(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  return host.empty() ? "127.0.0.1:" + std::to_string(req.local_port) : host;
}

// Sends text, or with a cut fault only its first bytes before the
// connection drops.
void send_text(Call& c, int status, const std::string& text, const std::string& type) {
  c.res.status = status;
  c.je.status = status;
  if (!c.cut()) {
    c.res.set_content(text, type);
    return;
  }
  // The provider runs after this function has returned, so it shares ownership of the text. The
  // full size is announced: with 100 bytes and cut_after 10 the client gets 10 bytes and then a
  // closed connection.
  auto data = std::make_shared<std::string>(text);
  uint64_t cut = static_cast<uint64_t>(c.fault.cut_after);
  const httplib::Request* req = &c.req;
  c.res.set_content_provider(data->size(), type,
                             [data, cut, req](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= cut) {
                                 drop_connection(*req);
                                 return false;
                               }
                               // Ends the write exactly at the cut, so that the next call comes
                               // with offset equal to cut and drops the connection.
                               size_t n = std::min<uint64_t>(length, cut - offset);
                               return sink.write(data->data() + offset, n);
                             });
}

std::string dump(const nlohmann::ordered_json& j) {
  // Indent -1 gives compact text. The replace handler puts U+FFFD in place of invalid UTF-8, where
  // the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_json(Call& c, int status, const nlohmann::ordered_json& j) {
  auto it = j.find("status");
  // The journal takes its outcome from the reply itself; replies without a "status" text must set
  // je.reply on their own, as login() does.
  if (it != j.end() && it->is_string()) c.je.reply = it->get<std::string>();
  send_text(c, status, dump(j), "application/json");
}

// Goes out as HTTP 200 even for refusals, so the outcome is in "status" and not in the HTTP code.
void send_status(Call& c, const char* status, const std::string& message) {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["message"] = message;
  send_json(c, 200, j);
}

void send_coded(Call& c, const char* status, const std::string& message, const char* code) {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["message"] = message;
  j["code"] = code;
  send_json(c, 200, j);
}

// Puts the item's fields on the same level as "status". item_json() has no key of that name, so
// the copy cannot overwrite it.
void send_item(Call& c, const char* status, const Item& item) {
  nlohmann::ordered_json j;
  j["status"] = status;
  nlohmann::ordered_json fields = item_json(item);  // named: items() does not keep a temporary alive
  for (auto& [k, v] : fields.items()) j[k] = v;
  send_json(c, 200, j);
}

// More than one step may call this for the same request: a drop fault is journaled in
// apply_fault() and again by prelude(). The flag keeps it to one entry, and changes to c.je after
// the first call are not journaled.
void record(Call& c) {
  if (c.recorded) return;
  c.recorded = true;
  c.portal.journal.add(c.je);
}

void need_authorize(Call& c) { send_status(c, "denied", "Need to authorize"); }

// The refusal carries the session's current token, so the client can go on with it without a new
// login.
void token_error(Call& c) {
  nlohmann::ordered_json j;
  j["status"] = "error";
  j["message"] = "error_token_sid";
  j["token_sid"] = c.session.token;
  send_json(c, 403, j);
}

namespace {

// The fault forms that answer in place of the portal, and the effects of
// the others; true when answered.
bool apply_fault(Call& c) {
  const Fault& f = c.fault;
  // The delay comes before the effect of whichever kind follows. The result is ignored because a
  // stop only shortens the wait; the request is still handled.
  if (f.delay_ms) wait_ms(static_cast<uint64_t>(f.delay_ms));
  switch (f.kind) {
    case Fault::kStatus: {
      // Parses without exceptions: a body that is not JSON gives a value that is no object, and
      // the journal's reply is then left alone.
      auto j = nlohmann::json::parse(f.body, nullptr, false);
      if (j.is_object() && j.contains("status") && j["status"].is_string()) c.je.reply = j["status"];
      send_text(c, f.status, f.body, f.type);
      return true;
    }
    case Fault::kDrop:
      // libcurl sends a request again by itself, once, on a new connection
      // when a reused one closes without a reply: that resend is the drop
      // the client sees, so this one does not count.
      if (c.reused) c.portal.faults.give_back(f);
      c.res.status = 500;
      // Status 0 in the journal marks a request that got no reply; the 500 above stays on the
      // library's side of a connection that is shut down.
      c.je.status = 0;
      record(c);  // before the client can see the drop and send more
      drop_connection(c.req);
      return true;
    case Fault::kExpire:
      if (c.has_session) c.portal.sessions.expire_one(c.sid);
      // Ends the session for the present request as well: storage() and edit() then answer with
      // need_authorize().
      c.has_session = false;
      return false;
    case Fault::kRotate:
      if (c.has_session) {
        c.portal.sessions.rotate_one(c.sid);
        // Read again after the change, so that c.session holds the token as it is stored now, the
        // one token_error() sends.
        c.has_session = c.portal.sessions.find(c.sid, c.session);
      }
      return false;
    case Fault::kRedirect: {
      // "same" leads back to this very URL, "other" to a host under the reserved .invalid domain,
      // which does not resolve, and "auth" to the login page with the target encoded in backurl.
      // Other texts are used as the Location just as they are.
      std::string target;
      if (f.redirect == "same") target = scheme(c.portal) + "://" + host_of(c.req) + c.req.target;
      else if (f.redirect == "other") target = scheme(c.portal) + "://other-portal.invalid" + c.req.target;
      else if (f.redirect == "auth")
        target = scheme(c.portal) + "://" + host_of(c.req) + "/auth/?backurl=" + url_encode(c.req.target);
      else target = f.redirect;
      c.res.set_header("Location", target);
      send_text(c, 302, "", "text/html");
      return true;
    }
    case Fault::kLoginPage:
      send_text(c, 200, kLoginPage, "text/html; charset=utf-8");
      return true;
    case Fault::kBytes: {
      // A reply of any length, streamed: a Download gets the headers of a
      // file, anything else the type asked for (JSON by default).
      const bool file = c.action == "Download" || c.action == "EditDownload";
      std::string type = f.type;
      if (type.empty()) type = file ? "application/octet-stream" : "application/json";
      if (file) c.res.set_header("Content-Disposition", "attachment; filename=\"file\"");
      c.res.status = 200;
      c.je.status = 200;
      const uint64_t length = static_cast<uint64_t>(f.bytes);
      if (length == 0) {
        c.res.set_content("", type);
        return true;
      }
      // Each call writes at most the filler's 65536 blanks and the library asks again for the
      // rest: 100000 bytes go out as 65536 and then 34464.
      c.res.set_content_provider(length, type, [](size_t, size_t want, httplib::DataSink& sink) {
        static const std::string filler(1 << 16, ' ');
        return sink.write(filler.data(), std::min(want, filler.size()));
      });
      return true;
    }
    // These kinds take effect elsewhere: the delay at the top, the cut in send_text() and
    // send_file(), the ignored range in send_file(), the loss in lose_reply().
    case Fault::kDelay:
    case Fault::kCut:
    case Fault::kIgnoreRange:
    case Fault::kLose:
      return false;
  }
  return false;
}

// A lose fault: the request has acted; its reply never leaves. As with a
// drop, libcurl's own resend on a reused connection does not count.
void lose_reply(Call& c) {
  if (!c.has_fault || c.fault.kind != Fault::kLose) return;
  if (c.reused) c.portal.faults.give_back(c.fault);
  // Replaces the status the action has left, and is journaled before the drop, so that the entry
  // is there by the time the client notices.
  c.je.status = 0;
  record(c);
  drop_connection(c.req);
}

// The file field's sink for the action: only requests the portal will
// answer itself may change state.
MultipartForm::FileSink file_sink(Call& c) {
  // With an answering fault the real action will not run, so neither upload_sink() nor edit_sink()
  // is set up.
  if (c.fault_answers()) return {};
  if (c.action == "Upload") return upload_sink(c);
  if (c.action == "EditUpload") return edit_sink(c);
  return {};
}

// A form-encoded (or any other non-multipart) body, read whole.
bool read_plain_body(Call& c, const httplib::ContentReader& reader) {
  std::string text;
  bool too_big = false;
  // The callback goes on returning true after the limit is passed, so the body is read to its end
  // and the 413 can follow. A piece that would pass the limit is not appended, which keeps text
  // within kFormBodyMax.
  bool ok = reader([&](const char* data, size_t len) {
    if (text.size() + len > kFormBodyMax) too_big = true;
    else text.append(data, len);
    return true;
  });
  if (!ok || too_big) {
    // After a failed read, left-over body bytes could be taken for the next request, so the
    // connection is not kept.
    c.res.set_header("Connection", "close");
    nlohmann::ordered_json j;
    j["status"] = "error";
    j["message"] = too_big ? "The request body is larger than " + std::to_string(kFormBodyMax) + " bytes"
                           : "The request body could not be read";
    send_json(c, too_big ? 413 : 400, j);
    return false;
  }
  // Testing only the start of the header lets a "; charset=..." follow. Bodies of other types are
  // read but not parsed, and c.body stays empty.
  if (c.req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
    c.body = parse_form(text);
  return true;
}

void find_session(Call& c) {
  // Only a session that is found fills c.user; the journal's user is copied from it either way,
  // and prelude() hands that name to the fault lookup.
  c.sid = session_cookie(c.req.get_header_value("Cookie"));
  c.has_session = !c.sid.empty() && c.portal.sessions.find(c.sid, c.session);
  if (c.has_session) c.portal.store.find_user(c.session.uid, c.user);
  c.je.user = c.user.login;
}

// What every request of the portal's routes starts with: the query, a
// plain body (read whole; a multipart one, where allowed, is left for the
// action), the action (given, else the request's own), the session.
// False when the body could not be read (answered and journaled).
bool begin_call(Call& c, const std::string& action, const httplib::ContentReader* reader, bool multipart_ok) {
  // Range is answered by the actions, not by the library (a fault may
  // ignore it, JSON replies must not be cut).
  const_cast<httplib::Request&>(c.req).ranges.clear();
  // Query and body come before the action because param() searches both for it. A multipart form
  // is still unread at that point, so its action has to stand in the query.
  c.query = parse_form(query_of(c.req.target));
  c.multipart = multipart_ok && is_multipart(c.req.get_header_value("Content-Type"));
  bool body_ok = c.multipart || !reader || read_plain_body(c, *reader);
  c.action = action.empty() ? c.param("action") : action;
  c.je.action = c.action;
  c.je.range = c.req.get_header_value("Range");
  c.je.elastic = form_value(c.query, "disk_mode") == "elastic";
  find_session(c);
  // read_plain_body() has already sent the reply, but the entry waits until here, where action and
  // user are known.
  if (!body_ok) record(c);
  return body_ok;
}

}  // namespace

// True means the request is answered and journaled, and the caller must return at once. A fault's
// side effects come first, then the multipart body, then the fault's own answer or the form error.
bool prelude(Call& c, const httplib::ContentReader* reader) {
  c.res.set_header("X-Zelvan-Disk-API", std::to_string(c.portal.api_level.load()));
  // Path and user are part of the lookup, so c.je must hold both before this call; the item is
  // therefore resolved ahead of prelude().
  if (c.portal.faults.take(c.action, c.je.path, c.je.user, c.fault)) {
    c.has_fault = true;
    c.je.fault = c.fault.describe();
    // The effects of the faults that do not answer come first: a session
    // ended by a fault must not store an upload.
    if (!c.fault_answers()) {
      apply_fault(c);
      // A delayed request acts on the item as it is once the delay ends
      // (the drive may have changed meanwhile), as a slow portal would.
      if (c.fault.delay_ms && !c.id_text.empty()) {
        const std::string id = c.id_text;
        resolve_item(c, id);
      }
    }
  }
  if (c.multipart && reader) {
    if (!c.form.on_file) c.form.on_file = [&c](const FormField&) { return file_sink(c); };
    // The form is read even when a fault will answer, though file_sink() then gives no sink for
    // its file. The fault's reply or drop follows only after the body.
    c.form.read(*reader, c.form_error);
  }
  if (c.fault_answers()) {
    apply_fault(c);
  } else if (!c.form_error.empty()) {
    // A form error can leave part of the body unread, so the connection must not carry another
    // request.
    c.res.set_header("Connection", "close");
    nlohmann::ordered_json j;
    j["status"] = "error";
    j["message"] = c.form_error;
    send_json(c, 400, j);
  } else {
    return false;
  }
  record(c);
  return true;
}

// Sends nothing itself: item_error 22 marks a bad id and 2 an unknown item, and refuse_item()
// turns them into replies. Actions that need no item, such as Snapshot, run with the error set and
// do not look at it.
void resolve_item(Call& c, const std::string& id_text) {
  c.id_text = id_text;
  int64_t section, obj;
  char kind;
  if (c.id_text.empty() || !parse_item_id(c.id_text, section, kind, obj)) {
    c.item_error = 22;
    return;
  }
  // The number alone is not enough: an id whose section is not the owner's, or that says "f" for a
  // folder, counts as not found.
  if (!c.portal.store.find_obj(obj, c.item) || section != root_section(c.item.uid) ||
      kind != (c.item.is_dir ? 'd' : 'f')) {
    c.item_error = 2;
    return;
  }
  c.item_error = 0;
  c.je.path = c.item.path;
}

// Returns true after sending a refusal, or false with nothing sent. The tests on item_error come
// first because c.item cannot be relied on after a failed lookup. With live_only false a deleted
// item gets past the second test.
bool refuse_item(Call& c, bool live_only) {
  if (c.item_error == 22) {
    send_status(c, "error", c.id_text.empty() ? "No id given" : "Malformed id");
    return true;
  }
  if (c.item_error == 2 || (live_only && c.item.deleted)) {
    send_status(c, "not_found", "File not found");
    return true;
  }
  // storageId may be left out; when given, it must be the session user's own, for example "107"
  // for uid 7.
  std::string storage = c.param("storageId");
  if (c.item.uid != c.session.uid || (!storage.empty() && storage != storage_id(c.session.uid))) {
    send_status(c, "access_denied", "Access denied");
    return true;
  }
  return false;
}

// lock_by 0 means there is no lock, one's own lock does not count, and lock_can_unlock lets other
// users through as well.
bool locked_by_other(const Call& c, const Item& item) {
  return item.lock_by != 0 && item.lock_by != c.session.uid && !item.lock_can_unlock;
}

namespace {

// Hands out the token that the other storage actions are checked for, so storage() must route here
// before its token check.
void do_initialize(Call& c) {
  std::string uid = std::to_string(c.session.uid);
  nlohmann::ordered_json j;
  j["status"] = "success";
  j["token_sid"] = c.session.token;
  j["userId"] = uid;
  j["userStorageId"] = storage_id(c.session.uid);
  j["userStorageExtra"] = {{"iblockId", std::to_string(kIblock)},
                           {"sectionId", std::to_string(root_section(c.session.uid))}};
  j["pathToUserLib"] = "/company/personal/user/" + uid + "/disk/path/";
  j["pathToDiscuss"] = "/company/personal/user/" + uid + "/disk/file/";
  j["isZvr"] = false;
  j["isExtranetUser"] = false;
  j["defaultChunkSize"] = c.portal.chunk_size.load();
  send_json(c, 200, j);
}

void do_snapshot(Call& c) {
  uint64_t version = 0;
  std::string vtext = c.param("version");
  // A missing version means 0, a full snapshot. Malformed text is refused instead, since reading
  // it as 0 would quietly change what is listed.
  if (!vtext.empty() && !parse_u64(vtext, version)) {
    send_status(c, "error", "Malformed version");
    return;
  }
  c.je.version = version;
  // The position is a pair of version and obj. For version 40 it starts at 40 with the highest obj
  // there can be, so that no item of version 40 itself lies behind it.
  uint64_t after_version = version;
  int64_t after_obj = INT64_MAX;
  std::string state = form_value(c.body, "pageState");
  // pageState replaces only the position; version still decides whether deletes are listed. It is
  // read from the body alone, not from the query.
  if (!state.empty()) {
    size_t sep = state.find('_');
    if (sep == std::string::npos || !parse_u64(state.substr(0, sep), after_version) ||
        !parse_i64(state.substr(sep + 1), after_obj)) {
      send_status(c, "error", "Malformed pageState");
      return;
    }
  }
  std::vector<Item> items;
  // When set, the last item of this page gives the start of the next, so a page must not be empty;
  // that is why the page size passed below is at least 1.
  bool more = false;
  // A full snapshot (version 0) lists live items only; later ones report
  // deletes too.
  if (c.portal.store.snapshot_page(c.session.uid, after_version, after_obj, version > 0,
                                   std::max<size_t>(1, c.portal.page_size.load()), items, more)) {
    send_status(c, "error", "Storage failure");
    return;
  }
  // Items are written one by one into the reply text (a tree of thousands
  // of items costs more than the query), then placed into the envelope.
  bool as_object = c.portal.snapshot_as_object;
  std::string list;
  list.reserve(items.size() * 600);
  for (const Item& it : items) {
    if (!list.empty()) list += ',';
    // Dumping the id as a JSON value adds the quotes and escapes that a key needs.
    if (as_object) list += nlohmann::json(item_id(it)).dump() + ':';
    list += dump(item_json(it));
  }
  nlohmann::ordered_json j;
  j["status"] = "success";
  j["snapshot"] = as_object ? nlohmann::ordered_json::object() : nlohmann::ordered_json::array();
  DriveSettings s = c.portal.settings();
  j["settings"] = {{"lockAllowed", s.lock_allowed},
                   {"lockEnabled", s.lock_enabled},
                   {"externalLinkAllowed", s.link_allowed},
                   {"externalLinkEnabled", s.link_enabled}};
  // A page ending with version 57 and obj 9 gives "57_9", which the parsing above splits back into
  // 57 and 9.
  if (more) j["nextPageState"] = std::to_string(items.back().version) + "_" + std::to_string(items.back().obj);
  std::string text = dump(j);
  // "status" comes first, so the first "snapshot" key is the envelope's.
  const std::string key = as_object ? "\"snapshot\":{" : "\"snapshot\":[";
  // The envelope was dumped with an empty snapshot, so the list fits right behind its opening
  // bracket. An empty list leaves the text unchanged.
  text.insert(text.find(key) + key.size(), list);
  c.je.items = static_cast<int64_t>(items.size());
  // Set by hand because this reply goes straight to send_text(), past send_json().
  c.je.reply = "success";
  send_text(c, 200, text, "application/json");
}

// "bytes=a-b" or "bytes=a-"; false for anything else (the file is then sent
// whole, as a server may do with a Range it does not serve).
bool parse_range(const std::string& header, uint64_t& first, uint64_t& last, bool& open_end) {
  if (header.rfind("bytes=", 0) != 0) return false;
  std::string spec = header.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string::npos || spec.find(',') != std::string::npos) return false;
  if (!parse_u64(spec.substr(0, dash), first)) return false;
  // With nothing after the dash last stays untouched; send_file() then sets it to the file's last
  // byte.
  open_end = dash + 1 == spec.size();
  if (open_end) return true;
  return parse_u64(spec.substr(dash + 1), last) && last >= first;
}

std::string content_disposition(const std::string& name) {
  std::string ascii;  // one "_" per character that is not plain ASCII
  for (unsigned char ch : name) {
    // Skips UTF-8 continuation bytes, so a character of several bytes leaves a single "_": "é.txt"
    // becomes "_.txt", while filename* carries "%C3%A9.txt". Quotes and backslashes are replaced
    // too, as they would break the quoted form.
    if ((ch & 0xC0) == 0x80) continue;
    ascii += (ch < 0x20 || ch >= 0x7F || ch == '"' || ch == '\\') ? '_' : static_cast<char>(ch);
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + url_encode(name);
}

}  // namespace

void send_file(Call& c, const Item& item) {
  if (item.is_dir) {
    send_status(c, "error", "A folder cannot be downloaded");
    return;
  }
  int fd = ::open(c.portal.store.blob_path(item.md5).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    send_status(c, "error", "Content is missing");
    return;
  }
  // The provider below keeps a copy of this holder and runs after the function has returned. The
  // descriptor is closed when the last copy goes, which also covers the early returns.
  auto fd_holder = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  uint64_t size = item.size, first = 0, last = size ? size - 1 : 0;
  bool open_end = false, ranged = false;
  std::string range = c.req.get_header_value("Range");
  bool ignore = c.has_fault && c.fault.kind == Fault::kIgnoreRange;
  if (!range.empty() && !ignore && parse_range(range, first, last, open_end)) {
    // An empty file ends up here for each range that parses, since first is never below a size of
    // 0.
    if (first >= size) {
      c.res.set_header("Content-Range", "bytes */" + std::to_string(size));
      send_text(c, 416, "", "text/plain");
      return;
    }
    // last is inclusive: "bytes=900-2000" on a file of 1000 bytes is trimmed to 900-999, a length
    // of 100.
    if (open_end || last >= size) last = size - 1;
    ranged = true;
  }
  c.res.set_header("Content-Disposition", content_disposition(path_name(item.path)));
  c.res.set_header("Accept-Ranges", "bytes");
  c.res.set_header("ETag", "\"" + item.md5 + "\"");
  int status = ranged ? 206 : 200;
  if (ranged)
    c.res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(size));
  uint64_t length = size ? last - first + 1 : 0;
  // Set directly, as contents do not pass through send_text(), which otherwise fills both.
  c.res.status = status;
  c.je.status = status;
  if (length == 0) {
    c.res.set_content("", "application/octet-stream");
    return;
  }
  // -1 means no cut. The count starts at the reply's first byte, not the file's: a range from 1000
  // with a cut of 100 sends bytes 1000 to 1099.
  int64_t cut = c.cut() ? c.fault.cut_after : -1;
  const httplib::Request* req = &c.req;
  c.res.set_content_provider(
      length, "application/octet-stream",
      [fd_holder, first, cut, req](size_t offset, size_t want, httplib::DataSink& sink) {
        if (cut >= 0 && offset >= static_cast<uint64_t>(cut)) {
          drop_connection(*req);
          return false;
        }
        char buf[1 << 16];
        size_t n = std::min(want, sizeof buf);
        if (cut >= 0) n = std::min<uint64_t>(n, static_cast<uint64_t>(cut) - offset);
        // Reads at an absolute position, so nothing is kept between calls. After a short read the
        // library asks for the rest; the end of the file or an error ends the reply before its
        // announced length.
        ssize_t got = ::pread(*fd_holder, buf, n, static_cast<off_t>(first + offset));
        if (got <= 0) return false;
        return sink.write(buf, static_cast<size_t>(got));
      });
}

namespace {

void do_download(Call& c) {
  if (refuse_item(c, true)) return;
  c.je.version = 0;
  // The version goes only into the journal; a missing or malformed one leaves the 0 set above.
  parse_u64(c.param("version"), c.je.version);
  send_file(c, c.item);
}

void do_delete(Call& c) {
  if (refuse_item(c, true)) return;
  if (c.item.permission == "R") {
    send_status(c, "access_denied", "Access denied");
    return;
  }
  if (locked_by_other(c, c.item)) {
    send_status(c, "denied", "The file is locked by another user");
    return;
  }
  uint64_t version = 0;
  parse_u64(c.param("version"), version);
  c.je.version = version;
  // Filled by the store: with code 11 it is the item sent along with "old_version", on success the
  // source of the id and version in the reply.
  Item out;
  // Version 0 never matches a real version: the client sends what it knows.
  int rc = c.portal.store.remove(c.item.obj, c.session.uid, version ? version : UINT64_MAX, out);
  if (rc == 11) {
    send_item(c, "old_version", out);
  } else if (rc == 2) {
    // The item can still be missing here although refuse_item() found it, if another request has
    // removed it in between.
    send_status(c, "not_found", "File not found");
  } else if (rc) {
    send_status(c, "error", "Storage failure");
  } else {
    nlohmann::ordered_json j;
    j["status"] = "success";
    j["id"] = item_id(out);
    j["version"] = std::to_string(out.version);
    send_json(c, 200, j);
  }
}

void do_lock(Call& c, bool lock) {
  if (refuse_item(c, true)) return;
  DriveSettings s = c.portal.settings();
  // Holds for unlocking too: with locking switched off, an existing lock cannot be lifted by this
  // route.
  if (!s.lock_allowed || !s.lock_enabled) {
    send_status(c, "error", "Locking is switched off");
    return;
  }
  if (locked_by_other(c, c.item)) {
    send_status(c, "denied", "The file is locked by another user");
    return;
  }
  Item out;
  // Locking and unlocking differ only in the owner passed: the session's user, or 0, which
  // locked_by_other() reads as no lock. A nonzero result is a failure.
  if (c.portal.store.set_lock(c.item.obj, lock ? c.session.uid : 0, now_ms(), true, out)) {
    send_status(c, "error", "Storage failure");
    return;
  }
  send_item(c, "success", out);
}

void do_public_link(Call& c) {
  if (refuse_item(c, true)) return;
  DriveSettings s = c.portal.settings();
  if (!s.link_allowed || !s.link_enabled) {
    send_status(c, "error", "Public links are switched off");
    return;
  }
  nlohmann::ordered_json j;
  j["status"] = "success";
  // The link is computed from owner and obj, for example the first 16 hex digits of the MD5 of
  // "3:42". The same item gives the same path each time, and a rename does not change it.
  j["link"] = scheme(c.portal) + "://" + host_of(c.req) + "/pub/" +
              md5_hex(std::to_string(c.item.uid) + ":" + std::to_string(c.item.obj)).substr(0, 16) + "/";
  send_json(c, 200, j);
}

bool form_body(const httplib::Request& req) {
  return req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
}

void storage(Portal& p, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  Call c(req, res, p);
  // The action comes from the query, else from the form body; a
  // multipart body (Upload) is read after the checks that need no body.
  if (!begin_call(c, "", &reader, true)) return;
  // Must come before prelude(), which passes c.je.path to the fault lookup. A bad id is not
  // answered yet, so a fault or a missing session takes precedence over it.
  if (c.action == "Update" || c.action == "Directory") note_write_target(c);
  else resolve_item(c, c.param("id"));
  // For an upload the journal shows which part of the file was sent, in place of the Range header
  // that begin_call() noted.
  if (c.action == "Upload") c.je.range = req.get_header_value("Content-Range");
  if (prelude(c, &reader)) return;

  // The order matters: without a session nothing runs, Initialize runs without a token because it
  // supplies one, and the rest need the token. Action names are compared with their exact case.
  if (!c.has_session) {
    need_authorize(c);
  } else if (c.action == "Initialize") {
    do_initialize(c);
  } else if (!c.token_ok()) {
    token_error(c);
  } else if (c.action == "Snapshot") {
    do_snapshot(c);
  } else if (c.action == "Download") {
    do_download(c);
  } else if (c.action == "Delete") {
    do_delete(c);
  } else if (c.action == "lock" || c.action == "unlock") {
    do_lock(c, c.action == "lock");
  } else if (c.action == "GetPublicLink") {
    do_public_link(c);
  } else if (c.action == "Upload") {
    do_upload(c);
  } else if (c.action == "Update" || c.action == "Directory") {
    do_write(c, c.action == "Directory");
  } else {
    send_status(c, "error", "Unknown action");
  }
  if (c.has_fault && c.fault.kind == Fault::kLose) return lose_reply(c);
  record(c);
}

// The edit-in-place routes: the document by its id under the login
// session (the desktop application hands these URLs out, so they carry no
// token_sid); the upload sends the edited file back as one part.
void edit(Portal& p, const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
          bool upload) {
  Call c(req, res, p);
  if (!begin_call(c, upload ? "EditUpload" : "EditDownload", reader, upload)) return;
  // Only the query counts here; an "id" field in the body is not looked at.
  resolve_item(c, form_value(c.query, "id"));
  if (prelude(c, reader)) return;
  if (!c.has_session) {
    need_authorize(c);
  } else if (upload) {
    do_edit_upload(c);
  } else if (!refuse_item(c, true)) {
    send_file(c, c.item);
  }
  record(c);
}

// Does not use begin_call() or prelude(), as there is no session or item yet. Its route takes no
// content reader, so the library has already read the body into req.body.
void login(Portal& p, const httplib::Request& req, httplib::Response& res) {
  Call c(req, res, p);
  if (form_body(req)) c.body = parse_form(req.body);
  std::string user = form_value(c.body, "login");
  c.je.action = "login";
  c.je.user = user;
  c.je.elastic = form_value(parse_form(query_of(req.target)), "disk_mode") == "elastic";
  res.set_header("X-Zelvan-Disk-API", std::to_string(p.api_level.load()));
  // The path is empty and the user is the name as typed, before any password check.
  if (p.faults.take("login", "", user, c.fault)) {
    c.has_fault = true;
    c.je.fault = c.fault.describe();
    // False means that a delay or another side effect is done and the login goes on as usual.
    if (apply_fault(c)) {
      record(c);
      return;
    }
  }
  User u;
  nlohmann::ordered_json j;
  // An empty name is refused without asking the store. The reply does not tell whether the name or
  // the password was wrong.
  if (user.empty() || !p.store.check_password(user, form_value(c.body, "password"), u)) {
    j["success"] = false;
    j["code"] = "401";
    j["reason"] = "Wrong login or password";
    send_text(c, 401, j.dump(), "application/json");
    // This reply has "success" and no "status", so the journal's outcome is set by hand.
    c.je.reply = "denied";
  } else {
    Session s = p.sessions.create(u.uid);
    // Secure is added only under TLS, because a client would not send such a cookie back over
    // plain HTTP.
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + s.sid + "; Path=/; HttpOnly" +
                                     (p.tls ? "; Secure" : ""));
    j["success"] = true;
    // The same value as in the cookie; the next key carries the token that storage replies call
    // "token_sid".
    j["sessionId"] = s.sid;
    j["zelvanSessionId"] = s.token;
    j["userId"] = std::to_string(u.uid);
    send_text(c, 200, j.dump(), "application/json");
    c.je.reply = "success";
  }
  record(c);
}

}  // namespace

// refuse_item() compares a request's storageId with this text, so both sides must come from here;
// uid 7 gives "107".
std::string storage_id(int64_t uid) { return std::to_string(100 + uid); }

// parse_item_id() is the reverse of this, and resolve_item() checks the section and the letter
// again, so a change of the form has to reach all three and dir_id().
std::string item_id(const Item& it) {
  return "st" + std::to_string(kIblock) + "|" + std::to_string(root_section(it.uid)) + "|" + (it.is_dir ? "d" : "f") +
         std::to_string(it.obj);
}

// Sizes, versions, timestamps and user ids go out as text, while flags stay JSON booleans. The
// ordered type keeps the keys in the order they are set here.
nlohmann::ordered_json item_json(const Item& it) {
  std::string name = path_name(it.path), section = std::to_string(root_section(it.uid));
  nlohmann::ordered_json j;
  j["id"] = item_id(it);
  j["storageId"] = storage_id(it.uid);
  j["path"] = it.path;
  j["name"] = name;
  // An item with parent 0 gets no "parentId" key at all.
  if (it.parent) j["parentId"] = dir_id(it.uid, it.parent);
  j["isDirectory"] = it.is_dir;
  j["size"] = std::to_string(it.size);
  j["version"] = std::to_string(it.version);
  j["originalTimestamp"] = std::to_string(it.ots);
  j["revision"] = std::to_string(it.revision);
  // The MD5 also names the stored content that send_file() opens and is sent there as the ETag;
  // folders have none.
  if (!it.is_dir) j["etag"] = it.md5;
  j["permission"] = it.permission;
  j["isShared"] = it.shared;
  j["createdBy"] = std::to_string(it.created_by);
  j["modifiedBy"] = std::to_string(it.modified_by);
  // The key is left out when there is no lock, so its presence alone tells the client of one.
  if (it.lock_by) {
    nlohmann::ordered_json lock;
    lock["createdBy"] = std::to_string(it.lock_by);
    lock["createTimestamp"] = std::to_string(it.lock_ts);
    lock["canUnlock"] = it.lock_can_unlock;
    j["lock"] = std::move(lock);
  }
  if (it.deleted) {
    j["isDeleted"] = true;
    j["deletedBy"] = std::to_string(it.deleted_by);
  }
  nlohmann::ordered_json extra;
  extra["id"] = std::to_string(it.obj);
  extra["iblockId"] = std::to_string(kIblock);
  // Both section keys carry the owner's root section, also for items deep in the tree; the parent
  // is told only by "parentId".
  extra["sectionId"] = section;
  extra["rootSectionId"] = section;
  extra["name"] = name;
  j["extra"] = std::move(extra);
  return j;
}

// The handlers keep a reference to p, so it must outlive the server. The paths are regular
// expressions: "\\." is a plain dot, and "/?" allows a trailing slash to be left out.
void install_portal_routes(httplib::Server& server, Portal& p) {
  // With a content reader the library leaves the body to the handler, so that prelude() can apply
  // a fault before an upload is read.
  server.Post("/desktop_app/storage\\.php",
              [&p](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                storage(p, req, res, reader);
              });
  // GET has no body to read, so the null reader makes begin_call() and prelude() skip their
  // reading steps.
  server.Get("/desktop_app/edit/download/?", [&p](const httplib::Request& req, httplib::Response& res) {
    edit(p, req, res, nullptr, false);
  });
  // POST asks for the same download, but its body has to be taken in first, hence the reader.
  server.Post("/desktop_app/edit/download/?",
              [&p](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                edit(p, req, res, &reader, false);
              });
  server.Post("/desktop_app/edit/upload/?",
              [&p](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                edit(p, req, res, &reader, true);
              });
  install_support_route(server, p);
  server.Post("/desktop_app/login/?", [&p](const httplib::Request& req, httplib::Response& res) {
    login(p, req, res);
  });
  // Serves the page without a Call, so these requests are neither journaled nor subject to faults.
  auto page = [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(kLoginPage, "text/html; charset=utf-8");
  };
  server.Get("/desktop_app/login/?", page);
  // The "auth" redirect fault leads to this route.
  server.Get("/(auth|oauth)/.*", page);
}

}  // namespace portal
