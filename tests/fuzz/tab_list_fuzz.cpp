// The desktop application's tab list over arbitrary text: every accepted
// line gives a host and login that can name an account directory, in
// order; percent decoding never grows a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "account.h"
#include "encoding.h"
#include "fileprop.h"
#include "fuzz_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (percent_decode(text).size() > text.size()) abort();
  if (url_host(text).size() > text.size()) abort();
  const std::vector<TabLine> tabs = parse_tabs(text);
  int32_t order = 0;
  for (const TabLine& t : tabs) {
    if (t.order != order++) abort();
    const std::string key = host_of(t.host);
    for (const std::string* name : {&key, &t.login}) {
      if (name->find('/') != std::string::npos || name->find('\0') != std::string::npos) abort();
      if (*name == "." || *name == "..") abort();
    }
    if (text.find(t.host) == std::string::npos) abort();
  }
  return 0;
}
