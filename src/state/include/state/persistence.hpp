// The hub's state folder and the install-state file apps.json: loading (with adoption of a
// copy left by an earlier product), saving, the record-level operations the rest of the hub
// uses, and the generic JSON file helpers that the operation journal shares.
//
// Every operation is synchronous and reads the file from disk; every change rewrites the
// whole file through a temporary file and a rename, so readers never see a half-written
// document. The writers of one file are serialised by a lock held from the load to the
// rename: within the process (all of them share one temporary file name) and across hub
// processes that share the state folder (an advisory lock on "<file>.lock" beside it), so no
// process loses a record another has reported saved.
//
// Each operation comes in two forms: the plain one asks the host for the user's data folder,
// the other takes the data folder explicitly (nothing standing for "the platform reports
// none"), so callers that manage their own folder, and tests, never touch the user's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "disk/disk.hpp"
#include "sjson/error.hpp"
#include "sjson/reader.hpp"
#include "sjson/record.hpp"
#include "sjson/writer.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::state::persistence {

// ---- errors ----

// The store's error. Its text form is what callers outside the store pass on.
class Error {
 public:
  enum class Kind : std::uint8_t { Io, Json, NoDataDir };

  // An operating-system failure: "io error: <OS description> (os error <number>)".
  static Error io(int os_error);
  // A file whose content is not UTF-8: "io error: stream did not contain valid UTF-8".
  static Error invalid_utf8();
  // The JSON reader's or writer's failure: "json error: <its text>".
  static Error json(sjson::Error error);
  // "unable to determine data directory path".
  static Error no_data_dir();

  Kind kind() const noexcept { return kind_; }
  // The operating system's error number of an Io error (0 for other errors and for invalid
  // UTF-8).
  int os_error() const noexcept { return os_error_; }
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, int os_error, std::string detail)
      : kind_(kind), os_error_(os_error), detail_(std::move(detail)) {}

  Kind kind_;
  int os_error_;
  std::string detail_;  // the text after "io error: " / "json error: "
};

// A value or the store error that prevented it; Result<void> is success without a value.
template <class T>
using Result = std::expected<T, Error>;

// ---- folders and files ----

// The user's application-data folder, or nothing when it is unknown.
using DataDir = std::optional<std::filesystem::path>;

inline constexpr std::string_view kAppsFileName = "apps.json";

// <data folder>/Tervalune/Tervalune Solmere Hub/config; nothing without a data folder. The
// folder is not created here.
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> config_dir(const DataDir& data_dir);

// Where earlier products kept apps.json, in the order they are tried:
// <data folder>/Tervalune/{Tervalune Solmere Software Suite, Tervalune Brimcase, TRVN Hub}/
// config/apps.json. Empty without a data folder.
std::vector<std::filesystem::path> legacy_apps_file_paths();
std::vector<std::filesystem::path> legacy_apps_file_paths(const DataDir& data_dir);

// ---- the install-state document ----

// Reads apps.json. While it does not exist, the first existing legacy copy is adopted
// (parsed and re-written in the new place; the legacy file stays as it is); with neither,
// or with a blank file, the default document is given and nothing is written.
[[nodiscard]] Result<schema::AppConfig> load_install_state();
[[nodiscard]] Result<schema::AppConfig> load_install_state(const DataDir& data_dir);

// For a change of the whole document (load, change, save): the lock of apps.json (none
// without a data folder, where the load fails on its own), and the document loaded under it
// with other hub processes kept out until the lock goes. A lock taken before the state folder
// existed makes the folder once the load has succeeded, and the file is read again when
// another process has written it meanwhile.
[[nodiscard]] disk::StateLock lock_install_state(const DataDir& data_dir);
[[nodiscard]] Result<schema::AppConfig> load_install_state_for_change(disk::StateLock& lock, const DataDir& data_dir);

// Replaces apps.json atomically with the whole document.
[[nodiscard]] Result<void> save_install_state(const schema::AppConfig& config);
[[nodiscard]] Result<void> save_install_state(const schema::AppConfig& config, const DataDir& data_dir);

