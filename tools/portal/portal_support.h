// What the support service's stub received: one record per log upload,
// kept in memory for the tests (/_emu/support), files stored as blobs.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace portal {

struct SupportFile {
  std::string field, filename, type, md5;
  uint64_t size = 0;
};

struct SupportUpload {
  uint64_t seq = 0;
  uint64_t time_ms = 0;
  std::string target;                                       // path and query as received
  std::vector<std::pair<std::string, std::string>> query;   // in order
  std::vector<std::pair<std::string, std::string>> fields;  // plain fields, in order
  std::vector<SupportFile> files;
  std::string reply;  // the status word answered
};

class SupportLog {
 public:
  static constexpr size_t kMax = 1000;  // the oldest go first
  uint64_t add(SupportUpload u);        // gives the record its number
  nlohmann::ordered_json to_json();
  // The blob of a record's file field ("" when there is none).
  std::string file_md5(uint64_t seq, const std::string& field);
  void clear();

 private:
  std::mutex mu_;
  uint64_t seq_ = 0;
  std::deque<SupportUpload> list_;
};

}  // namespace portal
