// The install policy: the action for an installed copy and a release, before the download
// (only decisions the artifact cannot change) and after it, one table of cases.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "operations/policy/policy.hpp"

namespace {

namespace policy = tervalune_solmere_hub::operations::policy;
using policy::InstallAction;
using policy::InstallerKind;
using policy::ObservedInstallation;

// Every version literal in the tables is expected to parse.
semver::Version version(std::string_view text) { return semver::parse(text).value(); }

// Builds an installation at a fixed path. A nullopt version or kind means it was not observed, and
// a nullopt kind is distinct from InstallerKind::Unknown.
ObservedInstallation installed(std::optional<std::string_view> at_version, std::optional<InstallerKind> kind,
                               bool needs_repair = false) {
  ObservedInstallation observed;
  observed.path = "/Applications/Tervalune/Quennet.app";
  if (at_version) observed.version = version(*at_version);
  observed.installer_kind = kind;
  observed.needs_repair = needs_repair;
  return observed;
}

struct PolicyCase {
  std::string name;
  std::optional<ObservedInstallation> observed;
  std::string_view release;
  InstallerKind release_kind;
  // nullopt means the decision has to wait for the downloaded artifact.
  std::optional<InstallAction> before_download;
  InstallAction action;
};

std::vector<PolicyCase> cases() {
  using K = InstallerKind;
  using A = InstallAction;
  // Repair wins even over an installed 9.0.0. Build metadata makes 1.4.0+7 newer than 1.4.0, so
  // the result is Update. A pre-release ranks below its release, so the result is
  // DowngradeRequired. rc.10 outranks rc.2 numerically. With equal versions, an Unknown release
  // kind gives MigrateInstaller after the download, while an unobserved or Unknown installed kind
  // gives AlreadyCurrent.
  return {
      {"nothing installed", std::nullopt, "1.0.0", K::MacApp, std::nullopt, A::Install},
      {"nothing installed, unknown release kind", std::nullopt, "0.0.0", K::Unknown, std::nullopt, A::Install},
      {"repair comes before the version rows", installed("9.0.0", K::MacApp, true), "1.0.0", K::MacApp, std::nullopt,
       A::Repair},
      {"no installed version", installed(std::nullopt, K::MacApp), "1.0.0", K::MacApp, std::nullopt, A::Reinstall},
      {"installed newer", installed("2.0.0", K::MacApp), "1.9.9", K::MacApp, A::DowngradeRequired,
       A::DowngradeRequired},
      {"installed newer, whatever the artifact", installed("2.0.0", std::nullopt), "1.9.9", K::Unknown,
       A::DowngradeRequired, A::DowngradeRequired},
      {"installed older", installed("1.3.9", K::MacApp), "1.4.0", K::MacApp, std::nullopt, A::Update},
      {"build metadata counts", installed("1.4.0", K::MacApp), "1.4.0+7", K::MacApp, std::nullopt, A::Update},
      {"a pre-release ranks lower", installed("1.4.0", K::MacApp), "1.4.0-rc.1", K::MacApp, A::DowngradeRequired,
       A::DowngradeRequired},
      {"pre-releases by precedence", installed("1.4.0-rc.2", K::MacApp), "1.4.0-rc.10", K::MacApp, std::nullopt,
       A::Update},
      {"same version and kind", installed("1.4.0", K::MacApp), "1.4.0", K::MacApp, A::AlreadyCurrent,
       A::AlreadyCurrent},
      {"same version, URL does not tell the kind", installed("1.4.0", K::MacApp), "1.4.0", K::Unknown, std::nullopt,
       A::MigrateInstaller},
      {"same version, observed kind unknown", installed("1.4.0", std::nullopt), "1.4.0", K::MacApp, std::nullopt,
       A::AlreadyCurrent},
      {"same version, other kind", installed("1.4.0", K::Msi), "1.4.0", K::MacApp, std::nullopt, A::MigrateInstaller},
      {"same version, both unknown", installed("1.4.0", K::Unknown), "1.4.0", K::Unknown, std::nullopt,
       A::AlreadyCurrent},
  };
}

TEST(InstallPolicy, DecidesByTheFirstRowThatHolds) {
  // Only DowngradeRequired and AlreadyCurrent are decided before the download; every other row
  // stays open until the artifact is seen.
  for (const PolicyCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const semver::Version release = version(c.release);
    EXPECT_EQ(policy::plan_pre_download(c.observed, release, c.release_kind), c.before_download);
    EXPECT_EQ(policy::determine_install_action(c.observed, release, c.release_kind), c.action);
    // Post-download planning gives the same action as determine_install_action for the same
    // inputs.
    EXPECT_EQ(policy::plan_post_download(c.observed, release, c.release_kind), c.action);
  }
}

// The pipeline's path when the URL says nothing: planned as a migration, downloaded, and
// found current once the artifact shows the same kind.
TEST(InstallPolicy, AnUnknownHintIsSettledByTheInspectedKind) {
  const auto observed = std::optional(installed("1.4.0", InstallerKind::MacApp));
  const auto release = version("1.4.0");
  // The Unknown hint defers the decision before the download.
  EXPECT_EQ(policy::plan_pre_download(observed, release, InstallerKind::Unknown), std::nullopt);
  EXPECT_EQ(policy::determine_install_action(observed, release, InstallerKind::Unknown), InstallAction::MigrateInstaller);
  // Once inspection shows MacApp, the same inputs settle as AlreadyCurrent.
  EXPECT_EQ(policy::plan_post_download(observed, release, InstallerKind::MacApp), InstallAction::AlreadyCurrent);
}

}  // namespace