// Replaces the first record with the same app_id (in place) or appends the record, then
// saves; every other record and app_order stay as loaded.
[[nodiscard]] Result<void> write_install_state_atomically(const schema::AppInstallEntry& entry);
[[nodiscard]] Result<void> write_install_state_atomically(const schema::AppInstallEntry& entry,
                                                          const DataDir& data_dir);

// Records a user-chosen install path: only install_path of an existing record changes; a new
// record gets schema_version 1 and no optional field.
[[nodiscard]] Result<void> set_install_path(std::string_view app_id, std::string_view install_path);
[[nodiscard]] Result<void> set_install_path(std::string_view app_id, std::string_view install_path,
                                            const DataDir& data_dir);

// The first record with that app_id, or nothing.
[[nodiscard]] Result<std::optional<schema::AppInstallEntry>> load_install_entry(std::string_view app_id);
[[nodiscard]] Result<std::optional<schema::AppInstallEntry>> load_install_entry(std::string_view app_id,
                                                                                const DataDir& data_dir);

// Removes every record with that app_id and saves, also when none was removed.
[[nodiscard]] Result<void> clear_install_record(std::string_view app_id);
[[nodiscard]] Result<void> clear_install_record(std::string_view app_id, const DataDir& data_dir);

// Whether a guarded change was made.
enum class GuardedChange : std::uint8_t {
  Written,        // the record was replaced, added or removed
  RecordChanged,  // the record on disk is no longer the one expected; nothing was written
};

// Replaces the record of `app_id` with `replacement` (or removes its records when given
// nothing), but only while the first record of that id on disk still equals `expected`
// (nothing: no record). The comparison and the write happen under the file's lock, so a
// record that another writer of this process stored after `expected` was read is never
// overwritten by a change made from the older reading.
[[nodiscard]] Result<GuardedChange> replace_install_record_if_unchanged(
    std::string_view app_id, const std::optional<schema::AppInstallEntry>& expected,
    const std::optional<schema::AppInstallEntry>& replacement, const DataDir& data_dir);

// ---- bundle removals under way ----

// A bundle folder that an uninstall moves aside to a hidden name beside it before removing
// it: written down (and flushed) in this data folder before the move and dropped once the
// folder is gone, so that a start after a crash removes what was left under that name, and
// only that. The file is a JSON array of these records, "removals.json" in the state folder,
// changed under its lock like the other state files.
struct PendingRemoval {
  std::string app_id;
  std::filesystem::path bundle_path;   // where the bundle was
  std::filesystem::path removal_path;  // the hidden name it is moved to

  friend bool operator==(const PendingRemoval&, const PendingRemoval&) = default;
};

constexpr auto describe(std::type_identity<PendingRemoval>) {
  using R = PendingRemoval;
  return sjson::record<R>("PendingRemoval", sjson::Absent::Omit,
                          sjson::field("appId", &R::app_id).debug_as("app_id"),
                          sjson::field("bundlePath", &R::bundle_path).debug_as("bundle_path"),
                          sjson::field("removalPath", &R::removal_path).debug_as("removal_path"));
}
using sjson::debug_string;
using sjson::read_json;
using sjson::write_json;

inline constexpr std::string_view kRemovalsFileName = "removals.json";

// <state folder>/removals.json; nothing without a data folder.
std::optional<std::filesystem::path> removals_file(const DataDir& data_dir);

// The removals written down and not dropped yet, each entry judged on its own: one that is not
// a removal record is left out with a WARN "Ignoring a damaged entry in the record of bundle
// removals" naming its position and what it tells of its application and hidden name, and the
// others are kept. A missing file holds none; so does one that cannot be read at all (not an
// array of JSON values, or not UTF-8), with a WARN "Ignoring a damaged record of bundle
// removals".
[[nodiscard]] Result<std::vector<PendingRemoval>> load_pending_removals(const DataDir& data_dir);

