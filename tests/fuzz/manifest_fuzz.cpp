// The package manifest reader over arbitrary bytes: it never fails without
// a code, and what it returns holds: lower-cased names, hosts sorted and
// unique, a non-empty application and handler.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "urireg/manifest.h"

namespace {

bool has_upper_ascii(const std::string& s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  urireg::UriHandlerManifest m;
  const urireg::HRESULT hr = urireg::parse_uri_handler_manifest(xml, &m);
  if (hr > 0) abort();
  if (hr == urireg::S_OK) {
    if (m.application_id.empty() || m.executable.empty() || m.handler_name.empty()) abort();
    if (has_upper_ascii(m.application_id) || has_upper_ascii(m.handler_name)) abort();
    for (size_t i = 0; i < m.hosts.size(); ++i) {
      if (m.hosts[i].empty() || has_upper_ascii(m.hosts[i])) abort();
      if (i > 0 && !urireg::utf16_less(m.hosts[i - 1], m.hosts[i])) abort();
    }
    if (urireg::manifest_descriptor(m).size() != 8) abort();
  }
  urireg::ManifestIdentity id;
  const urireg::HRESULT id_hr = urireg::read_manifest_identity(xml, &id);
  if (id_hr > 0) abort();
  if (id_hr == urireg::S_OK) {
    // The FullName is built from these: nothing that could leave a folder.
    if (id.name.find_first_of("/_") != std::string::npos || id.name.size() < 3) abort();
    if (id.resource_id.find_first_of("/_") != std::string::npos) abort();
  }
  return 0;
}
