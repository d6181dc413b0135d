// The HTTP client against the portal emulator: the retry table, reply
// copies, headers, pause and shutdown, progress, TLS with a test CA and the
// masked verbose trace.
#include "http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "auth.h"
#include "config.h"
#include "credentials.h"
#include "support/client_account.h"
#include "support/ports.h"

namespace zvtest {
namespace {

using Calls = std::vector<std::string>;

struct HttpE2E : ClientE2E {
  // A plain request with the default error handler counted.
  struct Outcome {
    int result = -2;
    int error_calls = 0;
    int reply_calls = 0;
    int last_status = 0;
  };
  Outcome send(const std::string& url, const std::string& body = "version=0", FILE* file = nullptr,
               const char* progress = nullptr, Account* account = nullptr) {
    Outcome o;
    http_reply_handler reply = [&o](http_request* r, std::string*, size_t, void*) {
      ++o.reply_calls;
      o.last_status = r->http_status;
      return 0;
    };
    http_error_handler error = [&o](http_request* r, std::string* b, size_t s, void* u) {
      ++o.error_calls;
      o.last_status = r->http_status;
      return http_default_error_handler(r, b, s, u);
    };
    std::string buf;
    o.result = http_get(0, url.c_str(), account ? account : ann.get(), body.empty() ? nullptr : body.c_str(),
                        body.size(), nullptr, reply, error, progress, file, 0, 0, &buf, 1000, nullptr);
    return o;
  }
};

TEST_F(HttpE2E, RetryTable) {
  std::string url = storage_url(emu, "Snapshot", open_session(*ann));
  struct Case {
    const char* fault;
    int result;
    int errors;       // calls of the error handler
    size_t requests;  // reaching the portal, as its journal counts them
  } cases[] = {
      {"status=503&count=2", 0, 2, 3},
      {"status=502&count=1", 0, 1, 2},
      {"status=504&count=1", 0, 1, 2},
      {"status=500&count=1", 500, 1, 1},  // waits, then not retried
      {"status=404&count=1", 404, 1, 1},
      {"status=401&count=1", 401, 1, 1},
      // empty reply (52): retried. The first drop comes on the kept-alive
      // connection, which libcurl itself tries once more on a new one.
      {"drop=1&count=2", 0, 2, 4},
      {"cut=10&count=1", CURLE_PARTIAL_FILE, 1, 1},  // partial reply (18): reported
      {"status=503&count=-1", 503, HTTP_RETRY_LIMIT + 1, HTTP_RETRY_LIMIT + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    emu.clear_faults();
    emu.clear_journal();
    emu.fail(std::string("action=Snapshot&") + c.fault);
    Outcome o = send(url);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.error_calls, c.errors);
    EXPECT_EQ(journal_count(emu, "Snapshot"), c.requests);
    EXPECT_EQ(o.reply_calls, c.result == 0 ? 1 : 0);
  }
}

TEST_F(HttpE2E, TransportErrorsAreRetriedNineteenTimesThenReported) {
  Outcome o = send("http://127.0.0.1:" + std::to_string(unused_port()) + "/desktop_app/storage.php?action=Snapshot");
  EXPECT_EQ(o.result, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(o.error_calls, HTTP_RETRY_LIMIT + 1);
}

TEST_F(HttpE2E, ShutdownEndsResendsAndTransfers) {
  std::string token = open_session(*ann);
  emu.put("/big.bin", std::string(1 << 20, 'b'));
  std::string params = PortalClient::cmd_params(emu.item("/big.bin"));
  emu.fail("action=GetPublicLink&status=503&count=-1");
  set_shutting_down(1);
  emu.clear_journal();
  Outcome o = send(storage_url(emu, "GetPublicLink", token), params);
  EXPECT_EQ(o.result, 503);
  EXPECT_EQ(journal_count(emu, "GetPublicLink"), 1u);
  // Snapshot pages stop at once.
  EXPECT_EQ(send(storage_url(emu, "Snapshot", token)).result, CURLE_ABORTED_BY_CALLBACK);

  FILE* f = tmpfile();
  o = send(storage_url(emu, "Download", token), params, f, "/big.bin");
  fclose(f);
  EXPECT_EQ(o.result, CURLE_ABORTED_BY_CALLBACK);
}

TEST_F(HttpE2E, ReplyCopyHandlersAndHeaders) {
  ASSERT_EQ(emu.post("/_emu/config?api_level=750").status, 200);
  std::string token = open_session(*ann);
  EXPECT_EQ(ann->api_level.load(), 750);
  EXPECT_EQ(get_account_setting(ann->server, ann->login, "API"), "750");

  std::string content(5000, 'x');
  content[0] = 'A';
  emu.put("/five.txt", content);
  std::string params = PortalClient::cmd_params(emu.item("/five.txt"));
  std::string url = storage_url(emu, "Download", token);

  // A reply larger than the buffer: its first size - 1 bytes; the whole
  // reply is the handler's; Content-Disposition is noticed.
  std::string buf;
  size_t copied = 0;
  size_t seen = 0;
  int disposition = -1;
  http_reply_handler keep = [&](http_request* r, std::string*, size_t, void*) {
    seen = r->reply.size();
    disposition = r->content_disposition;
    return 0;
  };
  EXPECT_EQ(http_get_ex(1, url.c_str(), ann.get(), params.c_str(), params.size(), nullptr, keep, nullptr, nullptr,
                        nullptr, 0, 0, &buf, 100, &copied, nullptr),
            0);
  EXPECT_EQ(buf, content.substr(0, 99));
  EXPECT_EQ(copied, 99u);
  EXPECT_EQ(seen, 5000u);
  EXPECT_EQ(disposition, 1);

  // 206 is handled like 200; 304 ends without the handler.
  int status = 0;
  http_reply_handler note = [&](http_request* r, std::string*, size_t, void*) {
    status = r->http_status;
    return 0;
  };
  EXPECT_EQ(http_get(1, url.c_str(), ann.get(), params.c_str(), params.size(), "Range: bytes=4990-", note, nullptr,
                     nullptr, nullptr, 0, 0, &buf, 100, nullptr),
            0);
  EXPECT_EQ(status, 206);
  EXPECT_EQ(buf, content.substr(4990));
  status = 0;
  emu.fail("action=Download&status=304&count=1");
  EXPECT_EQ(http_get(1, url.c_str(), ann.get(), params.c_str(), params.size(), nullptr, note, nullptr, nullptr,
                     nullptr, 0, 0, &buf, 100, nullptr),
            304);
  EXPECT_EQ(status, 0);
}

TEST_F(HttpE2E, DriveModeMarksItsRequests) {
  ann->mode = 1;
  std::string token = open_session(*ann);  // the login URL ends with "/": "?disk_mode=elastic"
  EXPECT_EQ(send(storage_url(emu, "Snapshot", token)).result, 0);
  EXPECT_EQ(journal_calls(emu), (Calls{"login 200", "Initialize 200", "Snapshot 200"}));
  for (const auto& e : emu.journal()) EXPECT_TRUE(e.value("elastic", false)) << e.dump();
}

TEST_F(HttpE2E, PauseStopsStorageTransfersOnly) {
  std::string token = open_session(*ann);
  emu.put("/p.bin", std::string(200000, 'p'));
  std::string params = PortalClient::cmd_params(emu.item("/p.bin"));
  ASSERT_EQ(RG_Set("sync_pause", "\"true\""), 0);
  read_sync_pause();

  FILE* f = tmpfile();
  EXPECT_EQ(send(storage_url(emu, "Download", token), params, f, "/p.bin").result, CURLE_ABORTED_BY_CALLBACK);
  // GetPublicLink goes on, and so do requests outside the storage API.
  EXPECT_EQ(send(storage_url(emu, "GetPublicLink", token), params, nullptr, "/p.bin").result, 0);
  EXPECT_EQ(send(emu.base_url() + "/_emu/tree", "", nullptr, "/tree").result, 0);

  // In drive mode the transfer waits for the pause to end.
  ann->mode = 1;
  std::thread resume([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RG_Set("sync_pause", "false");
  });
  rewind(f);
  EXPECT_EQ(send(storage_url(emu, "Download", token), params, f, "/p.bin").result, 0);
  resume.join();
  fclose(f);
}

TEST_F(HttpE2E, DownloadsSendProgressNotices) {
  std::string token = open_session(*ann);
  const size_t size = 8 << 20;
  emu.put("/docs/big.bin", std::string(size, 'z'));
  std::string params = PortalClient::cmd_params(emu.item("/docs/big.bin"));
  FILE* f = tmpfile();
  std::string buf;
  std::string url = storage_url(emu, "Download", token);
  EXPECT_EQ(http_get(1, url.c_str(), ann.get(), params.c_str(), params.size(), nullptr, nullptr, nullptr,
                     "/docs/big.bin", f, static_cast<double>(size), 0, &buf, 100, nullptr),
            0);
  EXPECT_EQ(ftell(f), static_cast<long>(size));
  fclose(f);
  EXPECT_TRUE(app.wait_for([&](const std::vector<Datagram>& got) {
    for (const Datagram& d : got) {
      Notice n = parse_notice(d.data);
      if (n.name != "disk_progress") continue;
      unsigned long long done = 0, speed = 0, total = 0, file_size = 0;
      char path[64] = {};
      // At most one notice per 500 ms: a fast transfer may send only its first.
      if (sscanf(n.payload.c_str(), "%llu %llu %llu %llu %63s", &done, &speed, &total, &file_size, path) == 5 &&
          done > 0 && done <= total && total <= size && file_size == size && std::string(path) == "/docs/big.bin")
        return true;
    }
    return false;
  }));
}

class TlsE2E : public ClientE2E {
 protected:
  TlsE2E() : ClientE2E(PortalOptions().with_users({"ann:pw"}).with_tls()) {}
};

TEST_F(TlsE2E, TestCaIsTrustedAndOtherRootsAreNot) {
  std::string session;
  // The system's roots do not know the test CA.
  EXPECT_EQ(login(0, *ann, session), 0);
  EXPECT_TRUE(emu.journal().empty());

  TestCerts wrong;
  ASSERT_EQ(make_test_certs(home.path(""), wrong), "");
  setenv("FENDO_CA_FILE", wrong.ca.c_str(), 1);
  int errors = 0, last_curl = 0;
  http_error_handler count = [&](http_request* r, std::string* b, size_t s, void* u) {
    ++errors;
    last_curl = r->curl_result;
    return http_default_error_handler(r, b, s, u);
  };
  std::string url = emu.base_url() + "/desktop_app/login/";
  EXPECT_EQ(http_get(0, url.c_str(), ann.get(), "action=login", 12, nullptr, nullptr, count, nullptr, nullptr, 0, 0,
                     &session, 100, nullptr),
            CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(errors, 1);  // not retried
  EXPECT_EQ(last_curl, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(emu.journal().empty());

  setenv("FENDO_CA_FILE", emu.ca_file().c_str(), 1);
  EXPECT_EQ(login(0, *ann, session), 32);
  std::string token;
  EXPECT_EQ(get_token_sid(0, *ann, session, token), 32);
}

TEST_F(HttpE2E, VerboseTraceKeepsSecretsOut) {
  setenv("FENDO_DEBUG", "1", 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string token = open_session(*ann);
  send(storage_url(emu, "Snapshot", token));
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  std::string sid = get_account_setting(ann->server, ann->login, "sid");
  ASSERT_EQ(sid.size(), 32u);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(out.find("> POST /desktop_app/login/"), std::string::npos);  // the trace is there
  EXPECT_NE(out.find("cookie ZVSESSID=\"***\""), std::string::npos);
  EXPECT_EQ(out.find(sid), std::string::npos);
  EXPECT_EQ(out.find(token), std::string::npos);
  EXPECT_EQ(out.find("password=pw"), std::string::npos);
}

}  // namespace
}  // namespace zvtest
