/*
 * Streams a manifest through libxml2 and collects either the URI-handler details or the package
 * identity, and also converts versions and hashes the details into a short descriptor.
 * walk_elements drives an XmlStream, keeps the stack of open elements and calls back into the
 * parse function, which recognises elements by depth and name. Results gather in a local object
 * that is moved to *out only after the whole document has been read, so a syntax error behind the
 * last needed element still fails the call.
 */
#include "urireg/manifest.h"

#include <libxml/xmlreader.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>

#include "platform/unicode.h"

namespace urireg {
namespace {

// Namespaces by the ending of their URI.
constexpr const char* kFoundation = "foundation/windows10";
constexpr const char* kUap3 = "uap/windows10/3";
constexpr const char* kUap5 = "uap/windows10/5";
constexpr const char* kUap7 = "uap/windows10/7";
constexpr const char* kDesktop2 = "desktop/windows10/2";

// The ending must be the whole URI or start right after a slash: a/uap/windows10/3 matches
// uap/windows10/3, but xuap/windows10/3 does not.
bool ns_is(const std::string& uri, const char* ending) {
  const std::string_view e(ending);
  if (uri.size() < e.size() || uri.compare(uri.size() - e.size(), e.size(), e) != 0) return false;
  return uri.size() == e.size() || uri[uri.size() - e.size() - 1] == '/';
}

struct Name {
  std::string ns, local;
  bool is(const char* ns_ending, const char* name) const { return local == name && ns_is(ns, ns_ending); }
};

struct Attr {
  Name name;
  std::string value;
};

// The first attribute with the local name in the namespace ("" = none).
const Attr* find_attr(const std::vector<Attr>& attrs, const char* ns_ending, const char* local) {
  // A null ns_ending takes only attributes without a namespace. Unprefixed attributes are of that
  // kind, since a default xmlns does not apply to attributes. The result points into attrs and is
  // invalid once attrs is refilled.
  for (const Attr& a : attrs) {
    if (a.name.local != local) continue;
    if (ns_ending ? ns_is(a.name.ns, ns_ending) : a.name.ns.empty()) return &a;
  }
  return nullptr;
}

std::string text_of(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// One pass of libxml2's stream reader over a document in memory, yielding
// elements and end elements. No network, no document type declaration.
class XmlStream {
 public:
  enum Kind { kFailed = -1, kEnd = 0, kElement = 1, kEndElement = 2 };

  explicit XmlStream(std::string_view xml) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    // The reader takes its length as an int, hence the upper bound. On either failure here reader_
    // stays null; next() checks error_ first, so callers must call it before name() or
    // attributes().
    if (xml.empty() || xml.size() > static_cast<size_t>(INT_MAX)) {
      error_ = E_INVALID_DATA;
      return;
    }
    reader_ = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!reader_) {
      error_ = E_OUTOFMEMORY;
      return;
    }
    xmlTextReaderSetStructuredErrorHandler(reader_, &XmlStream::on_error, this);
  }
  ~XmlStream() {
    if (reader_) xmlFreeTextReader(reader_);
  }
  // The reader holds this for its error callback and the destructor frees the reader, so the
  // object may be neither copied nor moved.
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  HRESULT error() const { return error_; }

  Kind next() {
    if (error_ != S_OK) return kFailed;
    for (;;) {
      const int rc = xmlTextReaderRead(reader_);
      if (rc == 0) return kEnd;
      // The low 12 bits carry libxml2's error number: 76 becomes 0xC00CE04C. If the read failed
      // without reporting an error, 1 is used.
      if (rc < 0) return fail(XML_E_READER | static_cast<HRESULT>(code_ > 0 ? (code_ & 0xFFF) : 1));
      switch (xmlTextReaderNodeType(reader_)) {
        // The document type node comes before the root element, so the read ends before any
        // element has been handed out.
        case XML_READER_TYPE_DOCUMENT_TYPE: return fail(XML_E_DTD_PROHIBITED);
        case XML_READER_TYPE_ELEMENT: return kElement;
        case XML_READER_TYPE_END_ELEMENT: return kEndElement;
        default: break;
      }
    }
  }

