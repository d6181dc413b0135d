// One run of the registration helper: from the package file, the external
// root and what the user has installed, add, replace, remove or leave the
// URI-handler package, and report the decision as a RegistrationOutcome.
//
// The tests run in a fixed order and the first that ends the run gives the
// outcome: the system version; absolute paths; the package's identity; the
// installed package of that Name; then per verb:
//   unregister  nothing installed -> already_absent; an installed package of
//               another Publisher -> identity_conflict (it is not ours to
//               remove); else remove -> removed. An installed package whose
//               manifest cannot be read is known by its FullName alone: it
//               is of the same Publisher when the FullName carries the
//               package file's publisher id, so a damaged one can still go;
//   register    signature -> validation_failed unless it verifies (any
//               result but 0 fails); nothing installed -> add -> registered;
//               another Publisher -> identity_conflict; installed newer ->
//               already_current; older -> add (an update) -> updated; equal
//               -> compare the URI-handler details: equal -> already_current,
//               installed ones unreadable -> comparison_unavailable, else add
//               the package and then remove the old one when it is installed
//               under another FullName -> reregistered. The new package is
//               in place before the old one goes, so a failed add leaves the
//               old one working.
#pragma once
#include <cstdint>
#include <string>

#include "urireg/hresult.h"
#include "urireg/manifest.h"
#include "urireg/package_operations.h"

namespace urireg {

enum Outcome : uint32_t {
  unsupported_os = 0,
  already_absent = 1,
  removed = 2,
  validation_failed = 3,
  registered = 4,
  identity_conflict = 5,
  updated = 6,
  already_current = 7,
  system_error = 8,
  invalid_arguments = 9,
  reregistered = 10,
  comparison_unavailable = 11,
};

struct RegistrationOutcome {
  uint32_t outcome = system_error;
  HRESULT hresult = S_OK;
  bool compared = false;
  std::string package_descriptor;
  std::string installed_descriptor;
  size_t hosts = 0;
};

enum class Verb { Register, Unregister };

// Builds above this pass the first test. The desktop-entry facility needs
// no particular system version, so a run here always passes it.
constexpr uint32_t kMinimumBuild = 19041;
constexpr uint32_t kFacilityBuild = UINT32_MAX;

RegistrationOutcome run_registration(Verb verb, const std::string& package_path, const std::string& external_root);
RegistrationOutcome decide_registration(PackageOperations& ops, uint32_t build, Verb verb,
                                        const std::string& package_path, const std::string& external_root);

// Names equal ignoring ASCII case and Publishers equal exactly; for an
// installed package without a known Publisher (its manifest unreadable),
// the publisher ids of the two FullNames equal instead.
bool identity_matches(const InstalledPackage& installed, const PackageIdentity& identity);
// The publisher id of a FullName: its last "_" field ("" without one).
std::string full_name_publisher_id(const std::string& full_name);
// -1, 0 or 1 by major, minor, build, revision.
int compare_versions(const PackageVersion& a, const PackageVersion& b);
bool manifest_details_equal(const UriHandlerManifest& a, const UriHandlerManifest& b);

}  // namespace urireg
