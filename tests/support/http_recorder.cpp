/*
 * Runs an httplib server on a thread of its own and records what reaches it. The constructor
 * registers the handlers, binds a port, starts the thread and waits for the loop to run; the
 * destructor stops the loop and joins the thread. Both handlers go through Impl::handle, which
 * copies the request, stores it under the mutex and then asks the responder for the reply. A test
 * can therefore call requests() from its own thread while the server is working.
 */
#include "support/http_recorder.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "support/temp_home.h"

namespace zvtest {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::string RecordedRequest::field(const std::string& name) const {
  for (const RecordedField& f : fields)
    if (f.name == name) return f.data;
  return std::string();
}

std::vector<std::string> RecordedRequest::field_names() const {
  std::vector<std::string> out;
  for (const RecordedField& f : fields) out.push_back(f.name);
  return out;
}

struct HttpRecorder::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> got;
  Responder responder;

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    // A header sent more than once keeps a single value, the one met last, since the map has one
    // entry for each lower-case name.
    for (const auto& [k, v] : req.headers) r.headers[lower(k)] = v;
    if (reader) {
      if (req.is_multipart_form_data()) {
        (*reader)(
            [&](const httplib::MultipartFormData& file) {
              // The reader announces each part here before it hands over the data, so the chunks
              // below belong to fields.back().
              r.fields.push_back({file.name, file.filename, file.content_type, ""});
              return true;
            },
            [&](const char* data, size_t len) {
              r.fields.back().data.append(data, len);
              return true;
            });
      } else {
        (*reader)([&](const char* data, size_t len) {
          r.body.append(data, len);
          return true;
        });
      }
    }
    size_t index;
    {
      // The index is taken under the same lock as the append, so two requests at once get
      // different numbers. The lock ends before the responder runs, which may therefore call
      // requests() without a deadlock.
      std::lock_guard<std::mutex> lk(mutex);
      index = got.size();
      got.push_back(r);
    }
    // An empty responder gives the default reply: status 200, no body, application/json.
    RecorderReply reply = responder ? responder(r, index) : RecorderReply{};
    res.status = reply.status;
    res.set_content(reply.body, reply.type.c_str());
  }
};

HttpRecorder::HttpRecorder(Responder responder) : impl_(std::make_unique<Impl>()) {
  impl_->responder = std::move(responder);
  Impl* impl = impl_.get();
  impl->server.Post(".*", [impl](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) { impl->handle(req, res, &reader); });
  impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res, nullptr);
  });
  // stop() waits for idle keep-alive connections: keep that wait short.
  impl->server.set_keep_alive_timeout(1);
  port_ = impl->server.bind_to_any_port("127.0.0.1");
  // No thread is started after a failed bind; the destructor allows for that with joinable().
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() is lost on a server whose loop has not started yet (the
  // connection waits in the backlog meanwhile): the destructor could then
  // wait for ever.
  zvtest::wait_until([impl] { return impl->server.is_running(); }, std::chrono::seconds(30));
}

HttpRecorder::~HttpRecorder() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpRecorder::server() const { return "127.0.0.1:" + std::to_string(port_); }
std::string HttpRecorder::base_url() const { return "http://" + server(); }

std::vector<RecordedRequest> HttpRecorder::requests() const {
  std::lock_guard<std::mutex> lk(impl_->mutex);
  return impl_->got;
}

}  // namespace zvtest
