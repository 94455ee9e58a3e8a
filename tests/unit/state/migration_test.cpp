// The installer-migration decision: the fixed table over every pair of kinds and the
// catalogue's macOS override.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/migration.hpp"

namespace {

namespace manifest = tervalune_solmere_hub::manifest;
namespace migration = tervalune_solmere_hub::state::migration;
using K = tervalune_solmere_hub::state::schema::InstallerKind;
using S = manifest::MigrationStrategy;

// The kinds in the order the table below uses for its rows and columns, so table[from][to]
// describes kAllKinds[from] to kAllKinds[to]. A new kind must be added here and as a row and a
// column in the table.
constexpr K kAllKinds[] = {K::Msi, K::Nsis, K::Deb, K::Rpm, K::AppImage, K::MacApp, K::Unknown};

// An entry with no installation config at all, so strategy_for has no platform record to consult
// and must return what the fixed table gives.
manifest::AppEntry plain_entry() {
  manifest::AppEntry entry;
  entry.id = "lumaro";
  entry.display_name = "Lumaro";
  return entry;
}

// The macOS record is built whenever with_macos_record is true, even when its strategy is nullopt.
// That gives the "macOS record without a strategy" case. The Windows and Linux records exist only
// when a strategy is passed for them.
manifest::AppEntry entry_with(std::optional<S> macos, std::optional<S> windows = std::nullopt,
                              std::optional<S> linux_strategy = std::nullopt, bool with_macos_record = true) {
  auto entry = plain_entry();
  manifest::AppInstallationConfig installation;
  if (with_macos_record) installation.macos = manifest::AppPlatformInstallationConfig{{}, {}, 30, macos};
  if (windows) installation.windows = manifest::AppPlatformInstallationConfig{{}, {}, {}, windows};
  if (linux_strategy) installation.linux = manifest::AppPlatformInstallationConfig{{}, {}, {}, linux_strategy};
  entry.installation = installation;
  return entry;
}

TEST(MigrationTableTest, EveryPairOfKinds) {
  // Rows `from`, columns `to`, in declared order: Msi Nsis Deb Rpm AppImage MacApp Unknown.
  constexpr char I = 'I', D = 'D', U = 'U';
  const char table[7][7] = {
      /* Msi      */ {I, D, U, U, U, U, U},
      /* Nsis     */ {D, I, U, U, U, U, U},
      /* Deb      */ {U, U, I, D, D, U, U},
      /* Rpm      */ {U, U, D, I, D, U, U},
      /* AppImage */ {U, U, D, D, I, U, U},
      /* MacApp   */ {U, U, U, U, U, I, U},
      /* Unknown  */ {U, U, U, U, U, U, I},
  };
  const auto entry = plain_entry();
  for (int from = 0; from < 7; ++from) {
    for (int to = 0; to < 7; ++to) {
      const S expected = table[from][to] == I ? S::InPlace : table[from][to] == D ? S::DeferUntilUpdate : S::Unsupported;
      // The trace shows indices, so "2 -> 3" means Deb to Rpm.
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      EXPECT_EQ(migration::table_strategy(kAllKinds[from], kAllKinds[to]), expected);
      // With no installation config, strategy_for must agree with table_strategy for every pair.
      EXPECT_EQ(migration::strategy_for(kAllKinds[from], kAllKinds[to], entry), expected);
    }
  }
}

TEST(MigrationOverrideTest, MacosRecordOverridesEveryPairOfDifferentKinds) {
  // Each strategy is tried as the macOS override, including Unsupported, so the test can tell an
  // override from a table value.
  for (S chosen : {S::InPlace, S::UninstallThenInstall, S::DeferUntilUpdate, S::Unsupported}) {
    const auto entry = entry_with(chosen);
    for (K from : kAllKinds) {
      for (K to : kAllKinds) {
        // A same-kind pair stays InPlace whatever the override says, even Unknown to Unknown.
        // Every other pair takes the chosen value, including pairs the table calls Unsupported.
        const S expected = from == to ? S::InPlace : chosen;
        EXPECT_EQ(migration::strategy_for(from, to, entry), expected)
            << manifest::debug_name(chosen) << " " << static_cast<int>(from) << "->" << static_cast<int>(to);
      }
    }
  }
}

TEST(MigrationOverrideTest, NamedCases) {
  struct Case {
    const char* name;
    K from;
    K to;
    manifest::AppEntry entry;
    S expected;
  };
  // Only a macOS record's strategy overrides the table. Windows-only and Linux-only records change
  // nothing. A macOS record with no strategy falls back to the table, and a macOS strategy beats a
  // Windows one.
  const std::vector<Case> cases = {
      {"equal unknown kinds ignore an override", K::Unknown, K::Unknown, entry_with(S::Unsupported), S::InPlace},
      {"nsis to msi", K::Nsis, K::Msi, plain_entry(), S::DeferUntilUpdate},
      {"msi to deb", K::Msi, K::Deb, plain_entry(), S::Unsupported},
      {"appimage to rpm", K::AppImage, K::Rpm, plain_entry(), S::DeferUntilUpdate},
      {"deb to deb", K::Deb, K::Deb, plain_entry(), S::InPlace},
      {"unknown to macapp", K::Unknown, K::MacApp, plain_entry(), S::Unsupported},
      {"unknown to macapp, overridden", K::Unknown, K::MacApp, entry_with(S::UninstallThenInstall),
       S::UninstallThenInstall},
      {"only a windows record", K::Nsis, K::Msi, entry_with(std::nullopt, S::InPlace, std::nullopt, false),
       S::DeferUntilUpdate},
      {"only a linux record", K::Deb, K::MacApp, entry_with(std::nullopt, std::nullopt, S::InPlace, false),
       S::Unsupported},
      {"macos record without a strategy", K::Msi, K::Nsis, entry_with(std::nullopt, S::Unsupported),
       S::DeferUntilUpdate},
      {"macos strategy wins over windows", K::Msi, K::Nsis, entry_with(S::Unsupported, S::InPlace), S::Unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(migration::strategy_for(c.from, c.to, c.entry), c.expected) << c.name;
  }
}

TEST(MigrationOverrideTest, CatalogueJsonOverrideIsHonoured) {
  // The raw string goes through the real manifest parser, so the snake_case "defer_until_update"
  // must map to S::DeferUntilUpdate.
  auto parsed = manifest::parse_app_manifest(R"({"apps": [{"id": "lumaro", "display_name": "Lumaro",
      "description": "d", "coming_soon": false, "early_access": false, "installation": {"macos": {"migration_strategy": "defer_until_update"}}}]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  // The table gives Unsupported for MacApp to Unknown, so DeferUntilUpdate here can only come from
  // the parsed override.
  EXPECT_EQ(migration::strategy_for(K::MacApp, K::Unknown, parsed->apps.at(0)), S::DeferUntilUpdate);
  EXPECT_EQ(migration::strategy_for(K::MacApp, K::MacApp, parsed->apps.at(0)), S::InPlace);
}

}  // namespace
