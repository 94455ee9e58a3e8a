/*
 * Chooses how an installed copy moves from one installer kind to another. strategy_for gives
 * InPlace when the kinds match, otherwise the catalogue entry's macOS migration strategy when set,
 * otherwise table_strategy's family rule.
 */
#include "state/migration.hpp"

namespace tervalune_solmere_hub::state::migration {
namespace {

using schema::InstallerKind;

bool is_windows_kind(InstallerKind kind) { return kind == InstallerKind::Msi || kind == InstallerKind::Nsis; }

bool is_linux_kind(InstallerKind kind) {
  return kind == InstallerKind::Deb || kind == InstallerKind::Rpm || kind == InstallerKind::AppImage;
}

std::optional<MigrationStrategy> catalogue_override(const manifest::AppEntry& entry) {
  if (!entry.installation || !entry.installation->macos) return std::nullopt;
  return entry.installation->macos->migration_strategy;
}

}  // namespace

MigrationStrategy table_strategy(InstallerKind from, InstallerKind to) {
  if (from == to) return MigrationStrategy::InPlace;
  // Both Windows kinds or both Linux kinds defer until an update: Deb to Rpm gives
  // DeferUntilUpdate, while Msi to Deb gives Unsupported.
  const bool same_family = (is_windows_kind(from) && is_windows_kind(to)) || (is_linux_kind(from) && is_linux_kind(to));
  return same_family ? MigrationStrategy::DeferUntilUpdate : MigrationStrategy::Unsupported;
}

MigrationStrategy strategy_for(InstallerKind from, InstallerKind to, const manifest::AppEntry& entry) {
  // Matching kinds never consult the catalogue override.
  if (from == to) return MigrationStrategy::InPlace;
  if (auto chosen = catalogue_override(entry)) return *chosen;
  return table_strategy(from, to);
}

}  // namespace tervalune_solmere_hub::state::migration
