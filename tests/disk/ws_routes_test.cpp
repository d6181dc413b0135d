// The database pages and the preview route over a real server: every text
// from the database comes back escaped, links carry encoded paths, the
// filtered list leaves synchronised records out, and a picture comes back
// as a 128-pixel PNG.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "config.h"
#include "encoding.h"
#include "sdb.h"
#include "support/pictures.h"
#include "support/web_client.h"

namespace {

using zvtest::contains;
using zvtest::HttpReply;
using zvtest::Part;

// The slash inside the closing tag is also a path separator, so the encoded link keeps it, while
// <, >, ( and ) become %3C, %3E, %28 and %29.
const std::string kScript = "/Docs/<script>alert(1)</script>.txt";
// Holds the three characters the script path lacks: an apostrophe, a double quote and an
// ampersand, expected as &#39;, &quot; and &amp;.
const std::string kQuotes = "/Docs/it's \"q\" & co.txt";
// Non-ASCII text stays as it is on the page; in the link its UTF-8 bytes are percent-encoded, so О
// becomes %D0%9E.
const std::string kCyrillic = "/Отчёт/файл.txt";

// Fills the database with records in different states before the server starts, so the page tests
// read the same data. In put() the first Part is the server side and the second the local one: the
// record page shows version 6000 under "server" and 5000 under "local".
struct WebPages : zvtest::WebServerTest {
  void SetUp() override {
    WebServerTest::SetUp();
    const Part synced = Part().with_perms("W").with_id("id-synced").with_version(7000);
    put_synced("/Docs", Part().as_dir().with_id("id-docs").with_perms("W"));
    // The markup sits in the id as well as in the path, so both columns need escaping. Version
    // 6000 against 5000 makes this the record to be downloaded.
    put(kScript, Part().with_id("<img src=x onerror=alert(2)>").with_version(6000), Part().with_version(5000));
    put(kQuotes, Part().with_id("id\"quote").with_perms("R"), Part().with_perms("W"));
    // The versions stay equal and the local time alone differs, which leads to an upload.
    put(kCyrillic, Part().with_id("id-ru"), Part().with_ots(9000));
    put_synced("/synced.txt", synced);
    // No local side at all: this is the record the list must mark INCOMPLETE and the filter must
    // keep.
    put("/half.txt", Part().with_id("id-half"), std::nullopt);
    // The rename target carries markup of its own, since the list prints it as a second link
    // beside the path.
    put("/moved.txt", Part().with_id("id-moved").as_renamed("/new <b>name</b>.txt"), Part());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that did not start.
    ASSERT_TRUE(start());
  }
  // A request path as a browser sends it.
  static std::string encoded(const std::string& path) { return url_encode_path(path); }
  // Shared by the tests that fetch HTML pages. The policy line is a second barrier behind the
  // escaping: with default-src 'none' the browser loads nothing that no other directive allows. It
  // is matched as a part, so further directives may be added.
  void expect_page_headers(const HttpReply& r) {
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_TRUE(contains(r.header("content-security-policy"), "default-src 'none'")) << r.header("content-security-policy");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
};

// The absent raw tags alone would also hold for an empty page, so the escaped forms are then
// expected to be present, in link text, link target and table cell.
TEST_F(WebPages, EveryRecordIsListedWithItsTextsEscaped) {
  const HttpReply r = get("/zvd6/db/");
  expect_page_headers(r);
  const std::string& b = r.body;
  EXPECT_FALSE(contains(b, "<script>")) << b;
  EXPECT_FALSE(contains(b, "<img")) << b;
  // The tag is checked together with its text, so bold markup of the page's own would not trip it.
  EXPECT_FALSE(contains(b, "<b>name")) << b;
  EXPECT_FALSE(contains(b, "<h1>")) << "no top table for the root";
  // Link text escaped, link target percent-encoded.
  EXPECT_TRUE(contains(b, "<a href=\"/zvd6/db/Docs/%3Cscript%3Ealert%281%29%3C/script%3E.txt\">"
                          "/Docs/&lt;script&gt;alert(1)&lt;/script&gt;.txt</a>"))
      << b;
  EXPECT_TRUE(contains(b, ">/Docs/it&#39;s &quot;q&quot; &amp; co.txt</a>")) << b;
  EXPECT_TRUE(contains(b, "<a href=\"/zvd6/db/%D0%9E%D1%82%D1%87%D1%91%D1%82/%D1%84%D0%B0%D0%B9%D0%BB.txt\">"
                          "/Отчёт/файл.txt</a>"))
      << b;
  EXPECT_TRUE(contains(b, "<td>&lt;img src=x onerror=alert(2)&gt;</td>")) << b;
  EXPECT_TRUE(contains(b, "<td>id&quot;quote</td>")) << b;
  EXPECT_TRUE(contains(b, "&#8618; <a href=\"/zvd6/db/new%20%3Cb%3Ename%3C/b%3E.txt\">/new &lt;b&gt;name&lt;/b&gt;.txt</a>"))
      << b;
  // The folder in bold, the rules' arrows, the record with one side missing.
  EXPECT_TRUE(contains(b, "<strong><a href=\"/zvd6/db/Docs\">/Docs</a></strong>")) << b;
  // Comes from the script record, the one whose server version is ahead of the local one.
  EXPECT_TRUE(contains(b, "&dArr; D")) << "the newer remote version is to come down";
  EXPECT_TRUE(contains(b, "<td>s<a href=\"/zvd6/db/half.txt\">/half.txt</a></td>")) << b;
  EXPECT_TRUE(contains(b, "<font color=\"red\"> INCOMPLETE</font>")) << b;
  EXPECT_TRUE(contains(b, "<font color='red'>NCP</font>")) << "an id without command parameters";
  // The > before and the </a> after make the path match as a whole link text, not as part of an
  // href or of a longer path.
  for (const char* p : {"/Docs", "/half.txt", "/moved.txt", "/synced.txt"})
    EXPECT_TRUE(contains(b, std::string(">") + p + "</a>")) << p;
}

// Uses the same records as the full list: the two stored with put_synced must be gone, while the
// renamed one and the one-sided one stay.
TEST_F(WebPages, FilteredListLeavesSynchronisedRecordsOut) {
  const HttpReply r = get("/zvd6/dbns/");
  expect_page_headers(r);
  EXPECT_FALSE(contains(r.body, ">/synced.txt</a>")) << r.body;
  EXPECT_FALSE(contains(r.body, ">/Docs</a>")) << r.body;
  EXPECT_TRUE(contains(r.body, ">/moved.txt</a>")) << r.body;
  EXPECT_TRUE(contains(r.body, ">/half.txt</a>")) << "a record with one side is never taken for synchronised";
  // Below a path: only what begins with it.
  const HttpReply docs = get("/zvd6/dbns/Docs/");
  // What follows the prefix becomes the filter, and it is also the heading. /moved.txt was in the
  // unfiltered-by-path list above, so its absence here is due to the path.
  EXPECT_TRUE(contains(docs.body, "<h1>/Docs/ (filtered)</h1>")) << docs.body;
  EXPECT_FALSE(contains(docs.body, ">/moved.txt</a>")) << docs.body;
}

TEST_F(WebPages, OneRecordShowsBothSidesAndTheDecision) {
  // The path brings its own leading slash, so the prefix is written without a trailing one.
  const HttpReply r = get("/zvd6/db" + encoded(kScript));
  expect_page_headers(r);
  const std::string& b = r.body;
  EXPECT_FALSE(contains(b, "<script>")) << b;
  EXPECT_TRUE(contains(b, "<h1>/Docs/&lt;script&gt;alert(1)&lt;/script&gt;.txt</h1><table><tr>\n")) << b;
  EXPECT_TRUE(contains(b, "<td><strong>server</strong><table>")) << b;
  EXPECT_TRUE(contains(b, "<td><strong>local</strong><table>")) << b;
  EXPECT_TRUE(contains(b, "<tr><td>version: 6000</td></tr>\n")) << b;
  EXPECT_TRUE(contains(b, "<tr><td>version: 5000</td></tr>\n")) << b;
  EXPECT_TRUE(contains(b, "<tr><td>vi</td><td>u16:504</td></tr>\n")) << b;
  // The error text repeats the path and must escape it too. On Linux err=2 is ENOENT.
  EXPECT_TRUE(contains(b, "no xattr data for /Docs/&lt;script&gt;alert(1)&lt;/script&gt;.txt (err=2)")) << b;
  // Both sides keep the same time here, so the versions decide: the server is ahead, and neither
  // an upload nor a deletion is due.
  EXPECT_TRUE(contains(b, "<tr><td>tdiff</td><td>0</td></tr>\n")) << b;
  EXPECT_TRUE(contains(b, "<tr><td>upload required</td><td>0</td>\n")) << b;
  EXPECT_TRUE(contains(b, "<tr><td>delete required</td><td>0</td></tr>\n")) << b;

  // A newer local time on an unchanged version: the rules ask for an upload.
  const HttpReply ru = get("/zvd6/db" + encoded(kCyrillic));
  // A later local time gives a positive difference. Together with equal versions it turns the
  // upload flag from 0 to 1.
  EXPECT_TRUE(contains(ru.body, "<tr><td>tdiff</td><td>5000</td></tr>\n")) << ru.body;
  EXPECT_TRUE(contains(ru.body, "<tr><td>upload required</td><td>1</td>\n")) << ru.body;
  EXPECT_TRUE(contains(ru.body, "&uArr; U")) << ru.body;

  // A folder ends its top table with a rule; an unknown path says so.
  EXPECT_TRUE(contains(get("/zvd6/db/Docs").body, "</tr></table>\n<hr/>\n"));
  EXPECT_TRUE(contains(get("/zvd6/db/nothing").body, "<font color=\"red\">Not found</font>"));
}

// The top table answers for the path in the request, and the id table follows even when that path
// has no record.
TEST_F(WebPages, IdPageListsTheIdTableEscaped) {
  const HttpReply r = get("/zvd6/dbid/x");
  expect_page_headers(r);
  EXPECT_TRUE(contains(r.body, "<h1>/x</h1><table><tr>\n<td><font color=\"red\">Not found</font></td></tr></table>\n"))
      << r.body;
  EXPECT_TRUE(contains(r.body, "<td class=\"id\">&lt;img src=x onerror=alert(2)&gt;</td><td class=\"name\">"
                               "/Docs/&lt;script&gt;alert(1)&lt;/script&gt;.txt</td>"))
      << r.body;
  EXPECT_TRUE(contains(r.body, "<td class=\"id\">id-ru</td><td class=\"name\">/Отчёт/файл.txt</td>")) << r.body;
  EXPECT_FALSE(contains(r.body, "<img")) << r.body;
}

// The larger side is brought to 128 and the other follows in proportion: 400 by 300 gives 300 *
// 128 / 400 = 96 for the height, and the portrait picture gives the reverse.
TEST_F(WebPages, PreviewRouteGivesAPngOrThePath) {
  ASSERT_TRUE(zvtest::write_picture(folder + "/pics/a.jpg", 400, 300, "jpeg"));
  ASSERT_TRUE(zvtest::write_picture(folder + "/pics/b.jfif", 300, 400, "jpeg"));
  ASSERT_TRUE(zvtest::write_file(folder + "/pics/fake.png", "no picture"));
  // The third target puts what local() returns for a.jpg after the prefix and must give the same
  // 128 by 96 result as the first.
  const struct {
    std::string target;
    int w, h;
  } pictures[] = {{"/zvd6/preview/pics/a.jpg", 128, 96}, {"/zvd6/preview/pics/b.jfif", 96, 128},
                  {"/zvd6/preview" + local("/pics/a.jpg"), 128, 96}};
  for (const auto& c : pictures) {
    SCOPED_TRACE(c.target);
    const HttpReply r = get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "image/png; charset=utf-8");
    // A PNG holds zero bytes near its start, so a length measured as for a C string would fail
    // here.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    const zvtest::PictureSize s = zvtest::picture_size(r.body);
    EXPECT_EQ(s.format, "png");
    EXPECT_EQ(s.w, c.w);
    EXPECT_EQ(s.h, c.h);
  }
  // Not a picture, missing, or outside the folder: the path as text.
  ASSERT_TRUE(zvtest::write_picture(home.path("elsewhere.png"), 10, 10, "png"));
  // elsewhere.png is a real picture, so its text reply comes from where it lies, not from a failed
  // decoding as with fake.png.
  for (const std::string& path : {std::string("/pics/fake.png"), std::string("/pics/none.png"),
                                  home.path("elsewhere.png")}) {
    SCOPED_TRACE(path);
    const HttpReply r = get("/zvd6/preview" + path);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, path);
  }
}

