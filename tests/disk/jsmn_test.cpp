/*
 * Checks a tokenizer that turns JSON text into a flat array of tokens, each with a type, byte
 * offsets into the text and a child count. The parse helper runs a fresh parser over a string and
 * returns the result, the tokens and the stop position; text_of cuts a token's text back out of
 * the same string. Tests that resume a parser, only count, or pass a shortened length call
 * jsmn_parse directly.
 */
#include "jsmn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Parsed {
  int result;
  std::vector<jsmn_token> tokens;
  uint32_t pos;
};

Parsed parse(const std::string& text, unsigned int max_tokens = 64) {
  jsmn_parser p;
  jsmn_init(&p);
  std::vector<jsmn_token> toks(max_tokens);
  int r = jsmn_parse(&p, text.data(), text.size(), toks.data(), max_tokens);
  // A positive result is the number of tokens in use. On an error the list comes back empty, even
  // if some tokens had been filled.
  toks.resize(r > 0 ? static_cast<size_t>(r) : 0);
  return {r, toks, p.pos};
}

// end is one past the last character, and a string's quotes lie outside its range.
std::string text_of(const std::string& js, const jsmn_token& t) { return js.substr(t.start, t.end - t.start); }

TEST(Jsmn, SingleQuotedObject) {
  const std::string js = "{'a': 'b'}";
  Parsed r = parse(js);
  ASSERT_EQ(r.result, 3);
  EXPECT_EQ(r.tokens[0].type, JSMN_OBJECT);
  EXPECT_EQ(r.tokens[0].start, 0);
  EXPECT_EQ(r.tokens[0].end, 10);
  // An object's size counts its keys. A key has size 1 for its value, and a plain value has 0.
  EXPECT_EQ(r.tokens[0].size, 1);
  EXPECT_EQ(r.tokens[1].type, JSMN_STRING);
  EXPECT_EQ(text_of(js, r.tokens[1]), "a");
  EXPECT_EQ(r.tokens[1].size, 1);
  EXPECT_EQ(r.tokens[2].type, JSMN_STRING);
  EXPECT_EQ(text_of(js, r.tokens[2]), "b");
  EXPECT_EQ(r.tokens[2].size, 0);
}

TEST(Jsmn, TokenShapesOfAReply) {
  const std::string js = R"({"status":"success","data":{"id":12,"ok":true},"list":[1, "x", null], key: v})";
  Parsed r = parse(js);
  ASSERT_EQ(r.result, 16);
  struct Want { int type; const char* text; int size; };
  // Tokens come in text order, a container before its contents. The root's 4 counts status, data,
  // list and key, not the nested keys.
  const Want want[] = {
      {JSMN_OBJECT, nullptr, 4},   {JSMN_STRING, "status", 1}, {JSMN_STRING, "success", 0},
      {JSMN_STRING, "data", 1},    {JSMN_OBJECT, nullptr, 2},  {JSMN_STRING, "id", 1},
      {JSMN_PRIMITIVE, "12", 0},   {JSMN_STRING, "ok", 1},     {JSMN_PRIMITIVE, "true", 0},
      {JSMN_STRING, "list", 1},    {JSMN_ARRAY, nullptr, 3},   {JSMN_PRIMITIVE, "1", 0},
      {JSMN_STRING, "x", 0},       {JSMN_PRIMITIVE, "null", 0}, {JSMN_PRIMITIVE, "key", 1}, {JSMN_PRIMITIVE, "v", 0},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r.tokens[i].type, want[i].type) << i;
    EXPECT_EQ(r.tokens[i].size, want[i].size) << i;
    if (want[i].text) {
      EXPECT_EQ(text_of(js, r.tokens[i]), want[i].text) << i;
    }
  }
  EXPECT_EQ(r.tokens[0].end, static_cast<int>(js.size()));
}

TEST(Jsmn, ResultCodes) {
  struct Case { std::string js; int result; };
  const Case cases[] = {
      {"\"abc'", JSMN_ERROR_PART},      // opened with " and closed with '
      {"'abc", JSMN_ERROR_PART},
      {"[1, 2", JSMN_ERROR_PART},
      {"{\"a\": {\"b\": 1}", JSMN_ERROR_PART},
      {"{\"a\": 1]", JSMN_ERROR_INVAL},
      {"[1}", JSMN_ERROR_INVAL},
      {"}", JSMN_ERROR_INVAL},
      {"[1] ]", JSMN_ERROR_INVAL},
      {"[\"a\\qb\"]", JSMN_ERROR_INVAL},   // unknown escape
      {"[\"\\u12G4\"]", JSMN_ERROR_INVAL},  // bad hex digit
      {"[1\x01]", JSMN_ERROR_INVAL},        // control character in a primitive
      {"[\xC3\xA9]", JSMN_ERROR_INVAL},     // non-ASCII primitive
      {"[\"\\u00e9\\n\\'\\\"\\/\"]", 2},    // every allowed escape
      {"{a:1}", 3},                       // non-strict primitive key
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.js).result, c.result) << c.js;
}

TEST(Jsmn, ErrorPositionPointsAtTheCulprit) {
  EXPECT_EQ(parse("  \"abc").pos, 2u);        // cut string: its opening quote
  // x is at offset 7 and the bad byte at 8: the position is that of the byte, not of the
  // primitive's start.
  EXPECT_EQ(parse("[1, 2, x\x02]").pos, 8u);  // bad byte inside the primitive
  EXPECT_EQ(parse("{\"a\": 1]").pos, 7u);
}

TEST(Jsmn, TokenLimitAndCounting) {
  const std::string js = R"({"a":[1,2,{"b":null}],"c":"d"})";
  EXPECT_EQ(parse(js, 3).result, JSMN_ERROR_NOMEM);
  EXPECT_EQ(parse(js, 10).result, 10);

  jsmn_parser p;
  jsmn_init(&p);
  // Without a token array the parser only counts, so a caller can learn the size needed: 10 here.
  EXPECT_EQ(jsmn_parse(&p, js.data(), js.size(), nullptr, 0), 10);

  // Parsing resumes after the caller supplies more tokens.
  std::vector<jsmn_token> toks(10);
  jsmn_init(&p);
  EXPECT_EQ(jsmn_parse(&p, js.data(), js.size(), toks.data(), 4), JSMN_ERROR_NOMEM);
  // The parser is not initialised again and the first four tokens stay in place. The result is the
  // total of 10, not just the tokens added by this call.
  EXPECT_EQ(jsmn_parse(&p, js.data(), js.size(), toks.data(), 10), 10);
  EXPECT_EQ(toks[0].end, static_cast<int>(js.size()));
}

TEST(Jsmn, StopsAtLengthAndZeroByte) {
  // The explicit length 6 keeps the zero byte and "[2" in the string. Parsing ends at the zero
  // byte, so the unclosed second array causes no error.
  const std::string js("[1]\0[2", 6);
  EXPECT_EQ(parse(js).result, 2);
  EXPECT_EQ(parse("[1, 2]").result, 3);
  jsmn_parser p;
  jsmn_init(&p);
  jsmn_token t[4];
  EXPECT_EQ(jsmn_parse(&p, "[12345]", 4, t, 4), JSMN_ERROR_PART);  // only "[123" is the text
}

}  // namespace
