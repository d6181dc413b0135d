// Tolerant JSON tokenizer for the portal's small replies (login, storage
// actions). It does not build values: it marks where each object, array,
// string and primitive starts and ends, and counts children, so that the
// caller can pick fields before handing the text to the full JSON reader.
//
// Non-strict on purpose: strings may use single quotes, primitives are any
// run of printable characters, and keys need not be strings. It is still
// bounded: it never reads past `len` or a zero byte, and never writes past
// `num_tokens` tokens.
#pragma once
#include <cstddef>
#include <cstdint>

enum jsmn_type { JSMN_UNDEFINED = 0, JSMN_OBJECT = 1, JSMN_ARRAY = 2, JSMN_STRING = 3, JSMN_PRIMITIVE = 4 };

enum jsmn_err {
  JSMN_ERROR_NOMEM = -1,  // not enough tokens
  JSMN_ERROR_INVAL = -2,  // invalid character or escape
  JSMN_ERROR_PART = -3,   // the text ends inside an open string, object or array
};

struct jsmn_token {
  int32_t type;   // jsmn_type
  int32_t start;  // offset of the first character, -1 while unset
  int32_t end;    // offset after the last character, -1 while unset
  int32_t size;   // number of children
};

struct jsmn_parser {
  uint32_t pos;       // offset in the text
  uint32_t toknext;   // next token to hand out
  int32_t toksuper;   // enclosing token, -1 for none
};

void jsmn_init(jsmn_parser* parser);

// Returns the number of tokens, or a jsmn_err. With tokens == nullptr it only
// counts. On an error the position is left at the offending character (for a
// cut string, at its opening quote) so that the caller can show it.
int jsmn_parse(jsmn_parser* parser, const char* js, size_t len, jsmn_token* tokens, unsigned int num_tokens);