  Name name() const {
    return {text_of(xmlTextReaderConstNamespaceUri(reader_)), text_of(xmlTextReaderConstLocalName(reader_))};
  }
  bool empty_element() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }

  // The current element's attributes (namespace declarations included, with
  // the xmlns namespace); the reader stays on the element.
  HRESULT attributes(std::vector<Attr>* out) {
    out->clear();
    for (int rc = xmlTextReaderMoveToFirstAttribute(reader_); rc == 1;
         rc = xmlTextReaderMoveToNextAttribute(reader_)) {
      out->push_back({name(), text_of(xmlTextReaderConstValue(reader_))});
    }
    // name() and empty_element() describe the node the reader stands on, so it has to go back from
    // the last attribute to the element.
    xmlTextReaderMoveToElement(reader_);
    // libxml2 can report an error and still let the read go on. The recorded code is checked here
    // so that such attributes are not used.
    if (code_ > 0) {
      fail(XML_E_READER | static_cast<HRESULT>(code_ & 0xFFF));
      return error_;
    }
    return S_OK;
  }

 private:
  static void on_error(void* self, xmlErrorPtr e) {
    auto* s = static_cast<XmlStream*>(self);
    // The first error is kept, as later ones often follow from it; warnings are left out. A code
    // of 0 is stored as 1 because 0 in code_ means no error.
    if (e && e->level >= XML_ERR_ERROR && s->code_ == 0) s->code_ = e->code > 0 ? e->code : 1;
  }
  Kind fail(HRESULT hr) {
    if (error_ == S_OK) error_ = hr;
    return kFailed;
  }

  xmlTextReaderPtr reader_ = nullptr;
  HRESULT error_ = S_OK;
  int code_ = 0;
};

// The open elements; pops keep the "inside the handler" state in step.
struct ElementStack {
  std::vector<Name> names;
  size_t depth() const { return names.size(); }
  bool at(size_t i, const char* ns, const char* local) const { return i < names.size() && names[i].is(ns, local); }
  // Package / Applications / Application in the foundation namespace.
  bool at_application() const {
    return depth() == 3 && at(0, kFoundation, "Package") && at(1, kFoundation, "Applications") &&
           at(2, kFoundation, "Application");
  }
};

// Reads the document once: on_element sees each element as it opens (the
// stack holds it; its attributes can be read), on_pop the depth left after
// each element closes. A failure of either ends the read with its code.
template <typename OnElement, typename OnPop>
HRESULT walk_elements(std::string_view xml, OnElement on_element, OnPop on_pop) {
  XmlStream stream(xml);
  ElementStack stack;
  for (;;) {
    const XmlStream::Kind kind = stream.next();
    if (kind == XmlStream::kFailed) return stream.error();
    if (kind == XmlStream::kEnd) return S_OK;
    if (kind == XmlStream::kElement) {
      stack.names.push_back(stream.name());
      // An element written as <a/> brings no end element, so it is popped in the same round and
      // on_pop runs for it too. Others wait for their end element.
      const bool empty = stream.empty_element();
      if (HRESULT hr = on_element(stream, stack); hr != S_OK) return hr;
      if (!empty) continue;
    }
    if (!stack.names.empty()) stack.names.pop_back();
    on_pop(stack.depth());
  }
}

