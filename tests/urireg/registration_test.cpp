// The registration decision over a recording fake of the package services:
// every outcome, the calls made on the way, and each failure code.
#include "urireg/registration.h"

#include <gtest/gtest.h>

#include <functional>

#include "urireg/registrar_main.h"

namespace {

using namespace urireg;
using Strings = std::vector<std::string>;

// Tests decide_registration without touching a real store. FakeOps answers each service call from
// preset fields and notes the call in a list, so a case can check which calls were made and in
// what order, beside the outcome and its code. A case starts from a fresh fake whose defaults
// describe a good package with nothing installed, and its setup changes only what it is about. The
// last tests cover the version comparison, the result line and the success table, which need no
// fake.
constexpr const char* kFull = "Zelvan.Desktop_1.2.3.4_neutral__khx90zbxex2e4";
// Same name, version and publisher id as kFull and only another architecture. This gives an equal
// version under a different full name, the situation in which the old package needs a removal of
// its own.
constexpr const char* kOldFull = "Zelvan.Desktop_1.2.3.4_x64__khx90zbxex2e4";

// The HRESULT fields are what the calls return. The identity and details calls fill their output
// only on S_OK, so a caller that went on after a failure would be working with its own initial
// values.
struct FakeOps : PackageOperations {
  PackageIdentity identity{"Zelvan.Desktop", "CN=Zelvan Test", "App", {1, 2, 3, 4}, kFull};
  std::optional<InstalledPackage> installed;
  UriHandlerManifest package_details{"app", "zelvora", "zv", "--protocolhandler=\"%1\"", {"a.test", "b.test"}};
  // Copied from package_details, which must therefore be declared first. Unless a case changes one
  // of the two, both sides give the same descriptor and count as equal.
  UriHandlerManifest installed_details = package_details;
  HRESULT identity_hr = S_OK, verify_hr = S_OK, find_hr = S_OK, add_hr = S_OK, remove_hr = S_OK, details_hr = S_OK,
          installed_details_hr = S_OK;
  Strings calls;

  HRESULT read_package_identity(const std::string&, PackageIdentity* out) override {
    calls.push_back("identity");
    if (identity_hr == S_OK) *out = identity;
    return identity_hr;
  }
  HRESULT verify_package_signature(const std::string&) override {
    calls.push_back("verify");
    return verify_hr;
  }
  HRESULT find_installed_package(const PackageIdentity&, std::optional<InstalledPackage>* out) override {
    calls.push_back("find");
    *out = installed;
    return find_hr;
  }
  HRESULT add_package(const std::string&, const std::string& root) override {
    // The root is noted with the call, so the expected lists also check that the external root is
    // passed on unchanged.
    calls.push_back("add " + root);
    return add_hr;
  }
  HRESULT remove_package(const std::string& full_name) override {
    // The full name is noted because removing the wrong one of two packages would otherwise go
    // unnoticed.
    calls.push_back("remove " + full_name);
    return remove_hr;
  }
  HRESULT read_package_manifest_details(const std::string&, UriHandlerManifest* out) override {
    calls.push_back("details");
    if (details_hr == S_OK) *out = package_details;
    return details_hr;
  }
  HRESULT read_installed_manifest_details(const InstalledPackage&, UriHandlerManifest* out) override {
    calls.push_back("installed details");
    if (installed_details_hr == S_OK) *out = installed_details;
    return installed_details_hr;
  }

