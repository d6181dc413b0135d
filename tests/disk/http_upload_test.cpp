// The chunked upload transport against a recording server: how a file is
// cut into parts, the token hand-over between parts, the watch on the file
// while it is read, the bound on resends, and the MIME table.
#include "http_upload.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "account.h"
#include "config.h"
#include "platform/clock.h"
#include "support/http_recorder.h"
#include "support/temp_home.h"

namespace {

using zvtest::HttpRecorder;
using zvtest::RecordedRequest;
using zvtest::RecorderReply;

constexpr uint64_t kPart = 5242880;

TEST(UploadMime, TableBySuffix) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"Book.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"scan.tiff", "image/tiff"},
      {"scan.TIF", "image/tiff"},
      {"old.xls", "application/vnd.ms-excel"},
      {"notes.log", "text/plain"},
      {"design.sketch", "application/sketch"},
      {"db.accdt", "application/msaccess"},
      {"archive.7z", "application/octet-stream"},
      {"xlsx", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_STREQ(get_mime_type(c.name), c.type) << c.name;
  EXPECT_STREQ(get_mime_type(nullptr), "application/octet-stream");
}

TEST(UploadParts, SplitTable) {
  struct Case {
    uint64_t size, part;
    std::vector<std::pair<uint64_t, uint64_t>> parts;  // offset, length
    std::vector<std::string> ranges;
  } cases[] = {
      {0, kPart, {{0, 0}}, {""}},
      {1000, kPart, {{0, 1000}}, {""}},
      {kPart - 1, kPart, {{0, kPart - 1}}, {""}},
      {kPart, kPart, {{0, kPart}}, {"Content-Range: bytes 0-5242879/5242880"}},
      {12000000,
       kPart,
       {{0, kPart}, {kPart, kPart}, {2 * kPart, 12000000 - 2 * kPart}},
       {"Content-Range: bytes 0-5242879/12000000", "Content-Range: bytes 5242880-10485759/12000000",
        "Content-Range: bytes 10485760-11999999/12000000"}},
      // an exact multiple ends with its last full part, no empty part follows
      {2 * kPart,
       kPart,
       {{0, kPart}, {kPart, kPart}},
       {"Content-Range: bytes 0-5242879/10485760", "Content-Range: bytes 5242880-10485759/10485760"}},
      // the edit upload: ten times the size, one part without a range
      {700, 7000, {{0, 700}}, {""}},
  };
  for (const Case& c : cases) {
    std::vector<upload_part> got = upload_parts(c.size, c.part);
    ASSERT_EQ(got.size(), c.parts.size()) << c.size;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, c.parts[i].first) << c.size << " part " << i;
      EXPECT_EQ(got[i].length, c.parts[i].second) << c.size << " part " << i;
      EXPECT_EQ(got[i].content_range, c.ranges[i]) << c.size << " part " << i;
    }
  }
  EXPECT_TRUE(upload_parts(100, 0).empty());
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The reply handler of a storage part: the reply's token, when there is one,
// becomes the next token; otherwise the reply stays in the buffer.
int32_t token_handler(http_request* r, std::string* buf, size_t, void*) {
  auto j = nlohmann::json::parse(r->reply, nullptr, false);
  if (j.is_object() && j.contains("token") && j["token"].is_string()) *buf = j["token"].get<std::string>();
  return 0;
}

class UploadTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    zv::set_wait_scale(0.001);
    zv::reset_stop_for_tests();
    set_shutting_down(0);
  }
  void TearDown() override {
    set_upload_read_hook(nullptr);
    curl_cached_cleanup_all();
    zv::set_wait_scale(1.0);
  }

  std::unique_ptr<Account> account_for(const HttpRecorder& rec) {
    auto a = account_new(rec.server(), "ann", "pw");
    a->cookie_file = home.path("cookies");
    set_account_setting(a->server, a->login, "st", "101");
    set_account_setting(a->server, a->login, "bi", "27");
    set_account_setting(a->server, a->login, "si", "501");
    return a;
  }

  std::string make_file(const std::string& name, const std::string& data) {
    std::string path = home.path(name);
    EXPECT_TRUE(zvtest::write_file(path, data));
    return path;
  }

  int upload(Account& a, const std::string& url, const std::string& path, uint64_t part,
             const http_reply_handler& handler, std::string* buf,
             const http_error_handler& error = http_default_error_handler) {
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    struct stat st {};
    stat(path.c_str(), &st);
    int res = http_post_file(HTTP_SLOT_SYNC, url.c_str(), &a, path.c_str(), f, static_cast<uint64_t>(st.st_size),
                             part, nullptr, add_storage_fields, handler, error, buf, 100000, path.c_str(), nullptr);
    fclose(f);
    return res;
  }

  zvtest::TempHome home;
};

TEST_F(UploadTransport, PartsCarryRangesFieldsAndTheTokenOfThePartBefore) {
  struct Case {
    size_t size;
    size_t requests;
  } cases[] = {{12000000, 3}, {2 * kPart, 2}, {0, 1}, {1000, 1}};
  for (const Case& c : cases) {
    // The second part's reply names no token: the next part keeps the first token.
    HttpRecorder rec([](const RecordedRequest&, size_t i) {
      if (i == 1) return RecorderReply{200, "{\"status\":\"success\"}"};
      return RecorderReply{200, "{\"status\":\"success\",\"token\":\"tok" + std::to_string(i) + "\"}"};
    });
    ASSERT_TRUE(rec.ok());
    auto a = account_for(rec);
    std::string data = pattern(c.size);
    std::string path = make_file("dir/big.bin", data);
    std::string buf;
    ASSERT_EQ(upload(*a, rec.base_url() + "/desktop_app/storage.php?action=Upload", path, kPart, token_handler, &buf),
              0)
        << c.size;
    std::vector<RecordedRequest> got = rec.requests();
    ASSERT_EQ(got.size(), c.requests) << c.size;
    std::vector<upload_part> plan = upload_parts(c.size, kPart);
    std::string sent;
    for (size_t i = 0; i < got.size(); ++i) {
      const RecordedRequest& r = got[i];
      std::string range = plan[i].content_range.empty() ? "" : plan[i].content_range.substr(15);
      EXPECT_EQ(r.header("content-range"), range) << c.size << " part " << i;
      EXPECT_EQ(r.header("expect"), "") << "no 100-continue";
      std::vector<std::string> first = {"name", "storageId", "storageExtra[iblockId]", "storageExtra[sectionId]",
                                        "file"};
      std::vector<std::string> later = {"token", "name", "storageId", "storageExtra[iblockId]",
                                        "storageExtra[sectionId]", "token", "file"};
      EXPECT_EQ(r.field_names(), i == 0 ? first : later) << c.size << " part " << i;
      if (i > 0) {
        EXPECT_EQ(r.field("token"), "tok0") << "part " << i << " carries the last token given";
      }
      EXPECT_EQ(r.field("name"), "big.bin");
      EXPECT_EQ(r.fields.back().filename, path);
      EXPECT_EQ(r.fields.back().content_type, "application/octet-stream");
      sent += r.fields.back().data;
    }
    EXPECT_TRUE(sent == data) << c.size;
    EXPECT_EQ(buf, c.requests == 3 ? "tok2" : "tok0") << c.size;
    curl_cached_cleanup_all();
  }
}

