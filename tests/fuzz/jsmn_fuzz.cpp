// The JSON tokenizer over arbitrary text: tokens stay inside the text, and
// counting without tokens agrees with a successful parse. The first byte
// chooses the number of tokens (seeds carry it in front of their text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "jsmn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned int max_tokens = data[0] % 64;  // small limits reach the -1 path
  const char* js = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;

  std::vector<jsmn_token> tokens(max_tokens ? max_tokens : 1);
  jsmn_parser p;
  jsmn_init(&p);
  const int r = jsmn_parse(&p, js, len, tokens.data(), max_tokens);
  if (r < JSMN_ERROR_PART) abort();
  if (r > static_cast<int>(max_tokens)) abort();
  if (p.pos > len) abort();
  for (int i = 0; i < r; ++i) {
    const jsmn_token& t = tokens[static_cast<size_t>(i)];
    if (t.type < JSMN_OBJECT || t.type > JSMN_PRIMITIVE) abort();
    if (t.start < 0 || t.end < t.start || static_cast<size_t>(t.end) > len) abort();
    if (t.size < 0 || t.size > r) abort();
  }

  jsmn_parser counter;
  jsmn_init(&counter);
  const int n = jsmn_parse(&counter, js, len, nullptr, 0);
  if (r >= 0 && n != r) abort();
  return 0;
}
