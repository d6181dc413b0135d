// The test controls under /_emu/: change the drive from the portal's side,
// arm faults, end sessions, read the request journal. Plain JSON replies:
// {"status":"success",...} or {"status":"error","message":...} with a 4xx.
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "portal.h"

namespace portal {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Invalid UTF-8 in a path or message is replaced instead of making dump() throw, so a bad byte
// still gets a JSON reply. The -1 keeps the JSON on one line.
void reply(Res& res, int status, const nlohmann::ordered_json& j) {
  res.status = status;
  res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void fail(Res& res, int status, const std::string& message) {
  nlohmann::ordered_json j;
  j["status"] = "error";
  j["message"] = message;
  reply(res, status, j);
}

// The status goes in first and ordered_json keeps insertion order, so it leads the reply. A
// "status" key in extra would overwrite it; the default empty object adds nothing.
void ok(Res& res, nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
  nlohmann::ordered_json j;
  j["status"] = "success";
  for (auto& [k, v] : extra.items()) j[k] = v;
  reply(res, 200, j);
}

// The errno results of the store as HTTP replies.
void fail_store(Res& res, int rc, const std::string& what) {
  // These are the Linux numbers for ENOENT, EEXIST, ENOTDIR, EISDIR and EINVAL. Other codes count
  // as a failure of the storage itself and give a 500.
  switch (rc) {
    case 2: fail(res, 404, what + ": no such item"); break;
    case 17: fail(res, 409, what + ": the path is taken"); break;
    case 20: fail(res, 409, what + ": a parent is a file"); break;
    case 21: fail(res, 409, what + ": the path is a folder"); break;
    case 22: fail(res, 400, what + ": bad path"); break;
    default: fail(res, 500, what + ": storage failure"); break;
  }
}

// A stored content, streamed.
void send_blob(Portal& p, Res& res, const std::string& md5) {
  int fd = ::open(p.store.blob_path(md5).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // When open worked and fstat failed, the descriptor is still ours to close, because no holder
  // owns it yet.
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return fail(res, 500, "content is missing");
  }
  // The provider below runs after this function has returned, and httplib may copy it. The shared
  // holder keeps the descriptor open until the last copy is gone, then closes it once.
  auto holder = std::shared_ptr<int>(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  res.status = 200;
  // The reply's length is fixed here from fstat, and httplib calls the provider until that many
  // bytes are sent.
  res.set_content_provider(static_cast<size_t>(st.st_size), "application/octet-stream",
                           [holder](size_t offset, size_t want, httplib::DataSink& sink) {
                             char buf[1 << 16];
                             // pread takes the offset from the caller, so no file position is kept
                             // between calls. A call sends at most 65536 bytes: a content of
                             // 150000 goes out as 65536, 65536 and 18928. End of file or a read
                             // error returns false and ends the transfer.
                             ssize_t got = ::pread(*holder, buf, std::min(want, sizeof buf), static_cast<off_t>(offset));
                             return got > 0 && sink.write(buf, static_cast<size_t>(got));
                           });
}

// The short form of an item, shared by the tree listing and the replies to changes. /_emu/item
// uses item_json instead, to show the snapshot's form.
nlohmann::ordered_json tree_entry(const Item& it) {
  nlohmann::ordered_json j;
  j["path"] = it.path;
  j["isDirectory"] = it.is_dir;
  j["size"] = it.size;
  j["md5"] = it.md5;
  j["version"] = it.version;
  j["id"] = item_id(it);
  return j;
}

void ok_item(Res& res, const Item& it) { ok(res, {{"item", tree_entry(it)}}); }

// The user a control request names (?user=LOGIN), else the first user.
bool pick_user(Portal& p, const Form& q, Res& res, User& out) {
  // An empty login counts as none given and falls through to the first user. Like the other pick_
  // helpers, this one has already written the error reply when it returns false, so the caller
  // must just return.
  std::string login = form_value(q, "user");
  if (!login.empty()) {
    if (p.store.find_user(login, out)) return true;
    fail(res, 404, "no such user: " + login);
    return false;
  }
  std::vector<User> all = p.store.users();
  if (all.empty()) {
    fail(res, 404, "no users");
    return false;
  }
  out = all.front();
  return true;
}

// ?by=UID: the user a change is credited to; the drive's owner by default.
bool pick_by(const Form& q, const User& owner, Res& res, int64_t& by) {
  by = owner.uid;
  // Without the parameter the owner's uid set above stands.
  if (!q.count("by")) return true;
  // Only the form and the sign are checked here; the uid is not looked up among the users. On
  // failure by may hold the refused number, so the caller must not go on to use it.
  if (parse_i64(form_value(q, "by"), by) && by > 0) return true;
  fail(res, 400, "bad by");
  return false;
}

// The path's form is checked before the lookup, so a malformed path gives 400 and a well-formed
// one that names nothing gives 404.
bool pick_item(Portal& p, const Form& q, const User& u, Res& res, Item& out) {
  std::string path = form_value(q, "path");
  if (!valid_drive_path(path)) {
    fail(res, 400, "bad path: " + path);
    return false;
  }
  if (p.store.find_path(u.uid, path, out)) return true;
  fail(res, 404, "no such item: " + path);
  return false;
}

// ?path=P[&user=L] naming a file (not a folder).
bool pick_file(Portal& p, const Req& req, Res& res, Item& out) {
  Form q = parse_form(query_of(req.target));
  User u;
  // The order matters: pick_user fills u, which pick_item then searches. The || stops at the first
  // failure, so just one error reply is written.
  if (!pick_user(p, q, res, u) || !pick_item(p, q, u, res, out)) return false;
  if (!out.is_dir) return true;
  fail(res, 409, "a folder has no content");
  return false;
}

// Takes exactly these four spellings, in lower case. For other text, the empty one included, out
// keeps its value, so a caller's default survives a failed parse.
bool parse_bool(const std::string& text, bool& out) {
  if (text == "true" || text == "1") out = true;
  else if (text == "false" || text == "0") out = false;
  else return false;
  return true;
}

// Reads the parameters from the request target, not from httplib's params, which would also take
// in a form-encoded body.
Form query(const Req& req) { return parse_form(query_of(req.target)); }

// Checks the parameters before it reads the body, streams the body into a blob, and only then
// gives the blob a path. A refused request therefore stores no content, and a large body is never
// held whole in memory.
void put(Portal& p, const Req& req, Res& res, const httplib::ContentReader& reader) {
  Form q = query(req);
  User u;
  int64_t by;
  if (!pick_user(p, q, res, u) || !pick_by(q, u, res, by)) return;
  std::string path = form_value(q, "path");
  if (!valid_drive_path(path)) return fail(res, 400, "bad path: " + path);
  // The default is the current time cut to whole seconds, still in milliseconds: 1700000000123
  // becomes 1700000000000. A given mtime is used as it is, without this rounding.
  uint64_t mtime = now_ms() / 1000 * 1000;
  if (q.count("mtime") && !parse_u64(form_value(q, "mtime"), mtime)) return fail(res, 400, "bad mtime");
  Store::BlobWriter w(p.store);
  bool good = w.ok();
  // Once a write fails, good stays false, and returning it tells httplib to stop reading the body.
  reader([&](const char* data, size_t len) {
    good = good && w.write(data, len);
    return good;
  });
  std::string md5;
  uint64_t size = 0;
  // commit runs only if every write worked. It returns non-zero on failure and otherwise fills the
  // md5 and size that put_file records.
  if (!good || w.commit(md5, size)) return fail(res, 500, "cannot store the content");
  Item it;
  if (int rc = p.store.put_file(u.uid, path, md5, size, mtime, by, it)) return fail_store(res, rc, path);
  ok_item(res, it);
}

// One change of a drive: the user (?user=) and the credit (?by=) are
// picked, op makes the change and names what it changed for the error text.
template <class Op>
void change(Portal& p, const Req& req, Res& res, Op op) {
  Form q = query(req);
  User u;
  int64_t by;
  if (!pick_user(p, q, res, u) || !pick_by(q, u, res, by)) return;
  Item it;
  std::string what;
  // Each op sets what before it calls the store, so the error text can name the path. A rename for
  // which the store returns 17 answers 409 with "FROM -> TO: the path is taken".
  if (int rc = op(q, u, by, it, what)) {
    if (rc > 0) fail_store(res, rc, what);  // rc < 0: op has answered
    return;
  }
  ok_item(res, it);
}

// The inner lambdas may capture locals by reference because change() calls op before it returns.
// The route handlers outlive this function, so they hold just the portal by reference.
void install_change_routes(httplib::Server& server, Portal& p) {
  server.Post("/_emu/mkdir", [&p](const Req& req, Res& res) {
    change(p, req, res, [&](const Form& q, const User& u, int64_t by, Item& it, std::string& what) {
      what = form_value(q, "path");
      return p.store.make_dir(u.uid, what, by, it);
    });
  });
  server.Post("/_emu/rename", [&p](const Req& req, Res& res) {
    change(p, req, res, [&](const Form& q, const User& u, int64_t by, Item& it, std::string& what) {
      // Neither path is looked up here. What the store refuses comes back as its return code, and
      // change() turns that into the reply.
      std::string from = form_value(q, "from"), to = form_value(q, "to");
      what = from + " -> " + to;
      return p.store.rename(u.uid, from, to, by, it);
    });
  });
  server.Post("/_emu/delete", [&p](const Req& req, Res& res) {
    change(p, req, res, [&](const Form& q, const User& u, int64_t by, Item& it, std::string& what) {
      Item cur;
      // The store removes by object number, so the path is resolved first. pick_item has answered
      // when it fails, and -1 keeps change() from writing a second reply.
      if (!pick_item(p, q, u, res, cur)) return -1;
      what = cur.path;
      return p.store.remove(cur.obj, by, 0, it);
    });
  });
  // One body serves both routes. on is captured by value, since the loop variable is gone by the
  // time a request arrives.
  for (bool on : {true, false}) {
    server.Post(on ? "/_emu/lock" : "/_emu/unlock", [&p, on](const Req& req, Res& res) {
      change(p, req, res, [&](const Form& q, const User& u, int64_t by, Item& it, std::string& what) {
        Item cur;
        if (!pick_item(p, q, u, res, cur)) return -1;
        bool can_unlock = true;
        if (q.count("can_unlock") && !parse_bool(form_value(q, "can_unlock"), can_unlock)) {
          fail(res, 400, "bad can_unlock");
          return -1;
        }
        what = cur.path;
        // The holder's uid marks a lock and 0 clears it: /_emu/lock with by=7 passes 7, while
        // /_emu/unlock passes 0 whatever by says.
        return p.store.set_lock(cur.obj, on ? by : 0, now_ms(), can_unlock, it);
      });
    });
  }
}

// Changes the permission, the shared flag or both. Both values are checked before the store is
// called, so a bad one changes nothing.
void attr(Portal& p, const Req& req, Res& res) {
  Form q = query(req);
  User u;
  Item it, out;
  if (!pick_user(p, q, res, u) || !pick_item(p, q, u, res, it)) return;
  std::string permission = form_value(q, "permission");
  bool shared = false;
  if (q.count("shared") && !parse_bool(form_value(q, "shared"), shared)) return fail(res, 400, "bad shared");
  // A permission that is sent must have 1 to 4 characters; its content is not checked here.
  if (q.count("permission") && (permission.empty() || permission.size() > 4))
    return fail(res, 400, "bad permission");
  // A parameter that was not sent goes in as a null pointer, which keeps it apart from an empty
  // text or a false that the request really gave.
  if (int rc = p.store.set_attr(it.obj, q.count("permission") ? &permission : nullptr,
                                q.count("shared") ? &shared : nullptr, out))
    return fail_store(res, rc, it.path);
  ok_item(res, out);
}

void settings(Portal& p, const Req& req, Res& res) {
  Form q = query(req);
  // The changes go into this copy and reach the portal only after every key has parsed. With
  // lockAllowed=0 and lockEnabled=maybe the copy's first switch is already off, but the 400 leaves
  // the portal's settings as they were.
  DriveSettings s = p.settings();
  struct {
    const char* key;
    bool* value;
  } keys[] = {{"lockAllowed", &s.lock_allowed},
              {"lockEnabled", &s.lock_enabled},
              {"externalLinkAllowed", &s.link_allowed},
              {"externalLinkEnabled", &s.link_enabled}};
  for (auto& k : keys)
    if (q.count(k.key) && !parse_bool(form_value(q, k.key), *k.value))
      return fail(res, 400, std::string("bad ") + k.key);
  p.set_settings(s);
  ok(res, {{"lockAllowed", s.lock_allowed},
      {"lockEnabled", s.lock_enabled},
      {"externalLinkAllowed", s.link_allowed},
      {"externalLinkEnabled", s.link_enabled}});
}

// Unlike settings(), each value takes effect as soon as it has been checked. With page_size=100
// and quota=x the new page size stays, though the reply is a 400. A request without parameters
// just reports the current values.
void config(Portal& p, const Req& req, Res& res) {
  Form q = query(req);
  uint64_t v;
  if (q.count("page_size")) {
    if (!parse_u64(form_value(q, "page_size"), v) || v < 1 || v > 100000) return fail(res, 400, "bad page_size");
    p.page_size = v;
  }
  if (q.count("api_level")) {
    if (!parse_u64(form_value(q, "api_level"), v) || v > 999999999) return fail(res, 400, "bad api_level");
    p.api_level = static_cast<int>(v);
  }
  if (q.count("chunk_size")) {
    if (!parse_u64(form_value(q, "chunk_size"), v) || v < 1) return fail(res, 400, "bad chunk_size");
    p.chunk_size = v;
  }
  if (q.count("quota")) {
    if (!parse_u64(form_value(q, "quota"), v)) return fail(res, 400, "bad quota");
    p.quota = v;
  }
  if (q.count("snapshot_form")) {
    std::string f = form_value(q, "snapshot_form");
    if (f != "array" && f != "object") return fail(res, 400, "snapshot_form must be array or object");
    p.snapshot_as_object = f == "object";
  }
  ok(res, {{"page_size", p.page_size.load()},
      {"api_level", p.api_level.load()},
      {"chunk_size", p.chunk_size.load()},
      {"quota", p.quota.load()},
      {"snapshot_form", p.snapshot_as_object ? "object" : "array"}});
}

// Ends or renews the sessions of one user (?user=) or of everybody.
void sessions(Portal& p, const Req& req, Res& res, bool rotate) {
  Form q = query(req);
  // A uid of 0 stands for everybody. The parameter is tested with count() because pick_user alone
  // would choose the first user when none is named.
  int64_t uid = 0;
  if (q.count("user")) {
    User u;
    if (!pick_user(p, q, res, u)) return;
    uid = u.uid;
  }
  int n = rotate ? p.sessions.rotate(uid) : p.sessions.expire(uid);
  ok(res, {{"sessions", n}});
}

}  // namespace

// The handlers run on the server's pool threads and keep a reference to the portal, so the portal
// must outlive the server; main() resets the server first. The put route takes a ContentReader so
// that its body can be streamed.
void install_control_routes(httplib::Server& server, Portal& p) {
  server.Post("/_emu/put", [&p](const Req& req, Res& res, const httplib::ContentReader& reader) {
    put(p, req, res, reader);
  });
  install_change_routes(server, p);
  server.Post("/_emu/attr", [&p](const Req& req, Res& res) { attr(p, req, res); });
  server.Post("/_emu/settings", [&p](const Req& req, Res& res) { settings(p, req, res); });
  server.Post("/_emu/config", [&p](const Req& req, Res& res) { config(p, req, res); });
  server.Post("/_emu/expire", [&p](const Req& req, Res& res) { sessions(p, req, res, false); });
  server.Post("/_emu/rotate", [&p](const Req& req, Res& res) { sessions(p, req, res, true); });

  // The reply is a bare array, without the "status" field that ok() adds.
  server.Get("/_emu/tree", [&p](const Req& req, Res& res) {
    User u;
    if (!pick_user(p, query(req), res, u)) return;
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const Item& it : p.store.tree(u.uid)) arr.push_back(tree_entry(it));
    reply(res, 200, arr);
  });
  server.Get("/_emu/item", [&p](const Req& req, Res& res) {
    Form q = query(req);
    User u;
    Item it;
    if (!pick_user(p, q, res, u) || !pick_item(p, q, u, res, it)) return;
    reply(res, 200, item_json(it));
  });
  server.Get("/_emu/file", [&p](const Req& req, Res& res) {
    Item it;
    if (pick_file(p, req, res, it)) send_blob(p, res, it.md5);
  });
  // The edit-in-place URLs of a file, on the host this request came to.
  server.Get("/_emu/edit", [&p](const Req& req, Res& res) {
    Item it;
    if (!pick_file(p, req, res, it)) return;
    std::string host = req.get_header_value("Host");
    // Without a Host header the URL falls back to the loopback address and the port this
    // connection came in on.
    if (host.empty()) host = "127.0.0.1:" + std::to_string(req.local_port);
    std::string base = std::string(p.tls ? "https" : "http") + "://" + host + "/desktop_app/edit/";
    // Item ids contain "|", which must be escaped in a query: "st27|501|f12" becomes
    // "st27%7C501%7Cf12".
    std::string id = url_encode(item_id(it));
    ok(res, {{"download", base + "download/?id=" + id}, {"upload", base + "upload/?id=" + id}});
  });
  server.Get("/_emu/support", [&p](const Req&, Res& res) { reply(res, 200, p.support.to_json()); });
  server.Get("/_emu/support/file", [&p](const Req& req, Res& res) {
    Form q = query(req);
    uint64_t seq;
    // A missing seq reads as empty text and fails the parse, so it gives 400; a number that
    // matches no stored file gives 404 below.
    if (!parse_u64(form_value(q, "seq"), seq)) return fail(res, 400, "bad seq");
    std::string md5 = p.support.file_md5(seq, form_value(q, "field"));
    if (md5.empty()) return fail(res, 404, "no such upload or file");
    send_blob(p, res, md5);
  });
  server.Post("/_emu/support/clear", [&p](const Req&, Res& res) {
    p.support.clear();
    ok(res);
  });
  server.Get("/_emu/uploads", [&p](const Req&, Res& res) { ok(res, {{"open", p.uploads.open_count()}}); });
  server.Get("/_emu/users", [&p](const Req&, Res& res) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const User& u : p.store.users())
      arr.push_back({{"uid", u.uid}, {"login", u.login}, {"storageId", storage_id(u.uid)}});
    reply(res, 200, arr);
  });

  server.Post("/_emu/fail", [&p](const Req& req, Res& res) {
    Fault f;
    std::string err;
    // Nothing is armed unless the whole form was accepted. The reply echoes the fault as it was
    // understood.
    if (!Fault::from_form(query(req), f, err)) return fail(res, 400, err);
    p.faults.add(f);
    ok(res, {{"fault", f.to_json()}});
  });
  server.Get("/_emu/faults", [&p](const Req&, Res& res) { reply(res, 200, p.faults.to_json()); });
  server.Post("/_emu/faults/clear", [&p](const Req&, Res& res) {
    p.faults.clear();
    ok(res);
  });
  server.Get("/_emu/journal", [&p](const Req&, Res& res) { reply(res, 200, p.journal.to_json()); });
  server.Post("/_emu/journal/clear", [&p](const Req&, Res& res) {
    p.journal.clear();
    ok(res);
  });
}

}  // namespace portal
