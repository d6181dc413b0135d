// Chunked uploads in progress (the Upload action).
//
// The first part of a file opens an upload; every accepted part is
// answered with a new token, which the next part carries, and the last
// one's token is what the commit (Update) names. A part must start where
// the upload ends; the token a part carried stays good for sending that
// same part again (its reply may have been lost): the copy replaces the
// first one. A complete upload is consumed by the commit that takes it.
//
// Bounds: at most kMaxOpen uploads (each holds an open temporary file);
// the one unused the longest goes first, and one unused for kIdleMs goes
// at the next part of any upload.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "portal_store.h"

namespace portal {

struct Upload {
  int64_t uid = 0;
  uint64_t total = 0;  // size of the whole file, known from the first part
  std::unique_ptr<Store::BlobWriter> blob;
  std::string token;       // the one the next part or the commit carries
  std::string prev_token;  // the one the last accepted part carried
  uint64_t last_start = 0;
  bool busy = false;  // a request works on it
  uint64_t used_ms = 0;

  bool complete() const { return blob && blob->size() == total; }
};

// Where a part says it lies: Content-Range "bytes a-b/total", or the whole
// file when the header is missing.
struct PartRange {
  bool given = false;
  uint64_t first = 0;
  int64_t last = -1;  // first - 1 for the empty part after the last byte
  uint64_t total = 0;
};
// False for a header that is no "bytes a-b/total" with a <= total.
bool parse_content_range(const std::string& header, PartRange& out);

class Uploads {
 public:
  static constexpr size_t kMaxOpen = 200;
  static constexpr uint64_t kIdleMs = 3600 * 1000;

  // Starts a part of user uid carrying token ("" for a first part):
  // the upload to write into (marked busy), or null with the reply message.
  std::shared_ptr<Upload> begin_part(Store& store, int64_t uid, const std::string& token, const PartRange& range,
                                     std::string& err);
  // Ends a part of len bytes: true with the upload's new token, or false
  // with the reply message (the part is then undone).
  bool end_part(const std::shared_ptr<Upload>& up, const std::string& carried, const PartRange& range, uint64_t len,
                bool stored, std::string& token, std::string& err);
  // Takes the complete upload whose current token is given, for a commit:
  // null with the reply message when there is none.
  std::shared_ptr<Upload> claim(int64_t uid, const std::string& token, std::string& err);
  // Ends a claim: consumed forgets the upload, else it waits for another commit.
  void release(const std::shared_ptr<Upload>& up, bool consumed);
  size_t open_count();

 private:
  // The upload of a token that no request works on (current: the token
  // must be its latest), or null with the reply message. Under mu_.
  std::shared_ptr<Upload> find_idle(int64_t uid, const std::string& token, bool current, std::string& err);
  void forget(const std::shared_ptr<Upload>& up);  // under mu_
  void evict(uint64_t now);                        // under mu_

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Upload>> by_token_;  // current and previous tokens
};

}  // namespace portal