// A files database that cannot be opened: the page and the log name
// SQLite's own error.
struct WebPagesNoDb : zvtest::WebServerTest {
  void SetUp() override {
    WebServerTest::SetUp();
    // The database is closed before the rename, because an open handle would go on working on the
    // moved file.
    db_env_close();
    const std::string file = account_path(account->server, account->login, "/files.mdb.db3");
    ASSERT_EQ(std::rename(file.c_str(), (file + ".away").c_str()), 0);
    // Renaming alone is not enough, as SQLite can create a missing file. It cannot open a
    // directory as a database, which gives error 14, SQLITE_CANTOPEN.
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);  // a folder where the file should be
  }
};

TEST_F(WebPagesNoDb, TheRealErrorIsShown) {
  // The capture spans the start and the request, so what the server logs while answering is in the
  // text checked below.
  std::string out = zvtest::captured_stdout([&] {
    ASSERT_TRUE(start());
    const HttpReply r = get("/zvd6/db/");
    EXPECT_TRUE(contains(r.body, "Can't open DB, err=14, unable to open database file")) << r.body;
  });
  EXPECT_TRUE(contains(out, "ERROR [ws_routes.cpp")) << out;
  EXPECT_TRUE(contains(out, "Can't open DB, err=14, unable to open database file")) << out;
}

}  // namespace
