// Reconciliation of an install record with what detection observed: the outcome table, the
// inputs handed back untouched, and the case-insensitive key comparison.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "operations/reconcile/reconcile.hpp"

namespace {

namespace reconcile = tervalune_solmere_hub::operations::reconcile;
using reconcile::AppInstallEntry;
using reconcile::ObservedInstallation;
using reconcile::ReconcileOutcome;
using tervalune_solmere_hub::state::schema::InstalledIdentity;
using tervalune_solmere_hub::state::schema::InstallerKind;

constexpr std::string_view kPath = "/Applications/Tervalune/Quennet.app";

// The defaults (version 1.2.0, no identity, kPath) match recorded's defaults, so a pair built with
// the same kind is Consistent. The version must parse.
ObservedInstallation observed(InstallerKind kind, std::optional<std::string_view> version = "1.2.0",
                              std::optional<InstalledIdentity> identity = std::nullopt,
                              std::string_view path = kPath) {
  ObservedInstallation o;
  o.path = std::string(path);
  o.identity = std::move(identity);
  if (version) o.version = semver::parse(*version).value();
  o.installer_kind = kind;
  return o;
}

// The version is kept as text, so the tests can record one that does not parse.
AppInstallEntry recorded(std::optional<InstallerKind> kind, std::optional<std::string> version = "1.2.0",
                         std::optional<InstalledIdentity> identity = std::nullopt, std::string path = std::string(kPath)) {
  AppInstallEntry e;
  e.app_id = "quennet";
  e.install_path = std::move(path);
  e.installed_version = std::move(version);
  e.installer_kind = kind;
  e.install_identity = std::move(identity);
  return e;
}

// Only the product code is set; the other two fields stay empty.
InstalledIdentity msi(std::optional<std::string> product_code) {
  return {InstalledIdentity::WindowsMsi{std::move(product_code), std::nullopt, std::nullopt}};
}
// Only the uninstall key is set.
InstalledIdentity nsis(std::optional<std::string> uninstall_key) {
  return {InstalledIdentity::WindowsNsis{std::move(uninstall_key), std::nullopt}};
}
InstalledIdentity deb() { return {InstalledIdentity::DebianPackage{"quennet"}}; }

struct ReconcileCase {
  std::string name;
  std::optional<ObservedInstallation> observed;
  std::optional<AppInstallEntry> entry;
  ReconcileOutcome outcome;
};

std::vector<ReconcileCase> cases() {
  using K = InstallerKind;
  using O = ReconcileOutcome;
  // The key is used only as an opaque string for the case-comparison tests.
  const std::string code = "{6F1C2A55-0B7D-4E1A-9C1B-1D2E3F405162}";
  std::string lower_code = code;
  // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
  for (char& c : lower_code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A matching MSI/NSIS key, ignoring case, across kinds gives Stale, while a different or absent
  // key gives Conflict. Paths compare exactly, so a trailing slash, or even two empty paths, give
  // Stale. An unparsable recorded version counts as Stale against a present one and as absent
  // against none.
  return {
      {"nothing at all", std::nullopt, std::nullopt, O::Consistent},
      {"a record only", std::nullopt, recorded(K::MacApp), O::Stale},
      {"an observation only", observed(K::MacApp), std::nullopt, O::Untracked},
      {"the same everything", observed(K::MacApp), recorded(K::MacApp), O::Consistent},
      {"MSI record, NSIS observed, keys equal but for case", observed(K::Nsis, "1.2.0", nsis(lower_code)),
       recorded(K::Msi, "1.2.0", msi(code)), O::Stale},
      {"NSIS record, MSI observed, keys equal", observed(K::Msi, "1.2.0", msi(code)),
       recorded(K::Nsis, "1.2.0", nsis(code)), O::Stale},
      {"MSI and NSIS with different keys", observed(K::Nsis, "1.2.0", nsis("other")),
       recorded(K::Msi, "1.2.0", msi(code)), O::Conflict},
      {"MSI and NSIS with a key absent", observed(K::Nsis, "1.2.0", nsis(std::nullopt)),
       recorded(K::Msi, "1.2.0", msi(code)), O::Conflict},
      {"MSI and NSIS with an identity absent", observed(K::Nsis, "1.2.0", std::nullopt),
       recorded(K::Msi, "1.2.0", msi(code)), O::Conflict},
      {"MSI and NSIS kinds, both identities MSI", observed(K::Nsis, "1.2.0", msi(code)),
       recorded(K::Msi, "1.2.0", msi(code)), O::Conflict},
      {"deb against rpm", observed(K::Rpm, "1.2.0", deb()), recorded(K::Deb, "1.2.0", deb()), O::Conflict},
      {"appimage against deb", observed(K::Deb), recorded(K::AppImage), O::Conflict},
      {"msi against macapp is no conflict", observed(K::MacApp), recorded(K::Msi), O::Stale},
      {"msi against unknown is no conflict", observed(K::Unknown), recorded(K::Msi), O::Stale},
      {"recorded kind absent", observed(K::MacApp), recorded(std::nullopt), O::Stale},
      {"trailing slash on the recorded path", observed(K::MacApp), recorded(K::MacApp, "1.2.0", std::nullopt,
                                                                               std::string(kPath) + "/"),
       O::Stale},
      {"empty recorded path", observed(K::MacApp, "1.2.0", std::nullopt, ""),
       recorded(K::MacApp, "1.2.0", std::nullopt, ""), O::Stale},
      {"another path", observed(K::MacApp), recorded(K::MacApp, "1.2.0", std::nullopt, "/Applications/Quennet.app"),
       O::Stale},
      {"recorded version that does not parse", observed(K::MacApp, "1.2.0"), recorded(K::MacApp, "1.2"), O::Stale},
      {"versions differ in build metadata", observed(K::MacApp, "1.2.0+5"), recorded(K::MacApp, "1.2.0"), O::Stale},
      {"versions differ", observed(K::MacApp, "1.3.0"), recorded(K::MacApp, "1.2.0"), O::Stale},
      {"observed version unknown", observed(K::MacApp, std::nullopt), recorded(K::MacApp, "1.2.0"), O::Stale},
      {"neither has a version", observed(K::MacApp, std::nullopt), recorded(K::MacApp, std::nullopt), O::Consistent},
      {"neither version parses nor is present", observed(K::MacApp, std::nullopt), recorded(K::MacApp, "latest"),
       O::Consistent},
  };
}

TEST(Reconcile, ClassifiesByTheFirstRuleThatDecides) {
  for (const ReconcileCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto state = reconcile::reconcile_app_installation(c.observed, c.entry);
    EXPECT_EQ(state.outcome, c.outcome);
    // The observed value and the entry are handed back unchanged, next to the outcome.
    EXPECT_EQ(state.observed, c.observed);
    EXPECT_EQ(state.entry, c.entry);
  }
}

// A path that is not valid UTF-8 is compared through its lossy text, as it was recorded.
TEST(Reconcile, AnInvalidUtf8PathComparesAsItsLossyText) {
  const std::string raw = "/Applications/Tervalune/Qu\xFFnnet.app";
  // The same path with the invalid byte replaced by a three-byte sequence; the two compare equal
  // only if the raw path is converted before comparing.
  const std::string lossy = "/Applications/Tervalune/Qu\xEF\xBF\xBDnnet.app";
  const auto matching = reconcile::reconcile_app_installation(
      observed(InstallerKind::MacApp, "1.2.0", std::nullopt, raw),
      recorded(InstallerKind::MacApp, "1.2.0", std::nullopt, lossy));
  EXPECT_EQ(matching.outcome, ReconcileOutcome::Consistent);
}

TEST(Reconcile, KeysMatchByteForByteIgnoringAsciiCase) {
  struct KeyCase {
    std::optional<std::string> left;
    std::optional<std::string> right;
    bool match;
  };
  // nullopt never matches, not even another nullopt, while two empty strings do match. "@[`{" are
  // the characters just outside A–Z and a–z, and "@" against "`" shows folding is not a plain bit
  // flip on every byte.
  const std::vector<KeyCase> keys{
      {"{ABC-def-123}", "{abc-DEF-123}", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"abc", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"a-b", "a_b", false},
      // Only ASCII letters fold: Ä (C3 84) and ä (C3 A4) stay different.
      {"\xC3\x84", "\xC3\xA4", false},
      {"@[`{", "@[`{", true},
      {"@", "`", false},
  };
  for (const KeyCase& k : keys) {
    // Prints both keys on failure, since a loop gives no per-case name.
    EXPECT_EQ(reconcile::keys_match(k.left, k.right), k.match)
        << k.left.value_or("<none>") << " / " << k.right.value_or("<none>");
  }
}

}  // namespace