TEST_F(UploadTransport, FileChangedDuringAPartAbortsIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    int result;
  } cases[] = {
      {"modification time", [](const std::string& p) {
         utimbuf t{1000000000, 1000000000};
         utime(p.c_str(), &t);
       },
       CURLE_ABORTED_BY_CALLBACK},
      {"size", [](const std::string& p) {
         FILE* f = fopen(p.c_str(), "ab");
         fputc('x', f);
         fclose(f);
       },
       CURLE_ABORTED_BY_CALLBACK},
      // another file of the same size put in its place: the open file is unchanged
      {"replaced path", [](const std::string& p) {
         std::string other = p + ".other";
         zvtest::write_file(other, std::string(3000000, 'z'));
         utimbuf t{1000000000, 1000000000};
         utime(other.c_str(), &t);
         rename(other.c_str(), p.c_str());
       },
       0},
  };
  for (const Case& c : cases) {
    HttpRecorder rec([](const RecordedRequest&, size_t) { return RecorderReply{200, "{\"status\":\"success\"}"}; });
    ASSERT_TRUE(rec.ok());
    auto a = account_for(rec);
    std::string path = make_file("doc.bin", std::string(3000000, 'a'));
    bool changed = false;
    set_upload_read_hook([&](http_request*, uint64_t) {
      if (!changed) c.change(path);
      changed = true;
    });
    std::string buf;
    int res = upload(*a, rec.base_url() + "/desktop_app/storage.php?action=Upload", path, kPart, token_handler, &buf);
    set_upload_read_hook(nullptr);
    EXPECT_TRUE(changed) << c.what;
    EXPECT_EQ(res, c.result) << c.what;
    if (c.result) {
      EXPECT_LE(rec.requests().size(), 1u) << c.what << ": not sent again";
    }
    curl_cached_cleanup_all();
  }
}

TEST_F(UploadTransport, FileNotAsExpectedIsNotSent) {
  HttpRecorder rec([](const RecordedRequest&, size_t) { return RecorderReply{}; });
  auto a = account_for(rec);
  std::string path = make_file("doc.bin", "12345");
  FILE* f = fopen(path.c_str(), "rb");
  std::string buf;
  std::string url = rec.base_url() + "/desktop_app/storage.php?action=Upload";
  EXPECT_EQ(http_post_file(1, url.c_str(), a.get(), path.c_str(), f, 6, kPart, nullptr, nullptr, token_handler,
                           http_default_error_handler, &buf, 100, path.c_str(), nullptr),
            UPLOAD_RESULT_NOT_READY);
  EXPECT_EQ(http_post_file(1, url.c_str(), a.get(), path.c_str(), f, 5, 0, nullptr, nullptr, token_handler,
                           http_default_error_handler, &buf, 100, path.c_str(), nullptr),
            UPLOAD_RESULT_BAD_PART_SIZE);
  EXPECT_EQ(http_post_file(1, nullptr, a.get(), path.c_str(), f, 5, kPart, nullptr, nullptr, token_handler,
                           http_default_error_handler, &buf, 100, path.c_str(), nullptr),
            HTTP_RESULT_BAD_REQUEST);
  fclose(f);
  EXPECT_TRUE(rec.requests().empty());
  curl_cached_cleanup_all();
}

TEST_F(UploadTransport, ResendsAreBounded) {
  // A handler that never accepts the reply, and a server that keeps failing.
  HttpRecorder rec([](const RecordedRequest&, size_t) { return RecorderReply{200, "{\"status\":\"success\"}"}; });
  auto a = account_for(rec);
  std::string path = make_file("doc.bin", "hello");
  std::string buf;
  std::string url = rec.base_url() + "/desktop_app/storage.php?action=Upload";
  EXPECT_EQ(upload(*a, url, path, kPart, [](http_request*, std::string*, size_t, void*) { return 1; }, &buf),
            HTTP_RESULT_GAVE_UP);
  EXPECT_EQ(rec.requests().size(), static_cast<size_t>(HTTP_RETRY_LIMIT + 1));
  curl_cached_cleanup_all();

  HttpRecorder failing([](const RecordedRequest&, size_t) { return RecorderReply{503, "busy", "text/plain"}; });
  auto b = account_for(failing);
  url = failing.base_url() + "/desktop_app/storage.php?action=Upload";
  EXPECT_EQ(upload(*b, url, path, kPart, token_handler, &buf), 503);
  EXPECT_EQ(failing.requests().size(), static_cast<size_t>(HTTP_RETRY_LIMIT + 1));
  // Every resend carried the whole part again.
  for (const RecordedRequest& r : failing.requests()) EXPECT_EQ(r.fields.back().data, "hello");
  curl_cached_cleanup_all();
}

}  // namespace
