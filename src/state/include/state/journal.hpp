// The operation journal operations.json: the install pipeline records how far each install
// got and removes the entry once the install record is written, so that an install cut short
// by a quit or a crash is still known at the next start. Start-up recovery judges every entry
// by what is installed now, drops the settled ones and keeps the doubtful ones.
//
// The journal never changes apps.json. Like the install-state file it is rewritten whole
// through a temporary file and a rename, under the same per-file lock.
//
// The bundle paths an entry names are read back from a file that anything may have damaged:
// recovery settles a swap only for names that are the target's own hidden siblings, and
// leaves everything else on disk as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/disk.hpp"
#include "disk/tree_swap.hpp"
#include "manifest/model.hpp"
#include "state/persistence.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::state::journal {

inline constexpr std::string_view kJournalFileName = "operations.json";

// operations.json in the state folder; nothing without a data folder.
std::optional<std::filesystem::path> journal_path(const persistence::DataDir& data_dir);

// ---- entries ----

// Reads the journal at `path`. A missing file, or one that cannot be read or parsed in any
// way, gives an empty list (without a log line). An entry's optional key with an invalid value
// (schema::read_journal_document) is taken as unknown, with a WARN "Journal entry holds an
// invalid value; it is taken as unknown" naming the entry and the key.
std::vector<schema::PendingInstallOperation> load_ops_or_empty(const std::filesystem::path& path);

// The journal of the state folder; an empty list without a data folder.
std::vector<schema::PendingInstallOperation> load_pending();
std::vector<schema::PendingInstallOperation> load_pending(const persistence::DataDir& data_dir);

// Replaces the first entry with the same operation id in place, or appends the entry, and
// rewrites the journal. A journal that cannot be read at all is first kept beside itself (see
// recover_on_startup) and then replaced by the new list; when it cannot be kept, it is left
// as it is and that failure is the result. One the system failed to read (its permissions, an
// I/O error) is left as it is too, and that failure is the result.
[[nodiscard]] persistence::Result<void> record(const schema::PendingInstallOperation& operation);
[[nodiscard]] persistence::Result<void> record(const schema::PendingInstallOperation& operation,
                                               const persistence::DataDir& data_dir);

// Drops every entry with that operation id and rewrites the journal, also when none matched
// (a journal that cannot be read is kept beside itself first, as record does).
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

// An application's busy mark (the one that keeps the installs and uninstalls of other hub
// processes out) as recovery asks for it before it touches one of the application's entries.
struct AppMark {
  // Another hub process holds the mark: the entry is that process's install under way, not
  // the leftover of a crash.
  bool held_elsewhere = false;
  // The mark as this process holds it, until the value goes; empty when it could not be made
  // at all (recovery then goes on without it).
  disk::ProcessLock held;
};

// The catalogue lookup and the installed-copy detection that recovery relies on.
struct RecoveryServices {
  // The catalogue entry with exactly that id, or nothing when the lookup fails for any reason.
  std::function<std::optional<manifest::AppEntry>(std::string_view app_id)> find_app;
  // The installed copy of an application, or nothing when none is found.
  std::function<std::optional<ObservedCopy>(const manifest::AppEntry& entry)> detect_installed;
  // Takes the application's busy mark. Without this service no entry counts as busy.
  std::function<AppMark(std::string_view app_id)> mark_app_busy;
  // Finishes or undoes a bundle swap that a crash cut short, so that its target holds a whole
  // bundle and no staging or aside folder is left; false when something could not be done
  // (the entry then stays for the next start to try again). Called before the entry is
  // judged, and only with names that are safe to settle: an absolute ".app" target and its
  // own hidden staging and aside siblings (disk::tree_swap::names_belong_together).
  // `new_bundle` is the entry's bundleMode with the folder it was taken from: the new bundle,
  // if it is that folder and at the target, gets that mode back.
  std::function<bool(const disk::tree_swap::SwapPaths& paths, const std::optional<schema::BundleMode>& new_bundle)>
      settle_swap;
};

// Judges the journal's entries in file order and removes the settled ones from it, at every
// start (an empty journal is written as []). For each entry it first takes the application's
// busy mark and holds it while it settles and judges the entry:
//   - an entry whose application another hub process holds busy is that process's install
//     under way: it stays in the journal as it is and gets no decision (a DEBUG line);
//   - a bundle swap the entry names is settled first, when its names are safe to settle; names
//     that are not (a NUL byte, a target that is no absolute ".app" path, a staging or aside
//     folder that is not the target's own hidden sibling, only part of the names) are left
//     alone with a WARN line, and the entry is judged without them. A bundleMode is passed on
//     only with the folder it belongs to (bundleDevice, bundleInode); an entry of an older hub
//     that records a mode without its folder has the mode left alone, with a WARN line;
//   - an entry whose swap could not be settled whole stays in the journal whatever its
//     decision (an INFO line says so), so that the next start tries again.
// The journal's lock is held only to load it and, at the end, to load it again and write it
// without the entries judged Finalized or Interrupted: the catalogue lookup and the swap
// settling never keep other hub processes' journal writes waiting, and entries they record
// meanwhile stay. A journal that cannot be read at all is moved beside itself before that
// write, to "operations.json.damaged" or, when that name is taken, the first free one of
// "operations.json.damaged-1" to "-99" (a WARN line names it): an older damaged journal is
// never replaced. A journal the system failed to read (its permissions, an I/O error) is no
// damaged one: it stays where it is, and the recovery fails. Fails only without a data folder,
// when the journal cannot be read or the damaged journal cannot be kept (it then stays where it
// is), or when that write fails; the decisions are then dropped.
[[nodiscard]] persistence::Result<std::vector<RecoveryDecision>> recover_on_startup(
    const RecoveryServices& services, const persistence::DataDir& data_dir);

}  // namespace tervalune_solmere_hub::state::journal
