// A recording HTTP server on 127.0.0.1 (any free port) for tests of the
// client's transports: every request is kept with its headers and, for a
// multipart form, its fields in the order they came; the test decides each
// reply. Plain HTTP only. Close the client's connections (for the
// program's handles: curl_cached_cleanup_all) before the recorder goes, or
// its end waits for them to idle out.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvtest {

struct RecordedField {
  std::string name, filename, content_type, data;
};

struct RecordedRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<RecordedField> fields;           // multipart forms only
  std::string header(const std::string& lower_name) const;
  // The value of the first field of that name ("" when none).
  std::string field(const std::string& name) const;
  std::vector<std::string> field_names() const;
};

struct RecorderReply {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

class HttpRecorder {
 public:
  // index: 0 for the first request.
  using Responder = std::function<RecorderReply(const RecordedRequest& request, size_t index)>;
  explicit HttpRecorder(Responder responder);
  ~HttpRecorder();
  HttpRecorder(const HttpRecorder&) = delete;
  HttpRecorder& operator=(const HttpRecorder&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string server() const;    // 127.0.0.1:PORT
  std::string base_url() const;  // http://127.0.0.1:PORT
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace zvtest
