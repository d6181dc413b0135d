#include "encoding.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"abc", "YWJj"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
    auto back = base64_decode(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(*back, c.in);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, RejectsMalformedText) {
  const char* bad[] = {
      "Zg=",     // length not a multiple of 4
      "YWJjZ",   // same
      "YW J",    // blank
      "YWJ!",    // outside the alphabet (used to decode as zero bits)
      "YW\nj",   // line break
      "YW=j",    // padding in the middle
      "=WJj",
      "Zg=a",    // "=" followed by data
      "====",
      "Zg==Zg==",  // padding before the last group
      "YW-_",    // URL alphabet is not this alphabet
  };
  for (const char* b : bad) EXPECT_FALSE(base64_decode(b).has_value()) << b;
  EXPECT_EQ(base64_decode(std::string("YQ\0=", 4)), std::nullopt);
  EXPECT_EQ(base64_decode(""), std::string());
}

TEST(PercentDecode, KeepsAnUnfinishedEscape) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%41%62", "Ab"}, {"%2f%2F", "//"}, {"a+b", "a+b"}, {"%", "%"},     {"a%", "a%"},
      {"%4", "%4"},     {"%4g", "%4g"},   {"%zz1", "%zz1"}, {"%%41", "%A"}, {"100%", "100%"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(UrlEncode, ReservedAndNonAsciiBytes) {
  EXPECT_EQ(url_encode("a b/\xC3\xBC-._~Z9"), "a%20b%2F%C3%BC-._~Z9");
  EXPECT_EQ(url_encode("&=?+%#\"'"), "%26%3D%3F%2B%25%23%22%27");
  EXPECT_EQ(url_encode(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
  EXPECT_EQ(url_encode(""), "");
  // A path keeps its separators; a backslash is a name byte.
  EXPECT_EQ(url_encode_path("/a b/c?d#e\\f.txt"), "/a%20b/c%3Fd%23e%5Cf.txt");
}

TEST(SkipBom, OnlyAFullMarkIsSkipped) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(skip_bom("\xEF\xBB\xBF{\"a\":1}"), "{\"a\":1}");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Skip BOM\n");

  testing::internal::CaptureStdout();
  EXPECT_EQ(skip_bom("\xEF\xBB"), "\xEF\xBB");
  EXPECT_EQ(skip_bom("abc"), "abc");
  EXPECT_EQ(skip_bom(""), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace

// A JSON text with pieces that are no UTF-8 is mended piece by piece; a
// readable text, escaped pairs and escaped backslashes are left alone.
TEST(MendJson, ReplacesOnlyWhatIsNoUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a":"caf\u00e9 ok"})", std::nullopt},
      {"{\"a\":\"caf\xc3\xa9\"}", std::nullopt},
      {R"({"a":"\ud83d\ude00"})", std::nullopt},   // a pair
      {R"({"a":"\\ud800"})", std::nullopt},        // an escaped backslash, then text
      {"{\"a\":\"x\xffy\"}", "{\"a\":\"x" + fffd + "y\"}"},
      {"{\"a\":\"\xc0\xaf\"}", "{\"a\":\"" + fffd + fffd + "\"}"},  // overlong form
      {"{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"" + fffd + fffd + fffd + "\"}"},  // encoded surrogate
      {R"({"a":"x\ud800y"})", "{\"a\":\"x" + fffd + "y\"}"},
      {R"({"a":"\udc00\ud800"})", "{\"a\":\"" + fffd + fffd + "\"}"},
      {"{\"a\":\"\xe2\x82\"}", "{\"a\":\"" + fffd + fffd + "\"}"},  // cut sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mend_json_utf8(c.text), c.want);
  }
}
