// The manifest reader: URI-handler details, the descriptor, the identity.
#include "urireg/manifest.h"

#include <gtest/gtest.h>

#include "support/uri_package.h"

namespace {

using urireg::HRESULT;
using urireg::UriHandlerManifest;
using Strings = std::vector<std::string>;

// A Package root declaring the namespaces, around the body.
std::string doc(const std::string& body, const std::string& head = "<?xml version=\"1.0\"?>\n") {
  // Elements without a prefix in the body fall into the foundation namespace, the default one
  // here. The prefix "other" is bound to an unrelated namespace for the cases that need a wrong
  // one, and head can be replaced to put a document type declaration before the root.
  return head + "<Package xmlns=\"" + zvtest::kFoundationNs + "\" xmlns:uap3=\"" +
         zvtest::kUap3Ns + "\" xmlns:uap5=\"" + zvtest::kUap5Ns + "\" xmlns:uap7=\"" + zvtest::kUap7Ns +
         "\" xmlns:desktop2=\"" + zvtest::kDesktop2Ns + "\" xmlns:other=\"urn:other\">" + body + "</Package>";
}

// attrs replaces both default attributes at once, so a case can leave out Id or Executable. The
// capitals in the defaults show which reader folds case and which keeps it.
std::string app(const std::string& inner, const std::string& attrs = "Id=\"App\" Executable=\"Zelvora.EXE\"") {
  return "<Applications><Application " + attrs + "><Extensions>" + inner + "</Extensions></Application></Applications>";
}

// The default Name is in the uap7 namespace, where the reader looks for it; the case with
// uap3:Name is refused.
std::string handler(const std::string& hosts, const std::string& attrs = "uap7:Name=\"ZV\"") {
  return "<uap3:Extension Category=\"windows.appUriHandler\"><uap3:AppUriHandler " + attrs + ">" + hosts +
         "</uap3:AppUriHandler></uap3:Extension>";
}

TEST(UriHandlerManifest, ReadsTheFirstHandlerOfTheFirstApplication) {
  struct Case {
    const char* name;
    std::string xml;
    HRESULT hr;
    Strings hosts;          // when hr is S_OK
    std::string parameters;
  };
  const std::string two_hosts = "<uap3:Host Name=\"www.zelvan.test\"/><uap3:Host Name=\"Portal.Zelvan.TEST\"/>";
  // In the UTF-16 row the emoji sorts before the fullwidth A: its first UTF-16 unit is 0xD83D,
  // below 0xFF21, although its UTF-8 bytes start with F0, above EF. A plain byte sort would swap
  // the two. The same row keeps the capital A with umlaut, since it lies outside A to Z, and
  // lowers the B after it. That literal is split after \x84 because B is a hex digit and would be
  // read as part of the escape.
  const Case cases[] = {
      {"hosts sorted, lower-cased, once; uap5 hosts count",
       doc(app(handler(two_hosts + "<uap3:Host Name=\"portal.zelvan.test\"/><uap5:Host Name=\"b.test\"/>",
                       "uap7:Name=\"ZV\" desktop2:Parameters=\"--Handler=&quot;%1&quot;\""))),
       urireg::S_OK, {"b.test", "portal.zelvan.test", "www.zelvan.test"}, "--Handler=\"%1\""},
      {"no hosts is valid", doc(app(handler(""))), urireg::S_OK, {}, ""},
      {"second handler ignored", doc(app(handler("") + handler("<uap3:Host Name=\"x.test\"/>"))), urireg::S_OK, {}, ""},
      {"hosts of other namespaces or deeper ignored",
       doc(app(handler("<other:Host Name=\"o.test\"/><uap3:Hosts><uap3:Host Name=\"deep.test\"/></uap3:Hosts>"
                       "<Host Name=\"plain.test\"/><uap3:Host Name=\"a.test\"/>"))),
       urireg::S_OK, {"a.test"}, ""},
      {"only A to Z are lower-cased; UTF-16 order",
       doc(app(handler("<uap3:Host Name=\"\xC3\x84" "B.test\"/><uap3:Host Name=\"\xEF\xBC\xA1.test\"/>"
                       "<uap3:Host Name=\"\xF0\x9F\x98\x80.test\"/>"))),
       urireg::S_OK, {"\xC3\x84" "b.test", "\xF0\x9F\x98\x80.test", "\xEF\xBC\xA1.test"}, ""},
      {"no application", doc(handler("")), urireg::E_INVALID_DATA, {}, ""},
      {"application not under Applications",
       doc("<Other>" + app(handler("")) + "</Other>"), urireg::E_INVALID_DATA, {}, ""},
      {"application in another namespace",
       doc("<Applications><other:Application Id=\"A\" Executable=\"E\">" + handler("") +
           "</other:Application></Applications>"),
       urireg::E_INVALID_DATA, {}, ""},
      {"empty Id", doc(app(handler(""), "Id=\"\" Executable=\"E\"")), urireg::E_INVALID_DATA, {}, ""},
      {"no Executable", doc(app(handler(""), "Id=\"A\"")), urireg::E_INVALID_DATA, {}, ""},
      {"handler Name in another namespace", doc(app(handler("", "uap3:Name=\"zv\""))), urireg::E_INVALID_DATA, {}, ""},
      {"no handler", doc(app("")), urireg::E_INVALID_DATA, {}, ""},
      {"handler ahead of the application",
       doc("<X>" + handler("") + "</X>" + app("")), urireg::E_INVALID_DATA, {}, ""},
      {"host without a name", doc(app(handler("<uap3:Host Name=\"\"/>"))), urireg::E_INVALID_DATA, {}, ""},
      {"document type declaration",
       doc(app(handler("<uap3:Host Name=\"&x;\"/>")),
           "<?xml version=\"1.0\"?><!DOCTYPE Package [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"),
       urireg::XML_E_DTD_PROHIBITED, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UriHandlerManifest m;
    // A marker that a failed parse must leave alone: the reader may not hand back a half-filled
    // manifest.
    m.handler_name = "untouched";
    ASSERT_EQ(urireg::parse_uri_handler_manifest(c.xml, &m), c.hr);
    if (c.hr != urireg::S_OK) {
      EXPECT_EQ(m.handler_name, "untouched");
      continue;
    }
    // Id, Executable and the handler's name come back in lower case ("App" as "app"), while the
    // parameters keep their capitals, as "--Handler" in the first row shows.
    EXPECT_EQ(m.application_id, "app");
    EXPECT_EQ(m.executable, "zelvora.exe");
    EXPECT_EQ(m.handler_name, "zv");
    EXPECT_EQ(m.parameters, c.parameters);
    EXPECT_EQ(m.hosts, c.hosts);
  }
}

TEST(UriHandlerManifest, MalformedDocumentsFailWithTheReadersCode) {
  const std::string good = doc(app(handler("")));
  // Taking five characters off the end leaves the root's closing tag as "</Pac", so the text
  // breaks off inside a tag.
  const std::string bad[] = {
      good.substr(0, good.size() - 5),              // cut short
      doc(app(handler("<uap3:Host Name=\"a\">"))),  // unclosed element
      "<Package>&undefined;</Package>",
      "not xml at all",
  };
  for (const std::string& xml : bad) {
    UriHandlerManifest m;
    const HRESULT hr = urireg::parse_uri_handler_manifest(xml, &m);
    // The mask drops the low twelve bits, so any code from 0xC00CE000 to 0xC00CEFFF passes. The
    // next check rules out XML_E_READER, so a more specific code has to come back.
    EXPECT_EQ(static_cast<uint32_t>(hr) & 0xFFFFF000u, 0xC00CE000u) << xml;
    EXPECT_NE(hr, urireg::XML_E_READER) << xml;
  }
  // The missing output is reported ahead of any fault in the text: a good document and an empty
  // one give the same code.
  EXPECT_EQ(urireg::parse_uri_handler_manifest(good, nullptr), urireg::E_INVALIDARG);
  EXPECT_EQ(urireg::parse_uri_handler_manifest("", nullptr), urireg::E_INVALIDARG);
}

TEST(UriHandlerManifest, DescriptorCoversTheDetailsNotTheirOrder) {
  UriHandlerManifest m{
      "app", "zelvora.exe", "zv", "--protocolhandler=\"%1\"", {"portal.zelvan.test", "www.zelvan.test"}};
  // Pins the value itself. The comparisons further down would still agree if the way it is
  // computed changed, but descriptors computed earlier would no longer match.
  EXPECT_EQ(urireg::manifest_descriptor(m), "c66b5b91");

  zvtest::ManifestFields fields;
  // The reader lowers, sorts and removes repeats, so these three hosts become a.test and b.test,
  // the same list as the two hosts parsed into the second manifest.
  fields.hosts = {"b.test", "a.test", "B.TEST"};
  UriHandlerManifest one, two;
  ASSERT_EQ(urireg::parse_uri_handler_manifest(zvtest::manifest_xml(fields), &one), urireg::S_OK);
  fields.hosts = {"a.test", "b.test"};
  ASSERT_EQ(urireg::parse_uri_handler_manifest(zvtest::manifest_xml(fields), &two), urireg::S_OK);
  EXPECT_EQ(urireg::manifest_descriptor(one), urireg::manifest_descriptor(two));
  // Parameters keep their case, so they tell two manifests apart.
  fields.parameters = "--ProtocolHandler=\"%1\"";
  // Reuses the second manifest, so a successful parse has to replace its earlier details.
  ASSERT_EQ(urireg::parse_uri_handler_manifest(zvtest::manifest_xml(fields), &two), urireg::S_OK);
  EXPECT_NE(urireg::manifest_descriptor(one), urireg::manifest_descriptor(two));
}

TEST(PackageVersionText, ParsesFourSixteenBitParts) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"1.2.3.4", true, 0x0001000200030004ull}, {"0.0.0.0", true, 0},
      {"65535.65535.65535.65535", true, ~0ull}, {"1.2.3", false, 0},
      {"1.2.3.65536", false, 0},                {"1.2.3.4.5", false, 0},
      {"1.2.-3.4", false, 0},                   {" 1.2.3.4", false, 0},
      {"1..3.4", false, 0},                     {"1.2.3.0000004", false, 0},
  };
  for (const Case& c : cases) {
    urireg::PackageVersion v;
    ASSERT_EQ(urireg::parse_version(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(urireg::version_to_u64(v), c.value) << c.text;
    }
  }
  // The way back from the number to the text, which has to give the same four parts in the same
  // order.
  const urireg::PackageVersion v = urireg::version_from_u64(0x0001000200030004ull);
  EXPECT_EQ(urireg::version_text(v), "1.2.3.4");
}