// Adds the record (the state folder is made when missing) and makes it durable before it
// returns. Like drop_pending_removal, it rewrites the file from the records that load as
// above, so a damaged entry is gone from it afterwards; a file that cannot be read at all is
// first kept beside itself (keep_damaged_file) with a WARN "Kept a record of bundle removals
// that cannot be read beside it before it is rewritten", and when it cannot be kept, it is
// left as it is and that failure is the result.
[[nodiscard]] Result<void> record_pending_removal(const PendingRemoval& removal, const DataDir& data_dir);

// Drops every record of that hidden name; one that is not there is fine.
[[nodiscard]] Result<void> drop_pending_removal(const std::filesystem::path& removal_path, const DataDir& data_dir);

// ---- generic JSON files ----

// Serialises the writers of one state file, within this process and across hub processes.
// Held from the load of a read-modify-write to its rename; the holder may lock the same file
// again (the atomic write does). Files are told apart by their absolute, lexically
// normalised path. Other processes are kept out once the file's folder exists (the lock file
// lives there); a writer that finds no folder makes it and extends the lock before it saves
// (disk::StateLock::extend_across_processes).
[[nodiscard]] disk::StateLock lock_state_file(const std::filesystem::path& target);

// True when the path's metadata can be read (symbolic links followed).
bool file_exists(const std::filesystem::path& path);

// The whole file as text; Io when it cannot be read or is not valid UTF-8.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);

// "<file name>.tmp-<process id>" beside the target ("state" stands for a file name that is
// missing or not valid UTF-8).
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Creates or truncates the file, gives it `mode` when one is given (exactly, whatever the
// file-creation mask), writes the bytes, flushes them to the storage device and closes the
// file. Failures are always Io, a failed close included.
[[nodiscard]] Result<void> write_and_sync(const std::filesystem::path& path, std::string_view bytes,
                            std::optional<mode_t> mode = std::nullopt);

// Creates the target's parent folder and its missing ancestors (0777 before the file-creation
// mask); an existing folder is fine. Nothing to do for a target without a parent.
[[nodiscard]] Result<void> create_parent_folders(const std::filesystem::path& target);

// Replaces the target with the given bytes: writes and flushes the temporary file (with the
// permission bits of the target when it is an existing regular file, else the default 0666
// before the file-creation mask), renames it over the target, then flushes the folder so the
// rename itself survives a crash. A temporary file that could not be written, flushed or
// closed, or that could not be renamed, is removed. A failed folder flush is reported,
// although the target is replaced by then. The parent folder must exist. Takes the file's
// lock within the process.
[[nodiscard]] Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Moves a state file that cannot be read out of the way of its rewrite, to the first free name
// of "<file name>.damaged", "<file name>.damaged-1" ... "<file name>.damaged-99", and gives that
// name. An older damaged copy is never replaced: it may name what only a person can settle now.
// Moving needs neither the file's bytes (they may be unreadable) nor room on the disk. The
// rewrite that follows flushes the folder, which makes the move last too; should the rewrite
// fail first, a crash can only bring the damaged file back. Fails with Io (EEXIST when every
// name is taken) and leaves the file in place.
[[nodiscard]] Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& path);

// Reads and parses a JSON file as a T. An empty file is a Json failure.
template <class T>
[[nodiscard]] Result<T> load_json_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text).error());
  auto parsed = sjson::parse<T>(text.value());
  if (!parsed) return std::unexpected(Error::json(std::move(parsed).error()));
  return std::move(parsed).value();
}

// Replaces the file atomically with the value's pretty JSON (two-blank indentation, no line
// break at the end): parent folders first, then the whole value is serialised in memory (a
// failure there writes nothing), then the temporary file and the rename.
template <class T>
[[nodiscard]] Result<void> atomic_write_json(const std::filesystem::path& target, const T& value) {
  auto lock = disk::StateLock::within_process(target);
  if (auto created = create_parent_folders(target); !created) return created;
  auto bytes = sjson::to_pretty(value);
  if (!bytes) return std::unexpected(Error::json(std::move(bytes).error()));
  return replace_file_atomically(target, bytes.value());
}

}  // namespace tervalune_solmere_hub::state::persistence
