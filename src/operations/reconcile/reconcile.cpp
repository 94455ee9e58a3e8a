/*
 * reconcile_app_installation classifies a recorded install entry against the detected installation
 * and returns both inputs unchanged, together with the outcome. classify handles the cases where
 * one or both sides are missing. When both exist, compare_both checks in order: a same-family
 * installer switch not proven by identity is a Conflict; after that, version, installer kind and
 * path must each match, or the result is Stale. keys_match is also public and, during the identity
 * check, compares the MSI product code with the NSIS uninstall key.
 */
#include "operations/reconcile/reconcile.hpp"

#include <utility>

#include "semver/semver.hpp"
#include "sjson/text.hpp"

namespace tervalune_solmere_hub::operations::reconcile {
namespace {

using state::schema::InstalledIdentity;
using state::schema::InstallerKind;

bool is_linux_package_kind(InstallerKind kind) {
  return kind == InstallerKind::Deb || kind == InstallerKind::Rpm || kind == InstallerKind::AppImage;
}

bool is_windows_kind(InstallerKind kind) { return kind == InstallerKind::Msi || kind == InstallerKind::Nsis; }

// Two different installers of one platform family: the two Windows kinds, or two of the
// Linux package kinds.
bool same_family_different_kinds(const std::optional<InstallerKind>& observed, const std::optional<InstallerKind>& recorded) {
  // Equal kinds, or a missing kind on either side, never count. Deb against Rpm counts; Msi
  // against Deb does not.
  if (!observed || !recorded || *observed == *recorded) return false;
  return (is_windows_kind(*observed) && is_windows_kind(*recorded)) ||
         (is_linux_package_kind(*observed) && is_linux_package_kind(*recorded));
}

// An MSI and an NSIS identity whose product code and uninstall key name the same product.
bool identities_prove_same_product(const std::optional<InstalledIdentity>& observed,
                                   const std::optional<InstalledIdentity>& recorded) {
  if (!observed || !recorded) return false;
  const auto* msi = observed->get_if<InstalledIdentity::WindowsMsi>();
  const auto* nsis = recorded->get_if<InstalledIdentity::WindowsNsis>();
  // The observed-MSI and recorded-NSIS pairing is tried first, then the swapped pairing. Two MSI
  // identities, or two NSIS identities, therefore never prove the same product.
  if (!msi || !nsis) {
    msi = recorded->get_if<InstalledIdentity::WindowsMsi>();
    nsis = observed->get_if<InstalledIdentity::WindowsNsis>();
  }
  return msi && nsis && keys_match(msi->product_code, nsis->uninstall_key);
}

// A recorded version that is not a semantic version counts as no version.
std::optional<semver::Version> recorded_version(const AppInstallEntry& entry) {
  if (!entry.installed_version) return std::nullopt;
  return semver::parse(*entry.installed_version);
}

ReconcileOutcome compare_both(const ObservedInstallation& observed, const AppInstallEntry& entry) {
  if (same_family_different_kinds(observed.installer_kind, entry.installer_kind) &&
      !identities_prove_same_product(observed.identity, entry.install_identity)) {
    return ReconcileOutcome::Conflict;
  }
  // Two missing versions pass this check. A recorded text that does not parse compares as no
  // version, so it gives Stale against any observed version.
  if (observed.version != recorded_version(entry)) return ReconcileOutcome::Stale;
  if (observed.installer_kind != entry.installer_kind) return ReconcileOutcome::Stale;
  // Compared as written: no trimming, no normalising of the recorded path.
  const std::string observed_path = sjson::to_valid_utf8(observed.path.native());
  // An empty recorded path never matches, so an entry without a path stays Stale even when version
  // and kind agree.
  if (!entry.install_path.empty() && entry.install_path == observed_path) return ReconcileOutcome::Consistent;
  return ReconcileOutcome::Stale;
}

ReconcileOutcome classify(const std::optional<ObservedInstallation>& observed, const std::optional<AppInstallEntry>& entry) {
  if (!observed && !entry) return ReconcileOutcome::Consistent;
  if (!observed) return ReconcileOutcome::Stale;
  if (!entry) return ReconcileOutcome::Untracked;
  return compare_both(*observed, *entry);
}

// Only A to Z are folded; every other byte, including the bytes of multibyte UTF-8 characters,
// must match exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

ReconciledInstallState reconcile_app_installation(std::optional<ObservedInstallation> observed,
                                                  std::optional<AppInstallEntry> entry) {
  const ReconcileOutcome outcome = classify(observed, entry);
  return ReconciledInstallState{std::move(entry), std::move(observed), outcome};
}

bool keys_match(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  // Keys of different lengths fail before any byte is compared. "ABC" and "abc" match; a missing
  // key never matches anything.
  if (!left || !right || left->size() != right->size()) return false;
  for (std::size_t i = 0; i < left->size(); ++i) {
    if (ascii_lower((*left)[i]) != ascii_lower((*right)[i])) return false;
  }
  return true;
}

}  // namespace tervalune_solmere_hub::operations::reconcile