TEST(ManifestIdentity, ReadsIdentityAndFirstApplication) {
  // Puts Identity beside Applications, directly under Package. Passing an empty apps text gives a
  // manifest with no application.
  const auto identity = [](const std::string& attrs, const std::string& apps) {
    return doc("<Identity " + attrs + "/>" + apps);
  };
  const std::string apps = app(handler("")) ;
  urireg::ManifestIdentity id;
  ASSERT_EQ(urireg::read_manifest_identity(
                identity("Name=\"Zelvan.Desktop\" Publisher=\"CN=Zelvan\" Version=\"1.2.3.4\" ResourceId=\"en\"", apps),
                &id),
            urireg::S_OK);
  EXPECT_EQ(id.name, "Zelvan.Desktop");
  EXPECT_EQ(id.publisher, "CN=Zelvan");
  EXPECT_EQ(urireg::version_text(id.version), "1.2.3.4");
  // The attributes above name no ProcessorArchitecture, so this is the value the reader fills in.
  EXPECT_EQ(id.architecture, "neutral");
  EXPECT_EQ(id.resource_id, "en");
  EXPECT_EQ(id.application_id, "App");
  EXPECT_EQ(id.executable, "Zelvora.EXE");  // case kept

  // Apart from the fault it shows, a row is meant to be acceptable, so keep the other attributes
  // valid when adding one. The row with "mips" names an architecture that is not accepted, and the
  // one after the missing application has an application without an Id.
  const std::string refused[] = {
      identity("Name=\"Zelvan.Desktop\" Version=\"1.2.3.4\"", apps),                      // no Publisher
      identity("Name=\"Zelvan.Desktop\" Publisher=\"P\" Version=\"1.2.3\"", apps),        // bad version
      identity("Name=\"../../x\" Publisher=\"P\" Version=\"1.2.3.4\"", apps),             // not a package name
      identity("Name=\"Zelvan_Desktop\" Publisher=\"P\" Version=\"1.2.3.4\"", apps),      // "_" splits a FullName
      identity("Name=\"Zv\" Publisher=\"P\" Version=\"1.2.3.4\"", apps),                  // too short
      identity("Name=\"Zelvan\" Publisher=\"P\" Version=\"1.2.3.4\" ProcessorArchitecture=\"mips\"", apps),
      identity("Name=\"Zelvan\" Publisher=\"P\" Version=\"1.2.3.4\"", ""),                // no application
      identity("Name=\"Zelvan\" Publisher=\"P\" Version=\"1.2.3.4\"", app("", "Executable=\"E\"")),
      doc(apps),                                                                           // no Identity
  };
  for (const std::string& xml : refused) EXPECT_EQ(urireg::read_manifest_identity(xml, &id), urireg::E_INVALID_DATA);
}

}  // namespace