  // The full name stays kFull whatever version is given, so install({1, 2, 3, 3}) holds a name
  // that says 1.2.3.4. The cases therefore depend on the version field, not on the name's text.
  void install(PackageVersion v, const std::string& name = "Zelvan.Desktop",
               const std::string& publisher = "CN=Zelvan Test", const std::string& full = kFull) {
    installed = InstalledPackage{name, publisher, v, full, "/store/" + full};
  }
};

// Stands for a failure inside a service. The cases expect it back as it is, which shows that the
// code is passed on and not replaced.
constexpr HRESULT kFail = hr(0x80073CF9u);
// The calls a registration makes before it looks at publisher and version. The search comes before
// the signature check, so a failing search ends the list at "find". Unregister makes no "verify"
// call in the cases below.
const Strings kRegisterHead = {"identity", "find", "verify"};

// Works on a copy, as kRegisterHead is shared by the whole table.
Strings head_plus(const Strings& more) {
  Strings all = kRegisterHead;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST(RegistrationDecision, EveryRoad) {
  struct Case {
    const char* name;
    std::function<void(FakeOps&)> setup;
    Verb verb;
    uint32_t outcome;
    HRESULT hresult;
    Strings calls;
    // Being last and having a default, it can be left out by the cases that end before the two
    // manifests are compared.
    bool compared = false;
  };
  // The call lists show how far each road goes: identity, search, signature, then publisher and
  // version, and only for an equal version the two manifests. An older installed version leads
  // straight to add, a newer one to no change at all. A failure ends the road at once, so no later
  // call may appear in its list.
  const Case cases[] = {
      {"nothing installed: added", [](FakeOps&) {}, Verb::Register, registered, S_OK, head_plus({"add /opt/zv"})},
      {"add fails", [](FakeOps& f) { f.add_hr = kFail; }, Verb::Register, system_error, kFail,
       head_plus({"add /opt/zv"})},
      {"unreadable package", [](FakeOps& f) { f.identity_hr = E_INVALID_DATA; }, Verb::Register, validation_failed,
       E_INVALID_DATA, {"identity"}},
      {"search fails", [](FakeOps& f) { f.find_hr = kFail; }, Verb::Register, system_error, kFail,
       {"identity", "find"}},
      {"bad signature", [](FakeOps& f) { f.verify_hr = TRUST_E_BAD_DIGEST; }, Verb::Register, validation_failed,
       TRUST_E_BAD_DIGEST, kRegisterHead},
      // Any result but 0 is a failed check, a positive one too.
      {"positive signature result", [](FakeOps& f) { f.verify_hr = 2; }, Verb::Register, validation_failed, 2,
       kRegisterHead},
      {"unsigned, with one installed", [](FakeOps& f) { f.verify_hr = TRUST_E_NOSIGNATURE; f.install({1, 2, 3, 3}); },
       Verb::Register, validation_failed, TRUST_E_NOSIGNATURE, kRegisterHead},
      {"another publisher", [](FakeOps& f) { f.install({1, 2, 3, 4}, "Zelvan.Desktop", "CN=Other"); }, Verb::Register,
       identity_conflict, E_INVALID_DATA, kRegisterHead},
      {"publisher differing in case only",
       [](FakeOps& f) { f.install({1, 2, 3, 4}, "Zelvan.Desktop", "cn=zelvan test"); }, Verb::Register,
       identity_conflict, E_INVALID_DATA, kRegisterHead},
      {"name differing in case matches", [](FakeOps& f) { f.install({1, 2, 3, 5}, "ZELVAN.desktop"); }, Verb::Register,
       already_current, S_OK, kRegisterHead},
      {"installed newer", [](FakeOps& f) { f.install({1, 2, 3, 5}); }, Verb::Register, already_current, S_OK,
       kRegisterHead},
      {"installed much newer",
       [](FakeOps& f) {
         f.identity.version = {1, 2, 65535, 65535};
         f.install({1, 3, 0, 0});
       },
       Verb::Register, already_current, S_OK, kRegisterHead},
      {"installed older: update, nothing removed", [](FakeOps& f) { f.install({1, 2, 3, 3}); }, Verb::Register,
       updated, S_OK, head_plus({"add /opt/zv"})},
      {"update fails", [](FakeOps& f) { f.install({1, 2, 3, 3}); f.add_hr = kFail; }, Verb::Register, system_error,
       kFail, head_plus({"add /opt/zv"})},
      {"equal, package details unreadable", [](FakeOps& f) { f.install({1, 2, 3, 4}); f.details_hr = E_INVALID_DATA; },
       Verb::Register, validation_failed, E_INVALID_DATA, head_plus({"details"})},
      {"equal, installed details unreadable",
       [](FakeOps& f) { f.install({1, 2, 3, 4}); f.installed_details_hr = E_FILE_NOT_FOUND; }, Verb::Register,
       comparison_unavailable, E_FILE_NOT_FOUND, head_plus({"details", "installed details"}), true},
      {"equal, same details", [](FakeOps& f) { f.install({1, 2, 3, 4}); }, Verb::Register, already_current, S_OK,
       head_plus({"details", "installed details"}), true},
      // The new package goes in first; the same FullName is replaced in place.
      {"equal, one more host",
       [](FakeOps& f) {
         // Both sides have the full name kFull, so only an add may follow. A remove by that name
         // would take away the package that was just added.
         f.install({1, 2, 3, 4});
         f.installed_details.hosts = {"a.test"};
       },
       Verb::Register, reregistered, S_OK, head_plus({"details", "installed details", "add /opt/zv"}), true},
      {"equal, other FullName: added, then the old one removed",
       [](FakeOps& f) {
         // The empty parameters make the descriptors differ, and kOldFull makes the full names
         // differ. The old package is therefore not replaced by the add and has to be removed
         // after it.
         f.install({1, 2, 3, 4}, "Zelvan.Desktop", "CN=Zelvan Test", kOldFull);
         f.installed_details.parameters = "";
       },
       Verb::Register, reregistered, S_OK,
       head_plus({"details", "installed details", "add /opt/zv", std::string("remove ") + kOldFull}), true},
      {"re-registration add fails: the old one stays",
       [](FakeOps& f) {
         f.install({1, 2, 3, 4}, "Zelvan.Desktop", "CN=Zelvan Test", kOldFull);
         f.installed_details.hosts = {};
         // The add fails before the removal is reached, so the list has no "remove" and the
         // working registration is kept.
         f.add_hr = kFail;
       },
       Verb::Register, system_error, kFail, head_plus({"details", "installed details", "add /opt/zv"}), true},
      {"re-registration remove fails",
       [](FakeOps& f) {
         f.install({1, 2, 3, 4}, "Zelvan.Desktop", "CN=Zelvan Test", kOldFull);
         f.installed_details.hosts = {};
         // At this point the new package has already been added. The outcome is still system_error
         // with the removal's code, and no further call tries to undo the add.
         f.remove_hr = kFail;
       },
       Verb::Register, system_error, kFail,
       head_plus({"details", "installed details", "add /opt/zv", std::string("remove ") + kOldFull}), true},

      {"unregister, nothing installed", [](FakeOps&) {}, Verb::Unregister, already_absent, S_OK, {"identity", "find"}},
      {"unregister removes", [](FakeOps& f) { f.install({9, 0, 0, 0}); }, Verb::Unregister, removed, S_OK,
       {"identity", "find", std::string("remove ") + kFull}},
      {"unregister remove fails", [](FakeOps& f) { f.install({1, 2, 3, 4}); f.remove_hr = kFail; }, Verb::Unregister,
       system_error, kFail, {"identity", "find", std::string("remove ") + kFull}},
      {"unregister leaves another publisher's package",
       [](FakeOps& f) { f.install({1, 2, 3, 4}, "Zelvan.Desktop", "CN=Other"); }, Verb::Unregister,
       identity_conflict, E_INVALID_DATA, {"identity", "find"}},
      // An installed manifest that cannot be read: the publisher id in the
      // FullName stands for the Publisher.
      {"unregister of a damaged installed package of this publisher",
       [](FakeOps& f) { f.install({1, 2, 3, 4}, "Zelvan.Desktop", "", kOldFull); }, Verb::Unregister, removed, S_OK,
       {"identity", "find", std::string("remove ") + kOldFull}},
      {"unregister leaves a damaged package of another publisher id",
       [](FakeOps& f) { f.install({1, 2, 3, 4}, "Zelvan.Desktop", "", "Zelvan.Desktop_1.2.3.4_neutral__0000000000000"); },
       Verb::Unregister, identity_conflict, E_INVALID_DATA, {"identity", "find"}},
      {"damaged installed package, equal version: left as it is",
       [](FakeOps& f) {
         // The empty publisher stands for a manifest that could not be read. kOldFull ends in the
         // id of "CN=Zelvan Test", so the package passes as this publisher's and the comparison is
         // tried. When that fails too, nothing is added or removed.
         f.install({1, 2, 3, 4}, "Zelvan.Desktop", "", kOldFull);
         f.installed_details_hr = E_INVALID_DATA;
       },
       Verb::Register, comparison_unavailable, E_INVALID_DATA, head_plus({"details", "installed details"}), true},
      {"unregister of an unreadable package removes nothing",
       [](FakeOps& f) { f.install({1, 2, 3, 4}); f.identity_hr = E_INVALID_DATA; }, Verb::Unregister,
       validation_failed, E_INVALID_DATA, {"identity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOps ops;
    c.setup(ops);
    // 19041 is a build the decision accepts; the next test shows 19040 being refused.
    const RegistrationOutcome r = decide_registration(ops, 19041, c.verb, "/tmp/zv.msix", "/opt/zv");
    // Comparing the words instead of the numbers makes a failed case readable.
    EXPECT_STREQ(outcome_word(r.outcome), outcome_word(c.outcome));
    EXPECT_EQ(r.hresult, c.hresult);
    EXPECT_EQ(ops.calls, c.calls);
    EXPECT_EQ(r.compared, c.compared);
    // compared is true as soon as the package's own details were read and the installed ones were
    // asked for, even if that second read failed.
    if (c.compared) {
      EXPECT_EQ(r.package_descriptor, manifest_descriptor(ops.package_details));
      // The count comes from the package file and not from the installed manifest, so a package
      // with two hosts over an installed one with a single host gives 2.
      EXPECT_EQ(r.hosts, ops.package_details.hosts.size());
      // If the installed manifest was unreadable its descriptor stays empty, while the package's
      // descriptor is still reported.
      const std::string installed =
          ops.installed_details_hr == S_OK ? manifest_descriptor(ops.installed_details) : std::string();
      EXPECT_EQ(r.installed_descriptor, installed);
    } else {
      // Holds also for the case where reading the package's details was tried and failed: without
      // both sides the result carries no descriptor and no host count.
      EXPECT_EQ(r.package_descriptor, "");
      EXPECT_EQ(r.installed_descriptor, "");
      EXPECT_EQ(r.hosts, 0u);
    }
  }
}

TEST(RegistrationDecision, SystemVersionAndPathsComeFirst) {
  struct Case {
    uint32_t build;
    const char* package;
    const char* root;
    uint32_t outcome;
  };
  // The first case has an old build and bad paths together and must give unsupported_os, which
  // fixes the order: build first, then paths.
  const Case cases[] = {
      {19040, "relative.msix", "", unsupported_os},
      {9200, "/tmp/zv.msix", "/opt/zv", unsupported_os},
      {19041, "relative.msix", "/opt/zv", invalid_arguments},
      {19041, "/tmp/zv.msix", "opt/zv", invalid_arguments},
      {19041, "C:\\zv.msix", "/opt/zv", invalid_arguments},  // not a path here
      {19041, "//server/zv.msix", "", invalid_arguments},
  };
  for (const Case& c : cases) {
    FakeOps ops;
    const RegistrationOutcome r = decide_registration(ops, c.build, Verb::Register, c.package, c.root);
    EXPECT_STREQ(outcome_word(r.outcome), outcome_word(c.outcome)) << c.package << " " << c.root;
    // An unsupported system is not reported as a failed call, so its code stays S_OK; bad paths
    // carry E_INVALIDARG.
    EXPECT_EQ(r.hresult, c.outcome == invalid_arguments ? E_INVALIDARG : S_OK);
    // Both checks have to finish before the first service call, so a refused request cannot have
    // read or changed anything.
    EXPECT_TRUE(ops.calls.empty());
  }
}

TEST(RegistrationDecision, VersionsCompareByPartsInOrder) {
  EXPECT_EQ(compare_versions({1, 2, 3, 4}, {1, 2, 3, 4}), 0);
  EXPECT_EQ(compare_versions({1, 2, 3, 4}, {1, 2, 3, 5}), -1);
  // The first differing part settles the order: 3 against 2 in the second place gives 1, and the
  // 65535 parts after it are not weighed. The results are exactly -1, 0 and 1.
  EXPECT_EQ(compare_versions({1, 3, 0, 0}, {1, 2, 65535, 65535}), 1);
  EXPECT_EQ(compare_versions({0, 65535, 0, 0}, {1, 0, 0, 0}), -1);
}

TEST(RegistrarResultLine, WordsCodesAndLine) {
  RegistrationOutcome r;
  r.outcome = unsupported_os;
  // Only the outcome is set here, so this also fixes the defaults: not compared, no hosts, and an
  // empty descriptor printed as "-". The line has no newline of its own.
  EXPECT_EQ(format_result_line(r),
            "outcome=unsupported_os hresult=0x00000000 compared=no package_descriptor=- "
            "installed_descriptor=- hosts=0");
  // The values follow the member order of RegistrationOutcome: outcome, code, compared, package
  // descriptor, installed descriptor, hosts.
  r = {already_current, S_OK, true, "c66b5b91", "c66b5b91", 2};
  EXPECT_EQ(format_result_line(r), "outcome=already_current hresult=0x00000000 compared=yes "
                                   "package_descriptor=c66b5b91 installed_descriptor=c66b5b91 hosts=2");
  r = {invalid_arguments, E_INVALIDARG, false, "", "", 0};
  EXPECT_EQ(format_result_line(r), "outcome=invalid_arguments hresult=0x80070057 compared=no "
                                   "package_descriptor=- installed_descriptor=- hosts=0");
  EXPECT_STREQ(outcome_word(12), "unknown");
  // Indexed by the outcome's number, so reordering the outcomes means reordering this table. 3, 5,
  // 8 and 9 are the failures; 12, which has no word, counts as a success.
  const bool success[] = {true, true, true, false, true, false, true, true, false, false, true, true, true};
  for (uint32_t o = 0; o <= 12; ++o) EXPECT_EQ(is_success_outcome(o), success[o]) << o;
}

}  // namespace
