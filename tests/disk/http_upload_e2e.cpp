// The upload transport against the portal emulator: files of every size go
// up in parts with the storage fields and tokens, and the last token commits
// exactly the file's bytes (no empty part after an exact multiple).
#include "http_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "auth.h"
#include "config.h"
#include "md5.h"
#include "support/client_account.h"

namespace {

using zvtest::ClientE2E;

// The storage upload's handler: the reply's token for the next part.
int32_t part_handler(http_request* r, std::string* buf, size_t size, void* user) {
  nlohmann::json obj;
  int32_t answer = xjson_obj(r, buf, size, user, obj);
  if (answer) return answer;
  buf->clear();
  if (obj.is_object() && obj.value("status", "") == "success" && obj.contains("token")) *buf = obj["token"];
  return 0;
}

TEST_F(ClientE2E, UploadPartsCommitTheWholeFile) {
  std::string token = open_session(*ann, HTTP_SLOT_SYNC);
  struct Case {
    size_t size;
    uint64_t part;
    size_t parts;
  } cases[] = {{0, 5, 1}, {3, 5, 1}, {10, 5, 2}, {12, 5, 3}, {12000000, 5242880, 3}, {2 * 5242880, 5242880, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    emu.clear_journal();
    std::string data(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 7 + i / 13);
    std::string name = "f" + std::to_string(c.size) + ".bin";
    std::string path = home.path(name);
    ASSERT_TRUE(zvtest::write_file(path, data));
    FILE* f = fopen(path.c_str(), "rb");
    std::string url = zvtest::storage_url(emu, "Upload", token), buf;
    int res = http_post_file(HTTP_SLOT_SYNC, url.c_str(), ann.get(), path.c_str(), f, c.size, c.part, nullptr,
                             add_storage_fields, part_handler, zv_protocol_error_handler, &buf, 100000, path.c_str(),
                             nullptr);
    fclose(f);
    ASSERT_EQ(res, 0);
    ASSERT_FALSE(buf.empty());
    EXPECT_EQ(zvtest::journal_calls(emu), std::vector<std::string>(c.parts, "Upload 200"));

    zvtest::PortalClient client(emu);
    ASSERT_TRUE(client.open("ann", "pw"));
    zvtest::HttpReply r = client.write("Update", client.new_item_body(name, 1700000000000, buf, nullptr));
    ASSERT_EQ(r.json().value("status", ""), "success") << r.body;
    EXPECT_EQ(r.json().value("etag", ""), md5_hex(data));
    EXPECT_EQ(r.json().value("size", ""), std::to_string(c.size));
  }
}

TEST_F(ClientE2E, UploadTokenRenewalAndExpiredSessionSendThePartAgain) {
  std::string token = open_session(*ann, HTTP_SLOT_SYNC);
  std::string data(3000, 'q');
  std::string path = home.path("r.bin");
  ASSERT_TRUE(zvtest::write_file(path, data));
  struct Case {
    const char* fault;
    const char* name;
  } cases[] = {{"action=Upload&rotate=1", "rotated.bin"}, {"action=Upload&expire=1", "expired.bin"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const char* fault = c.fault;
    emu.clear_journal();
    emu.fail(fault);
    FILE* f = fopen(path.c_str(), "rb");
    std::string url = zvtest::storage_url(emu, "Upload", token), buf;
    int res = http_post_file(HTTP_SLOT_SYNC, url.c_str(), ann.get(), path.c_str(), f, data.size(), 1000, nullptr,
                             add_storage_fields, part_handler, zv_protocol_error_handler, &buf, 100000, path.c_str(),
                             nullptr);
    fclose(f);
    EXPECT_EQ(res, 0);
    std::vector<std::string> calls;
    for (const std::string& call : zvtest::journal_calls(emu))
      if (call.rfind("Upload", 0) == 0) calls.push_back(call);
    ASSERT_EQ(calls.size(), 4u) << "one part sent twice";
    zvtest::PortalClient client(emu);
    ASSERT_TRUE(client.open("ann", "pw"));
    zvtest::HttpReply r = client.write("Update", client.new_item_body(c.name, 1700000000000, buf, nullptr));
    EXPECT_EQ(r.json().value("etag", ""), md5_hex(data)) << r.body;
    token = get_account_setting(ann->server, "ann", "ts");
  }
}

}  // namespace
