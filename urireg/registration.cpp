/*
 * Decides what one run does with a package and carries it out through PackageOperations.
 * decide_registration reads the package's identity, looks up the installed package, and then
 * either unregisters it or goes on to the signature, identity and version checks. Equal versions
 * go to compare_and_replace, which compares the manifest details. A failed step ends the run at
 * once, and its HRESULT travels in the returned outcome.
 */
#include "urireg/registration.h"

#include <optional>

namespace urireg {
namespace {

RegistrationOutcome ended(uint32_t outcome, HRESULT hr = S_OK) {
  RegistrationOutcome r;
  r.outcome = outcome;
  r.hresult = hr;
  return r;
}

RegistrationOutcome unregister(PackageOperations& ops, const PackageIdentity& identity,
                               const std::optional<InstalledPackage>& installed) {
  if (!installed) return ended(already_absent);
  if (!identity_matches(*installed, identity)) return ended(identity_conflict, E_INVALID_DATA);
  // The name removed is the installed package's own FullName, which may differ from that of the
  // package file.
  if (HRESULT hr = ops.remove_package(installed->full_name); hr != S_OK) return ended(system_error, hr);
  return ended(removed);
}

// Equal versions: the URI-handler details decide.
RegistrationOutcome compare_and_replace(PackageOperations& ops, const PackageIdentity& identity,
                                        const InstalledPackage& installed, const std::string& package_path,
                                        const std::string& external_root) {
  UriHandlerManifest package;
  // This failure is returned through ended, so compared stays false; from here on the outcome says
  // that a comparison was begun.
  if (HRESULT hr = ops.read_package_manifest_details(package_path, &package); hr != S_OK)
    return ended(validation_failed, hr);
  RegistrationOutcome r;
  r.compared = true;
  r.package_descriptor = manifest_descriptor(package);
  r.hosts = package.hosts.size();
  // Sets the result on the shared r and returns a copy, so each later exit also reports the
  // descriptors and host count gathered so far.
  auto with = [&r](uint32_t outcome, HRESULT hr = S_OK) {
    r.outcome = outcome;
    r.hresult = hr;
    return r;
  };
  UriHandlerManifest current;
  if (HRESULT hr = ops.read_installed_manifest_details(installed, &current); hr != S_OK)
    return with(comparison_unavailable, hr);
  r.installed_descriptor = manifest_descriptor(current);
  if (manifest_details_equal(package, current)) return with(already_current);
  if (HRESULT hr = ops.add_package(package_path, external_root); hr != S_OK) return with(system_error, hr);
  // Under an equal FullName this removal would name the package just added. If the removal fails,
  // the new package stays added and the outcome is system_error.
  if (installed.full_name != identity.full_name)
    if (HRESULT hr = ops.remove_package(installed.full_name); hr != S_OK) return with(system_error, hr);
  return with(reregistered);
}

}  // namespace

bool identity_matches(const InstalledPackage& installed, const PackageIdentity& identity) {
  if (ascii_lower(installed.name) != ascii_lower(identity.name)) return false;
  if (!installed.publisher.empty()) return installed.publisher == identity.publisher;
  // No readable manifest: the publisher id its FullName carries (a hash of
  // the Publisher) is all that is known of it.
  const std::string id = full_name_publisher_id(installed.full_name);
  // The test for an empty id matters: two FullNames without "_" both give "" and would otherwise
  // count as the same publisher.
  return !id.empty() && id == full_name_publisher_id(identity.full_name);
}

std::string full_name_publisher_id(const std::string& full_name) {
  const size_t last = full_name.rfind('_');
  return last == std::string::npos ? std::string() : full_name.substr(last + 1);
}

int compare_versions(const PackageVersion& a, const PackageVersion& b) {
  const uint64_t x = version_to_u64(a), y = version_to_u64(b);
  // Compared, not subtracted: an unsigned 64-bit difference would neither go negative nor fit an
  // int.
  return x < y ? -1 : x > y ? 1 : 0;
}

bool manifest_details_equal(const UriHandlerManifest& a, const UriHandlerManifest& b) {
  return a.application_id == b.application_id && a.executable == b.executable && a.handler_name == b.handler_name &&
         a.parameters == b.parameters && a.hosts == b.hosts;
}

RegistrationOutcome decide_registration(PackageOperations& ops, uint32_t build, Verb verb,
                                        const std::string& package_path, const std::string& external_root) {
  if (build < kMinimumBuild) return ended(unsupported_os);
  if (!is_absolute_path(package_path) || !is_absolute_path(external_root))
    return ended(invalid_arguments, E_INVALIDARG);

  PackageIdentity identity;
  if (HRESULT hr = ops.read_package_identity(package_path, &identity); hr != S_OK)
    return ended(validation_failed, hr);
  std::optional<InstalledPackage> installed;
  if (HRESULT hr = ops.find_installed_package(identity, &installed); hr != S_OK) return ended(system_error, hr);

  // Unregistering leaves before the signature check, so a removal needs the package file only for
  // its identity.
  if (verb == Verb::Unregister) return unregister(ops, identity, installed);

  if (HRESULT hr = ops.verify_package_signature(package_path); hr != S_OK) return ended(validation_failed, hr);
  if (!installed) {
    if (HRESULT hr = ops.add_package(package_path, external_root); hr != S_OK) return ended(system_error, hr);
    return ended(registered);
  }
  if (!identity_matches(*installed, identity)) return ended(identity_conflict, E_INVALID_DATA);
  switch (compare_versions(installed->version, identity.version)) {
    case 1:
      return ended(already_current);
    case -1:
      if (HRESULT hr = ops.add_package(package_path, external_root); hr != S_OK) return ended(system_error, hr);
      return ended(updated);
    default:
      return compare_and_replace(ops, identity, *installed, package_path, external_root);
  }
}

RegistrationOutcome run_registration(Verb verb, const std::string& package_path, const std::string& external_root) {
  FreedesktopPackageOperations ops;
  return decide_registration(ops, kFacilityBuild, verb, package_path, external_root);
}

}  // namespace urireg
