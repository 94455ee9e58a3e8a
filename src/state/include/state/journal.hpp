// The operation journal operations.json: the install pipeline records how far each install
// got and removes the entry once the install record is written, so that an install cut short
// by a quit or a crash is still known at the next start. Start-up recovery judges every entry
// by what is installed now, drops the settled ones and keeps the doubtful ones.
//
// The journal never changes apps.json. Like the install-state file it is rewritten whole
// through a temporary file and a rename, under the same per-file lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/model.hpp"
#include "state/persistence.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::state::journal {

inline constexpr std::string_view kJournalFileName = "operations.json";

// operations.json in the state folder; nothing without a data folder.
std::optional<std::filesystem::path> journal_path(const persistence::DataDir& data_dir);

// ---- entries ----

// Reads the journal at `path`. A missing file, or one that cannot be read or parsed in any
// way, gives an empty list (without a log line).
std::vector<schema::PendingInstallOperation> load_ops_or_empty(const std::filesystem::path& path);

// The journal of the state folder; an empty list without a data folder.
std::vector<schema::PendingInstallOperation> load_pending();
std::vector<schema::PendingInstallOperation> load_pending(const persistence::DataDir& data_dir);

// Replaces the first entry with the same operation id in place, or appends the entry, and
// rewrites the journal. A damaged journal is replaced by the new list.
[[nodiscard]] persistence::Result<void> record(const schema::PendingInstallOperation& operation);
[[nodiscard]] persistence::Result<void> record(const schema::PendingInstallOperation& operation,
                                               const persistence::DataDir& data_dir);

// Drops every entry with that operation id and rewrites the journal, also when none matched.
[[nodiscard]] persistence::Result<void> remove(const schema::Uuid& operation_id);
[[nodiscard]] persistence::Result<void> remove(const schema::Uuid& operation_id, const persistence::DataDir& data_dir);

// ---- start-up recovery ----

// The verdict on one journal entry.
struct RecoveryDecision {
  enum class Kind : std::uint8_t {
    Finalized,      // installed with the journalled installer kind; entry dropped
    Interrupted,    // application not in the catalogue, or nothing installed; entry dropped
    Indeterminate,  // installed, but of an unknown or other kind, or needing repair; entry kept
  };

  Kind kind = Kind::Interrupted;
  schema::Uuid operation_id;

  friend bool operator==(const RecoveryDecision&, const RecoveryDecision&) = default;
};

// "Finalized", "Interrupted", "Indeterminate".
std::string_view variant_name(RecoveryDecision::Kind kind);
// The variant name with the lower-case hyphenated operation id in parentheses, e.g.
// "Finalized(0f8fad5b-d9cb-469f-a165-70867728950e)".
std::string debug_string(const RecoveryDecision& decision);

// What recovery needs to know about an installed copy.
struct ObservedCopy {
  std::optional<schema::InstallerKind> installer_kind;
  bool needs_repair = false;
};

// The catalogue lookup and the installed-copy detection that recovery relies on.
struct RecoveryServices {
  // The catalogue entry with exactly that id, or nothing when the lookup fails for any reason.
  std::function<std::optional<manifest::AppEntry>(std::string_view app_id)> find_app;
  // The installed copy of an application, or nothing when none is found.
  std::function<std::optional<ObservedCopy>(const manifest::AppEntry& entry)> detect_installed;
  // Finishes or undoes the bundle swap of an entry that names one (target_path and
  // staging_path set), so that its target holds a whole bundle and no staging or aside folder
  // is left; called before the entry is judged.
  std::function<void(const schema::PendingInstallOperation& entry)> settle_swap;
};

// Judges every journal entry in file order, after settling the bundle swap it names, and
// rewrites the journal with the entries it keeps, at every start (an empty journal is written
// as []). Fails only without a data folder or when that write fails; the decisions are then
// dropped.
[[nodiscard]] persistence::Result<std::vector<RecoveryDecision>> recover_on_startup(
    const RecoveryServices& services, const persistence::DataDir& data_dir);

}  // namespace tervalune_solmere_hub::state::journal
