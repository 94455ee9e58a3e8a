// How an installed copy moves to a release built with another installer technology: a fixed
// table of installer-kind pairs, which the catalogue entry's macOS installation record can
// override.
#pragma once

#include "manifest/model.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::state::migration {

// The catalogue field's type (JSON "in_place", "uninstall_then_install", "defer_until_update",
// "unsupported").
using MigrationStrategy = manifest::MigrationStrategy;

// The table alone: InPlace for equal kinds; DeferUntilUpdate between the two Windows kinds
// and among the three Linux kinds; Unsupported for everything else.
MigrationStrategy table_strategy(schema::InstallerKind from, schema::InstallerKind to);

// The decision: equal kinds always give InPlace; otherwise the `migration_strategy` of the
// entry's macOS installation record when it has one, else the table's answer. No side
// effects, no failure.
MigrationStrategy strategy_for(schema::InstallerKind from, schema::InstallerKind to, const manifest::AppEntry& entry);

}  // namespace tervalune_solmere_hub::state::migration
