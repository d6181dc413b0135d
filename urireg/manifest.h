// Reading the application package manifest (AppxManifest.xml).
//
// parse_uri_handler_manifest takes the URI-handler details that decide
// whether an installed package of the same version must be replaced:
//   application Id, Executable  attributes of the first Application element
//                               (Package/Applications/Application, foundation)
//   handler Name, Parameters    uap7 "Name" and desktop2 "Parameters" of the
//                               first uap3 AppUriHandler below it
//   hosts                       "Name" of each uap3 or uap5 Host child of
//                               that handler
// Id, Executable, handler Name and hosts are ASCII lower-cased; hosts are a
// set ordered by UTF-16 code units. read_manifest_identity takes the
// package's identity (Identity element) and the first application.
//
// Elements and attributes match by namespace URI (its ending, as below) and
// local name, never by prefix. The reader is a stream reader (libxml2's
// xmlTextReader): it loads nothing from the network, refuses any document
// type declaration (so no entity is ever declared or expanded) and builds no
// tree. Texts are UTF-8.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "urireg/hresult.h"

namespace urireg {

struct UriHandlerManifest {
  std::string application_id;
  std::string executable;
  std::string handler_name;
  std::string parameters;
  std::vector<std::string> hosts;  // sorted by UTF-16 code units, each once
};

// Four unsigned 16-bit parts.
struct PackageVersion {
  uint16_t major = 0, minor = 0, build = 0, revision = 0;
};
// The 64-bit form: major in bits 63..48, ..., revision in bits 15..0.
PackageVersion version_from_u64(uint64_t v);
uint64_t version_to_u64(const PackageVersion& v);
// "a.b.c.d", each part 0..65535 in decimal; false for anything else.
bool parse_version(std::string_view text, PackageVersion* out);
std::string version_text(const PackageVersion& v);

// What the Identity element and the first application say.
struct ManifestIdentity {
  std::string name;          // [-.A-Za-z0-9], 3 to 50 characters
  std::string publisher;
  PackageVersion version;
  std::string architecture;  // "neutral" when absent
  std::string resource_id;   // [-.A-Za-z0-9], at most 30 characters
  std::string application_id;
  std::string executable;    // as written (case kept)
};

// S_OK with *out filled; E_INVALID_DATA when the manifest lacks what is
// required; the reader's code (XML_E_READER + its error number, or
// XML_E_DTD_PROHIBITED) when reading fails; E_INVALIDARG for a null out.
// *out is replaced only on success.
HRESULT parse_uri_handler_manifest(std::string_view xml, UriHandlerManifest* out);
HRESULT read_manifest_identity(std::string_view xml, ManifestIdentity* out);

// Eight lower-case hexadecimal digits: the first four bytes of the SHA-256
// of "<id>\n<executable>\n<name>\n<parameters>\n" and "<host>\n" per host.
std::string manifest_descriptor(const UriHandlerManifest& details);

// Only A..Z change.
std::string ascii_lower(std::string_view text);
// Orders UTF-8 texts by their UTF-16 code units.
bool utf16_less(const std::string& a, const std::string& b);

}  // namespace urireg
