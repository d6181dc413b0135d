// The support service's log upload, as the send-logs mode posts it: a
// multipart form (action=DesktopSendLogs, unique_id, hash, portal,
// zvr_user, locale, email, ticket, message, file) to
// /rest/support.php?unique_id=U&hash=H. No session; the stub stores what
// came and answers {"status":"success","message":"Logs received","id":"N"}.
#include "portal_support.h"

#include "portal_call.h"

namespace portal {

// The record comes by value and is moved into the list. Numbers start at 1 and are given under the
// lock, so list order is number order. With no clear() in between, adding record 1001 drops record
// 1.
uint64_t SupportLog::add(SupportUpload u) {
  std::lock_guard<std::mutex> lock(mu_);
  u.seq = ++seq_;
  list_.push_back(std::move(u));
  if (list_.size() > kMax) list_.pop_front();
  return seq_;
}

nlohmann::ordered_json SupportLog::to_json() {
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const SupportUpload& u : list_) {
    nlohmann::ordered_json j;
    j["seq"] = u.seq;
    j["time"] = u.time_ms;
    j["target"] = u.target;
    nlohmann::ordered_json q = nlohmann::ordered_json::object();
    // A name repeated in the query keeps its last value here, while the fields below keep their
    // first.
    for (auto& [k, v] : u.query) q[k] = v;
    j["query"] = q;
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    nlohmann::ordered_json order = nlohmann::ordered_json::array();
    for (auto& [k, v] : u.fields) {
      // A repeated field name keeps its first value in "fields" but appears in "order" once per
      // occurrence: a=1, a=2 gives {"a": "1"} and ["a", "a"].
      if (!f.contains(k)) f[k] = v;
      order.push_back(k);
    }
    // Plain fields and files are held in separate lists, so file names come last here wherever
    // they stood in the form.
    for (const SupportFile& file : u.files) order.push_back(file.field);
    j["fields"] = f;
    j["order"] = order;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const SupportFile& file : u.files)
      files.push_back({{"field", file.field},
                       {"filename", file.filename},
                       {"type", file.type},
                       {"size", file.size},
                       {"md5", file.md5}});
    j["files"] = files;
    j["reply"] = u.reply;
    arr.push_back(std::move(j));
  }
  return arr;
}

// An empty field name matches the record's first file. A record already dropped or cleared gives
// the empty string too.
std::string SupportLog::file_md5(uint64_t seq, const std::string& field) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const SupportUpload& u : list_) {
    if (u.seq != seq) continue;
    for (const SupportFile& f : u.files)
      if (field.empty() || f.field == field) return f.md5;
  }
  return std::string();
}

// The counter is left running, so a number handed out earlier can't come to mean a later record.
void SupportLog::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  list_.clear();
}

namespace {

// Streams the files into blobs while the body is read, then judges the whole form and logs the
// outcome. The file callback has to be in place before prelude() gets the reader; when prelude()
// returns true, the request ends without a log record.
void support_upload(Portal& p, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
  Call c(req, res, p);
  c.action = "DesktopSendLogs";
  c.je.action = c.action;
  c.multipart = is_multipart(req.get_header_value("Content-Type"));
  if (!c.multipart) {
    // Drain the body: the connection must stay usable for the reply.
    reader([](const char*, size_t) { return true; });
  }
  // Each file field goes into a blob of its own as it arrives.
  struct Pending {
    std::unique_ptr<Store::BlobWriter> blob;
    SupportFile file;
  };
  std::vector<std::unique_ptr<Pending>> pending;
  c.form.on_file = [&](const FormField& f) -> MultipartForm::FileSink {
    // Returning before an entry is queued means no blob is opened for this file.
    if (c.fault_answers()) return {};
    auto pd = std::make_unique<Pending>();
    pd->blob = std::make_unique<Store::BlobWriter>(p.store);
    pd->file.field = f.name;
    pd->file.filename = f.filename;
    pd->file.type = f.content_type;
    // The sink keeps a bare pointer; the writer stays alive because pending owns it until the
    // handler returns.
    Store::BlobWriter* w = pd->blob.get();
    pending.push_back(std::move(pd));
    // The entry is already queued, so a file whose temporary could not be opened is still listed
    // in the record.
    if (!w->ok()) return {};
    return [w](const char* data, size_t len) { return w->write(data, len); };
  };
  if (prelude(c, &reader)) return;

  SupportUpload u;
  u.time_ms = now_ms();
  u.target = req.target;
  Form q = parse_form(query_of(req.target));
  for (auto& [k, v] : q) u.query.emplace_back(k, v);
  for (const FormField& f : c.form.fields())
    if (!f.is_file) u.fields.emplace_back(f.name, f.value);
  std::string problem = c.form_error;
  for (auto& pd : pending) {
    // commit() stands left of the &&, so every blob is committed even after a problem is known,
    // and the first problem is the one reported.
    if (pd->blob->commit(pd->file.md5, pd->file.size) && problem.empty()) problem = "Cannot store the file";
    u.files.push_back(pd->file);
  }
  // The first failing check names the problem: a form lacking both its hash and its file is
  // answered with the message about the hash.
  if (problem.empty() && !c.multipart)
    problem = "The logs come as a multipart form";
  else if (problem.empty() && c.form.value("action") != "DesktopSendLogs")
    problem = "Unknown action";
  else if (problem.empty() && (form_value(q, "unique_id").empty() || form_value(q, "hash").empty()))
    problem = "unique_id and hash are required";
  else if (problem.empty() && u.files.empty())
    problem = "No file";
  u.reply = problem.empty() ? "success" : "error";
  // Refused uploads are logged and use up a number as well: after a refused upload 4, the next
  // good one is answered with id "5". The reply word is set before this call because add() takes
  // its own copy.
  uint64_t seq = p.support.add(u);
  nlohmann::ordered_json j;
  j["status"] = u.reply;
  j["message"] = problem.empty() ? "Logs received" : problem;
  if (problem.empty()) j["id"] = std::to_string(seq);
  send_json(c, 200, j);
  record(c);
}

}  // namespace

void install_support_route(httplib::Server& server, Portal& p) {
  // The pattern is a regular expression, hence the escaped dot. The handler keeps p by reference,
  // so the portal must outlive the server.
  server.Post("/rest/support\\.php",
              [&p](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                support_upload(p, req, res, reader);
              });
}

}  // namespace portal
