/*
 * Walks the text once and turns it into a flat token array in which a container comes before its
 * contents, so the tree is read from order, offsets and child counts. jsmn_parse drives the walk
 * and hands strings and bare words to parse_string and parse_primitive, which leave pos on the
 * last character they consumed because the main loop steps on by one. The parser record carries
 * the state between steps: pos, the next free token, and toksuper, the token whose size grows with
 * the next item. A parser must go through jsmn_init before its first use. For {"a":1} the result
 * is an object 0..7 of size 1, a string 2..3 of size 1 and a primitive 5..6 of size 0.
 */
#include "jsmn.h"

namespace {

// Hands out the next slot, or nullptr with toknext unchanged when the array is full. The end of -1
// marks a token as still open, which is what the bracket matching in jsmn_parse looks for.
jsmn_token* alloc_token(jsmn_parser* parser, jsmn_token* tokens, unsigned int num_tokens) {
  if (parser->toknext >= num_tokens) return nullptr;
  jsmn_token* tok = &tokens[parser->toknext++];
  tok->type = JSMN_UNDEFINED;
  tok->start = tok->end = -1;
  tok->size = 0;
  return tok;
}

void fill_token(jsmn_token* tok, jsmn_type type, int32_t start, int32_t end) {
  tok->type = type;
  tok->start = start;
  tok->end = end;
  tok->size = 0;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Any run of printable characters up to a delimiter.
int parse_primitive(jsmn_parser* parser, const char* js, size_t len, jsmn_token* tokens, unsigned int num_tokens) {
  const uint32_t start = parser->pos;
  for (; parser->pos < len && js[parser->pos] != '\0'; parser->pos++) {
    const unsigned char c = static_cast<unsigned char>(js[parser->pos]);
    if (c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ',' || c == ':' || c == ']' || c == '}') break;
    // Control characters, DEL and bytes above 126 are refused, so non-ASCII text is accepted only
    // inside quotes.
    if (c < 32 || c > 126) return JSMN_ERROR_INVAL;
  }
  if (tokens == nullptr) {
    // Back to the last character of the word: the main loop's increment then lands on the
    // delimiter, and a closing bracket or comma is not skipped. The word has at least one
    // character, so pos cannot fall below start.
    parser->pos--;
    return 0;
  }
  jsmn_token* tok = alloc_token(parser, tokens, num_tokens);
  if (tok == nullptr) {
    // Rewound so that a further call with a larger array, holding the tokens so far, reads this
    // word again from its start.
    parser->pos = start;
    return JSMN_ERROR_NOMEM;
  }
  fill_token(tok, JSMN_PRIMITIVE, static_cast<int32_t>(start), static_cast<int32_t>(parser->pos));
  parser->pos--;
  return 0;
}

// A string in double or single quotes; it ends at the next unescaped quote of
// the same kind.
int parse_string(jsmn_parser* parser, const char* js, size_t len, jsmn_token* tokens, unsigned int num_tokens) {
  const uint32_t start = parser->pos;
  const char quote = js[start];
  parser->pos++;
  for (; parser->pos < len && js[parser->pos] != '\0'; parser->pos++) {
    const char c = js[parser->pos];
    if (c == quote) {
      if (tokens == nullptr) return 0;
      jsmn_token* tok = alloc_token(parser, tokens, num_tokens);
      if (tok == nullptr) {
        parser->pos = start;
        return JSMN_ERROR_NOMEM;
      }
      // The offsets leave out both quotes, and escapes stay in the text undecoded. An empty string
      // gives start equal to end.
      fill_token(tok, JSMN_STRING, static_cast<int32_t>(start + 1), static_cast<int32_t>(parser->pos));
      return 0;
    }
    // Steps over the escaped character so that \" does not end the string. A backslash as the last
    // byte is not looked past; the loop then runs out and the string counts as cut.
    if (c == '\\' && parser->pos + 1 < len) {
      parser->pos++;
      switch (js[parser->pos]) {
        case '"': case '\'': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          parser->pos++;
          for (int i = 0; i < 4 && parser->pos < len && js[parser->pos] != '\0'; i++) {
            if (!is_hex(js[parser->pos])) return JSMN_ERROR_INVAL;
            parser->pos++;
          }
          // The digit loop stops one past the last digit and the outer loop adds one more, so one
          // is taken back. If the text ends within the digits, the outer loop ends too and the
          // result is JSMN_ERROR_PART.
          parser->pos--;
          break;
        default:
          return JSMN_ERROR_INVAL;
      }
    }
  }
  parser->pos = start;
  return JSMN_ERROR_PART;
}

}  // namespace

// Needed again between a counting pass and a filling pass, because counting leaves pos at the end
// of the text.
void jsmn_init(jsmn_parser* parser) {
  parser->pos = 0;
  parser->toknext = 0;
  parser->toksuper = -1;
}

int jsmn_parse(jsmn_parser* parser, const char* js, size_t len, jsmn_token* tokens, unsigned int num_tokens) {
  // Offsets are 32-bit signed; longer texts are not replies of this size.
  if (len > 0x7FFFFFFF) len = 0x7FFFFFFF;
  // Starts from the tokens already handed out, so a parse continued after JSMN_ERROR_NOMEM returns
  // the total and not just the new ones.
  int count = static_cast<int>(parser->toknext);
  for (; parser->pos < len && js[parser->pos] != '\0'; parser->pos++) {
    const char c = js[parser->pos];
    switch (c) {
      case '{':
      case '[': {
        count++;
        if (tokens == nullptr) break;
        jsmn_token* tok = alloc_token(parser, tokens, num_tokens);
        if (tok == nullptr) return JSMN_ERROR_NOMEM;
        if (parser->toksuper != -1) tokens[parser->toksuper].size++;
        tok->type = c == '{' ? JSMN_OBJECT : JSMN_ARRAY;
        tok->start = static_cast<int32_t>(parser->pos);
        parser->toksuper = static_cast<int32_t>(parser->toknext) - 1;
        break;
      }
      case '}':
      case ']': {
        // Without tokens there is nothing to match brackets against: a counting pass gives 2 for
        // "[1" and raises no error.
        if (tokens == nullptr) break;
        const int32_t type = c == '}' ? JSMN_OBJECT : JSMN_ARRAY;
        int i = static_cast<int>(parser->toknext) - 1;
        for (; i >= 0; i--) {
          jsmn_token* tok = &tokens[i];
          // Strings and primitives get their end at once, so the nearest token without one is the
          // innermost open container. Its type must fit the bracket: [1} is refused here.
          if (tok->start != -1 && tok->end == -1) {
            if (tok->type != type) return JSMN_ERROR_INVAL;
            parser->toksuper = -1;
            tok->end = static_cast<int32_t>(parser->pos) + 1;
            break;
          }
        }
        if (i == -1) return JSMN_ERROR_INVAL;  // nothing open to close
        // The next open container further out becomes the parent again. In {"a":[1],"b":2} the
        // closing ] leads back to the object and not to the key "a".
        for (; i >= 0; i--) {
          const jsmn_token* tok = &tokens[i];
          if (tok->start != -1 && tok->end == -1) {
            parser->toksuper = i;
            break;
          }
        }
        break;
      }
      case '"':
      case '\'': {
        const int r = parse_string(parser, js, len, tokens, num_tokens);
        if (r < 0) return r;
        count++;
        if (parser->toksuper != -1 && tokens != nullptr) tokens[parser->toksuper].size++;
        break;
      }
      case '\t':
      case '\r':
      case '\n':
      case ' ':
        break;
      case ':':
        // The token just before the colon is the key, and the value that follows is counted as its
        // child. An object's size is therefore its number of keys, and a key with a value has size
        // 1.
        parser->toksuper = static_cast<int32_t>(parser->toknext) - 1;
        break;
      case ',':
        // After a value the parent is still the key. The comma moves it back to the enclosing
        // container, or "b" in {"a":1,"b":2} would be counted under "a". Inside an array the
        // parent is already right.
        if (tokens != nullptr && parser->toksuper != -1 && tokens[parser->toksuper].type != JSMN_ARRAY &&
            tokens[parser->toksuper].type != JSMN_OBJECT) {
          for (int i = static_cast<int>(parser->toknext) - 1; i >= 0; i--) {
            if ((tokens[i].type == JSMN_ARRAY || tokens[i].type == JSMN_OBJECT) && tokens[i].start != -1 &&
                tokens[i].end == -1) {
              parser->toksuper = i;
              break;
            }
          }
        }
        break;
      default: {
        const int r = parse_primitive(parser, js, len, tokens, num_tokens);
        if (r < 0) return r;
        count++;
        if (parser->toksuper != -1 && tokens != nullptr) tokens[parser->toksuper].size++;
        break;
      }
    }
  }
  if (tokens != nullptr) {
    for (int i = static_cast<int>(parser->toknext) - 1; i >= 0; i--) {
      if (tokens[i].start != -1 && tokens[i].end == -1) return JSMN_ERROR_PART;
    }
  }
  return count;
}