// Lengths are in bytes, which equal characters for the ASCII set accepted. A min of 0 lets empty
// text pass.
bool name_chars_ok(const std::string& s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

bool architecture_ok(const std::string& a) {
  for (const char* known : {"neutral", "x86", "x64", "arm", "arm64", "x86a64"})
    if (a == known) return true;
  return false;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The orders differ above U+FFFF: U+1F600 begins with the unit D83D and sorts before U+FF5E, while
// in UTF-8 its first byte F0 comes after EF. If either text cannot be converted, the bytes of both
// are compared.
bool utf16_less(const std::string& a, const std::string& b) {
  const auto wa = zv::utf8_to_wide(a);
  const auto wb = zv::utf8_to_wide(b);
  if (wa && wb) return *wa < *wb;
  return a < b;
}

PackageVersion version_from_u64(uint64_t v) {
  return {static_cast<uint16_t>(v >> 48), static_cast<uint16_t>(v >> 32), static_cast<uint16_t>(v >> 16),
          static_cast<uint16_t>(v)};
}

// Each part is widened before its shift; as a 16-bit value it would be promoted to int, too narrow
// for a shift by 32 or 48.
uint64_t version_to_u64(const PackageVersion& v) {
  return (uint64_t{v.major} << 48) | (uint64_t{v.minor} << 32) | (uint64_t{v.build} << 16) | v.revision;
}

bool parse_version(std::string_view text, PackageVersion* out) {
  uint16_t parts[4];
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const size_t start = pos;
    uint32_t value = 0;
    // Stopping at five digits keeps value at 99999 or less, so it cannot overflow. A sixth digit
    // is caught by the next test, as is 70000 for its size; 00001 passes as 1.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 5)
      value = value * 10 + static_cast<uint32_t>(text[pos++] - '0');
    if (pos == start || value > 65535 || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) return false;
    parts[i] = static_cast<uint16_t>(value);
  }
  if (pos != text.size()) return false;
  *out = {parts[0], parts[1], parts[2], parts[3]};
  return true;
}

std::string version_text(const PackageVersion& v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", v.major, v.minor, v.build, v.revision);
  return buf;
}

HRESULT parse_uri_handler_manifest(std::string_view xml, UriHandlerManifest* out) {
  if (!out) return E_INVALIDARG;
  std::vector<Attr> attrs;
  UriHandlerManifest details;
  bool app_found = false, handler_found = false, inside_handler = false;
  size_t app_depth = 0, handler_depth = 0;

  const auto on_element = [&](XmlStream& stream, const ElementStack& stack) -> HRESULT {
    const Name& el = stack.names.back();
    if (!app_found && stack.at_application()) {
      if (HRESULT hr = stream.attributes(&attrs); hr != S_OK) return hr;
      const Attr* id = find_attr(attrs, nullptr, "Id");
      const Attr* exe = find_attr(attrs, nullptr, "Executable");
      if (!id || id->value.empty() || !exe || exe->value.empty()) return E_INVALID_DATA;
      details.application_id = ascii_lower(id->value);
      details.executable = ascii_lower(exe->value);
      app_found = true;
      app_depth = stack.depth();
    } else if (app_found && !handler_found && stack.depth() > app_depth && el.is(kUap3, "AppUriHandler")) {
      if (HRESULT hr = stream.attributes(&attrs); hr != S_OK) return hr;
      const Attr* name = find_attr(attrs, kUap7, "Name");
      if (!name || name->value.empty()) return E_INVALID_DATA;
      details.handler_name = ascii_lower(name->value);
      // Parameters are optional and keep their case; without the attribute the text stays empty.
      if (const Attr* params = find_attr(attrs, kDesktop2, "Parameters")) details.parameters = params->value;
      handler_found = inside_handler = true;
      handler_depth = stack.depth();
    } else if (inside_handler && stack.depth() == handler_depth + 1 &&
               (el.is(kUap3, "Host") || el.is(kUap5, "Host"))) {
      if (HRESULT hr = stream.attributes(&attrs); hr != S_OK) return hr;
      const Attr* host = find_attr(attrs, nullptr, "Name");
      if (!host || host->value.empty()) return E_INVALID_DATA;
      details.hosts.push_back(ascii_lower(host->value));
    }
    return S_OK;
  };
  // depth is what remains after the close. With the handler at depth 6, closing a Host leaves 6
  // and the state holds; closing the handler leaves 5 and ends it. handler_found keeps a later
  // handler from setting it again.
  const auto on_pop = [&](size_t depth) { inside_handler = inside_handler && depth >= handler_depth; };

  if (HRESULT hr = walk_elements(xml, on_element, on_pop); hr != S_OK) return hr;
  if (!app_found || !handler_found) return E_INVALID_DATA;
  auto& hosts = details.hosts;
  // unique drops only equal neighbours, so the sort has to come first. Together they make the
  // descriptor independent of the order and repetition of hosts in the manifest.
  std::sort(hosts.begin(), hosts.end(), utf16_less);
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  *out = std::move(details);
  return S_OK;
}

HRESULT read_manifest_identity(std::string_view xml, ManifestIdentity* out) {
  if (!out) return E_INVALIDARG;
  std::vector<Attr> attrs;
  ManifestIdentity id;
  bool identity_found = false, app_found = false;

  const auto on_element = [&](XmlStream& stream, const ElementStack& stack) -> HRESULT {
    // Identity counts only as a direct child of Package. It and the application are found
    // independently, so either may come first.
    if (!identity_found && stack.depth() == 2 && stack.at(0, kFoundation, "Package") &&
        stack.at(1, kFoundation, "Identity")) {
      if (HRESULT hr = stream.attributes(&attrs); hr != S_OK) return hr;
      const Attr* name = find_attr(attrs, nullptr, "Name");
      const Attr* publisher = find_attr(attrs, nullptr, "Publisher");
      const Attr* version = find_attr(attrs, nullptr, "Version");
      const Attr* arch = find_attr(attrs, nullptr, "ProcessorArchitecture");
      const Attr* resource = find_attr(attrs, nullptr, "ResourceId");
      // An empty name is not tested here because the minimum length of 3 below refuses it. An
      // absent architecture becomes neutral, but one that is present and empty is refused.
      if (!name || !publisher || publisher->value.empty() || !version) return E_INVALID_DATA;
      id.name = name->value;
      id.publisher = publisher->value;
      id.architecture = arch ? arch->value : "neutral";
      id.resource_id = resource ? resource->value : "";
      // These make up the FullName, a folder name of the store.
      if (!name_chars_ok(id.name, 3, 50) || !name_chars_ok(id.resource_id, 0, 30) ||
          !architecture_ok(id.architecture) || !parse_version(version->value, &id.version))
        return E_INVALID_DATA;
      identity_found = true;
    } else if (!app_found && stack.at_application()) {
      if (HRESULT hr = stream.attributes(&attrs); hr != S_OK) return hr;
      const Attr* app = find_attr(attrs, nullptr, "Id");
      const Attr* exe = find_attr(attrs, nullptr, "Executable");
      if (!app || app->value.empty()) return E_INVALID_DATA;
      id.application_id = app->value;
      // The executable may be absent here, whereas parse_uri_handler_manifest requires it.
      id.executable = exe ? exe->value : "";
      app_found = true;
    }
    return S_OK;
  };

  if (HRESULT hr = walk_elements(xml, on_element, [](size_t) {}); hr != S_OK) return hr;
  if (!identity_found || !app_found) return E_INVALID_DATA;
  *out = std::move(id);
  return S_OK;
}

// The newline after each field keeps ab, c apart from a, bc. Descriptors are comparable only for
// details normalised as parse_uri_handler_manifest does it, since letter case and host order both
// enter the hash.
std::string manifest_descriptor(const UriHandlerManifest& d) {
  std::string text = d.application_id + "\n" + d.executable + "\n" + d.handler_name + "\n" + d.parameters + "\n";
  for (const std::string& h : d.hosts) text += h + "\n";
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Eight digits and the terminating null.
  char hex[9];
  snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return hex;
}

}  // namespace urireg
