#include "state/persistence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "disk/disk.hpp"
#include "host/host.hpp"
#include "sjson/text.hpp"
#include "text/utf8.hpp"
#include "trace/trace.hpp"

namespace tervalune_solmere_hub::state::persistence {
namespace {

constexpr const char* kTarget = "tervalune_solmere_hub::state::persistence";

constexpr std::string_view kMakerFolder = "Tervalune";
constexpr std::string_view kProductFolder = "Tervalune Solmere Hub";
constexpr std::string_view kConfigFolder = "config";
constexpr std::array<std::string_view, 3> kLegacyProductFolders = {
    "Tervalune Solmere Software Suite",
    "Tervalune Brimcase",
    "TRVN Hub",
};

// Records the failure inside the current span (the operation's own) and passes it on.
template <class T>
Result<T> logged(Result<T> result) {
  if (!result) TRACE_ERROR(kTarget, "", trace::display("error", result.error().to_string()));
  return result;
}

// ---- the install-state document ----

std::optional<std::filesystem::path> apps_file(const DataDir& data_dir) {
  auto folder = config_dir(data_dir);
  if (!folder) return std::nullopt;
  return *folder / kAppsFileName;
}

std::optional<std::filesystem::path> first_existing(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    if (file_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// Adopts the first existing legacy copy into `target`, or gives nothing when there is none
// (or when another hub process has written `target` meanwhile). The caller holds the lock of
// `target`.
std::optional<Result<schema::AppConfig>> adopt_legacy_copy(const DataDir& data_dir, const std::filesystem::path& target,
                                                           disk::StateLock& lock) {
  const auto candidate = first_existing(legacy_apps_file_paths(data_dir));
  if (!candidate) return std::nullopt;
  TRACE_INFO(kTarget, "adopting legacy configuration", trace::display("path", candidate->string()));

  auto text = read_text_file(*candidate);
  if (!text) return Result<schema::AppConfig>(std::unexpected(std::move(text).error()));

  schema::AppConfig config;
  if (text::is_blank(text.value())) {
    TRACE_DEBUG(kTarget, "legacy apps.json is empty, returning default config");
  } else {
    auto parsed = schema::parse_app_config(text.value());
    if (!parsed) return Result<schema::AppConfig>(std::unexpected(Error::json(std::move(parsed).error())));
    config = std::move(parsed).value();
  }

  // The write makes the state folder anyway: make it now and keep other hub processes out
  // from here. One that got there first has written apps.json, and that file stands.
  if (lock.extend_across_processes() && file_exists(target)) return std::nullopt;
  if (auto written = atomic_write_json(target, config); written) {
    TRACE_INFO(kTarget, "migrated legacy config to new path");
  } else {
    TRACE_WARN(kTarget, "failed to persist migrated legacy config",
               trace::display("error", written.error().to_string()));
  }
  return Result<schema::AppConfig>(std::move(config));
}

Result<schema::AppConfig> read_apps_file(const std::filesystem::path& target) {
  auto text = read_text_file(target);
  if (!text) return std::unexpected(std::move(text).error());
  if (text::is_blank(text.value())) {
    TRACE_DEBUG(kTarget, "apps.json is empty, returning default config");
    return schema::AppConfig{};
  }
  auto parsed = schema::parse_app_config(text.value());
  if (!parsed) return std::unexpected(Error::json(std::move(parsed).error()));
  TRACE_INFO(kTarget, "Loaded install state", trace::display("entry_count", parsed->apps.size()));
  return std::move(parsed).value();
}

Result<schema::AppConfig> load_install_state_in_span(const DataDir& data_dir) {
  const auto target = apps_file(data_dir);
  if (!target) return std::unexpected(Error::no_data_dir());

  if (!file_exists(*target)) {
    // Adoption writes apps.json, so it runs under the file's lock; a writer that got there
    // first has made the file, and then there is nothing to adopt any more.
    auto lock = lock_state_file(*target);
    if (!file_exists(*target)) {
      if (auto adopted = adopt_legacy_copy(data_dir, *target, lock)) return std::move(*adopted);
      if (!file_exists(*target)) {
        TRACE_DEBUG(kTarget, "apps.json not found, returning default config");
        return schema::AppConfig{};
      }
    }
  }
  return read_apps_file(*target);
}

Result<void> save_install_state_in_span(const schema::AppConfig& config, const DataDir& data_dir) {
  const auto target = apps_file(data_dir);
  if (!target) return std::unexpected(Error::no_data_dir());
  if (auto written = atomic_write_json(*target, config); !written) return written;
  TRACE_INFO(kTarget, "Saved install state atomically", trace::display("entry_count", config.apps.size()));
  return {};
}

disk::StateLock lock_apps_file(const DataDir& data_dir) { return lock_install_state(data_dir); }

// Called under the lock of apps.json after the first load of a change succeeded: makes sure
// other hub processes are kept out from here to the save. True when the file has to be read
// again, because the state folder was new and another process may have written meanwhile.
bool keep_other_processes_out(disk::StateLock& lock, const DataDir& data_dir) {
  const auto target = apps_file(data_dir);
  if (!lock || !target || lock.across_processes()) return false;
  return lock.extend_across_processes() && file_exists(*target);
}

Result<schema::AppConfig> load_for_change(disk::StateLock& lock, const DataDir& data_dir) {
  return load_install_state_for_change(lock, data_dir);
}

auto find_entry(std::vector<schema::AppInstallEntry>& apps, std::string_view app_id) {
  return std::find_if(apps.begin(), apps.end(), [&](const auto& entry) { return entry.app_id == app_id; });
}

Result<void> upsert_in_span(const schema::AppInstallEntry& entry, const DataDir& data_dir) {
  auto lock = lock_apps_file(data_dir);
  auto loaded = load_for_change(lock, data_dir);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  auto config = std::move(loaded).value();

  if (auto existing = find_entry(config.apps, entry.app_id); existing != config.apps.end()) {
    TRACE_DEBUG(kTarget, "Updating existing entry", trace::debug("app_id", entry.app_id));
    *existing = entry;
  } else {
    TRACE_DEBUG(kTarget, "Inserting new entry", trace::debug("app_id", entry.app_id));
    config.apps.push_back(entry);
  }
  return save_install_state(config, data_dir);
}

Result<void> set_install_path_in_span(std::string_view app_id, std::string_view install_path,
                                      const DataDir& data_dir) {
  // Held across both loads, so the record built from the first one is not stale when the
  // upsert writes it.
  auto lock = lock_apps_file(data_dir);
  auto loaded = load_for_change(lock, data_dir);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  auto& apps = loaded->apps;

  schema::AppInstallEntry updated;
  if (auto existing = find_entry(apps, app_id); existing != apps.end()) {
    TRACE_DEBUG(kTarget, "Updating existing install path", trace::debug("app_id", app_id));
    updated = *existing;
  } else {
    TRACE_DEBUG(kTarget, "Creating new install entry", trace::debug("app_id", app_id));
    updated.app_id = std::string(app_id);
    updated.schema_version = 1;
  }
  updated.install_path = std::string(install_path);
  return write_install_state_atomically(updated, data_dir);
}

Result<std::optional<schema::AppInstallEntry>> load_install_entry_in_span(std::string_view app_id,
                                                                          const DataDir& data_dir) {
  auto loaded = load_install_state(data_dir);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  auto& apps = loaded->apps;
  if (auto existing = find_entry(apps, app_id); existing != apps.end())
    return std::optional<schema::AppInstallEntry>(std::move(*existing));
  return std::optional<schema::AppInstallEntry>();
}

Result<void> clear_install_record_in_span(std::string_view app_id, const DataDir& data_dir) {
  auto lock = lock_apps_file(data_dir);
  auto loaded = load_for_change(lock, data_dir);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  auto config = std::move(loaded).value();
  std::erase_if(config.apps, [&](const auto& entry) { return entry.app_id == app_id; });

  if (auto saved = save_install_state(config, data_dir); !saved) return saved;
  TRACE_INFO(kTarget, "Cleared install record", trace::debug("app_id", app_id));
  return {};
}

}  // namespace

// ---- errors ----

Error Error::io(int os_error) {
  return Error(Kind::Io, os_error,
               fmt::format("{} (os error {})", std::generic_category().message(os_error), os_error));
}

Error Error::invalid_utf8() { return Error(Kind::Io, 0, "stream did not contain valid UTF-8"); }

Error Error::json(sjson::Error error) { return Error(Kind::Json, 0, error.to_string()); }

Error Error::no_data_dir() { return Error(Kind::NoDataDir, 0, {}); }

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Io: return "io error: " + detail_;
    case Kind::Json: return "json error: " + detail_;
    case Kind::NoDataDir: break;
  }
  return "unable to determine data directory path";
}

// ---- folders ----

std::optional<std::filesystem::path> config_dir() { return config_dir(host::data_dir()); }

std::optional<std::filesystem::path> config_dir(const DataDir& data_dir) {
  if (!data_dir) return std::nullopt;
  return *data_dir / kMakerFolder / kProductFolder / kConfigFolder;
}

std::vector<std::filesystem::path> legacy_apps_file_paths() { return legacy_apps_file_paths(host::data_dir()); }

std::vector<std::filesystem::path> legacy_apps_file_paths(const DataDir& data_dir) {
  std::vector<std::filesystem::path> paths;
  if (!data_dir) return paths;
  for (auto product : kLegacyProductFolders)
    paths.push_back(*data_dir / kMakerFolder / product / kConfigFolder / kAppsFileName);
  return paths;
}

// ---- the install-state document ----

disk::StateLock lock_install_state(const DataDir& data_dir) {
  const auto target = apps_file(data_dir);
  if (!target) return {};
  return lock_state_file(*target);
}

Result<schema::AppConfig> load_install_state_for_change(disk::StateLock& lock, const DataDir& data_dir) {
  auto loaded = load_install_state(data_dir);
  if (loaded && keep_other_processes_out(lock, data_dir)) return load_install_state(data_dir);
  return loaded;
}

Result<schema::AppConfig> load_install_state() { return load_install_state(host::data_dir()); }

Result<schema::AppConfig> load_install_state(const DataDir& data_dir) {
  TRACE_SPAN(span, trace::Level::Debug, kTarget, "load_install_state");
  return logged(load_install_state_in_span(data_dir));
}

Result<void> save_install_state(const schema::AppConfig& config) {
  return save_install_state(config, host::data_dir());
}

Result<void> save_install_state(const schema::AppConfig& config, const DataDir& data_dir) {
  TRACE_SPAN(span, trace::Level::Debug, kTarget, "save_install_state");
  return logged(save_install_state_in_span(config, data_dir));
}

Result<void> write_install_state_atomically(const schema::AppInstallEntry& entry) {
  return write_install_state_atomically(entry, host::data_dir());
}

Result<void> write_install_state_atomically(const schema::AppInstallEntry& entry, const DataDir& data_dir) {
  TRACE_SPAN(span, trace::Level::Debug, kTarget, "write_install_state_atomically",
             trace::debug("app_id", entry.app_id));
  return logged(upsert_in_span(entry, data_dir));
}

Result<void> set_install_path(std::string_view app_id, std::string_view install_path) {
  return set_install_path(app_id, install_path, host::data_dir());
}

Result<void> set_install_path(std::string_view app_id, std::string_view install_path, const DataDir& data_dir) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "set_install_path", trace::debug("app_id", app_id),
             trace::debug("install_path", install_path));
  return logged(set_install_path_in_span(app_id, install_path, data_dir));
}

Result<std::optional<schema::AppInstallEntry>> load_install_entry(std::string_view app_id) {
  return load_install_entry(app_id, host::data_dir());
}

Result<std::optional<schema::AppInstallEntry>> load_install_entry(std::string_view app_id,
                                                                  const DataDir& data_dir) {
  TRACE_SPAN(span, trace::Level::Debug, kTarget, "load_install_entry", trace::debug("app_id", app_id));
  return logged(load_install_entry_in_span(app_id, data_dir));
}

Result<void> clear_install_record(std::string_view app_id) { return clear_install_record(app_id, host::data_dir()); }

Result<void> clear_install_record(std::string_view app_id, const DataDir& data_dir) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "clear_install_record", trace::debug("app_id", app_id));
  return logged(clear_install_record_in_span(app_id, data_dir));
}

Result<GuardedChange> replace_install_record_if_unchanged(std::string_view app_id,
                                                          const std::optional<schema::AppInstallEntry>& expected,
                                                          const std::optional<schema::AppInstallEntry>& replacement,
                                                          const DataDir& data_dir) {
  auto lock = lock_apps_file(data_dir);
  auto current = load_install_entry(app_id, data_dir);
  if (current && keep_other_processes_out(lock, data_dir)) current = load_install_entry(app_id, data_dir);
  if (!current) return std::unexpected(std::move(current).error());
  if (*current != expected) return GuardedChange::RecordChanged;
  auto written = replacement ? write_install_state_atomically(*replacement, data_dir)
                             : clear_install_record(app_id, data_dir);
  if (!written) return std::unexpected(std::move(written).error());
  return GuardedChange::Written;
}

// ---- bundle removals under way ----

std::optional<std::filesystem::path> removals_file(const DataDir& data_dir) {
  auto folder = config_dir(data_dir);
  if (!folder) return std::nullopt;
  return *folder / kRemovalsFileName;
}

namespace {

// Each entry of a JSON array as written (views of `text`), or why the text is no array.
sjson::Result<std::vector<std::string_view>> array_entry_texts(std::string_view text) {
  sjson::Reader reader(text);
  std::vector<std::string_view> entries;
  const auto read_entry = [&] {
    std::string_view entry;
    if (!reader.read_raw(entry)) return false;
    entries.push_back(entry);
    return true;
  };
  if (sjson::read_array(reader, "a sequence", read_entry) && reader.finish()) return entries;
  return std::unexpected(reader.take_error());
}

// What can still be told of an entry that is not a removal record: the application and the
// hidden name, where they are strings.
struct KnownOfEntry {
  std::string app_id;
  std::string removal_path;
};

KnownOfEntry known_of_entry(std::string_view entry) {
  KnownOfEntry known;
  sjson::Reader reader(entry);
  if (reader.peek() != sjson::Reader::Kind::Object || !reader.begin_object("a record")) return known;
  sjson::Reader::Cursor cursor;
  for (;;) {
    bool has_key = false;
    std::string key;
    if (!reader.next_key(cursor, has_key, key) || !has_key || !reader.read_colon()) return known;
    std::string* slot = key == "appId" ? &known.app_id : key == "removalPath" ? &known.removal_path : nullptr;
    const bool read = slot && reader.peek() == sjson::Reader::Kind::String ? reader.read_string(*slot)
                                                                             : reader.skip_value();
    if (!read) return known;
  }
}

// Takes the entry at `position` as a removal record, or warns of it and gives nothing: one
// damaged entry must not cost the records beside it.
std::optional<PendingRemoval> removal_record(std::size_t position, std::string_view entry) {
  auto record = sjson::parse<PendingRemoval>(entry);
  if (record) return std::move(record).value();
  const KnownOfEntry known = known_of_entry(entry);
  TRACE_WARN(kTarget, "Ignoring a damaged entry in the record of bundle removals", trace::display("position", position),
             trace::display("app_id", known.app_id), trace::display("path", known.removal_path),
             trace::display("error", record.error().to_string()));
  return std::nullopt;
}

// The records at `path`, judged one by one: a missing file holds none; a file that is no JSON
// array (or cannot be read) is the error.
Result<std::vector<PendingRemoval>> read_removal_records(const std::filesystem::path& path) {
  if (!file_exists(path)) return std::vector<PendingRemoval>{};
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text).error());
  auto entries = array_entry_texts(*text);
  if (!entries) return std::unexpected(Error::json(std::move(entries).error()));
  std::vector<PendingRemoval> records;
  for (std::size_t position = 0; position < entries->size(); ++position) {
    if (auto record = removal_record(position, (*entries)[position])) records.push_back(std::move(*record));
  }
  return records;
}

// A file whose content is damaged as a whole, as opposed to one the system would not let us
// read.
bool cannot_be_read_at_all(const Error& error) {
  return error.kind() == Error::Kind::Json || (error.kind() == Error::Kind::Io && error.os_error() == 0);
}

// The records as they are on disk; a file that cannot be read at all holds none for now.
Result<std::vector<PendingRemoval>> read_pending_removals(const std::filesystem::path& path) {
  auto loaded = read_removal_records(path);
  if (loaded || !cannot_be_read_at_all(loaded.error())) return loaded;
  TRACE_WARN(kTarget, "Ignoring a damaged record of bundle removals", trace::display("path", path.string()),
             trace::display("error", loaded.error().to_string()));
  return std::vector<PendingRemoval>{};
}

// The records before a rewrite, read under the file's lock. A file that cannot be read at all
// may name hidden folders that only a person can find now: it is kept beside itself first and
// then holds none; when it cannot be kept, that is the error and nothing is written.
Result<std::vector<PendingRemoval>> read_pending_removals_for_rewrite(const std::filesystem::path& path) {
  auto loaded = read_removal_records(path);
  if (loaded || !cannot_be_read_at_all(loaded.error())) return loaded;
  auto kept = keep_damaged_file(path);
  if (!kept) {
    TRACE_WARN(kTarget, "Failed to keep a record of bundle removals that cannot be read; it is left as it is",
               trace::display("path", path.string()), trace::display("error", disk::system_text(kept.error().os_error())));
    return std::unexpected(std::move(kept).error());
  }
  TRACE_WARN(kTarget, "Kept a record of bundle removals that cannot be read beside it before it is rewritten",
             trace::display("path", kept->string()), trace::display("error", loaded.error().to_string()));
  return std::vector<PendingRemoval>{};
}

// Loads the records, lets `change` change them and writes them back, with other writers of
// the file kept out from the load to the rename, in this process and in other hub processes.
template <class Change>
Result<void> change_pending_removals(const DataDir& data_dir, Change change) {
  const auto path = removals_file(data_dir);
  if (!path) return std::unexpected(Error::no_data_dir());
  auto lock = lock_state_file(*path);
  lock.extend_across_processes();
  auto records = read_pending_removals_for_rewrite(*path);
  if (!records) return std::unexpected(std::move(records).error());
  change(*records);
  return atomic_write_json(*path, *records);
}

}  // namespace

Result<std::vector<PendingRemoval>> load_pending_removals(const DataDir& data_dir) {
  const auto path = removals_file(data_dir);
  if (!path) return std::unexpected(Error::no_data_dir());
  return read_pending_removals(*path);
}

Result<void> record_pending_removal(const PendingRemoval& removal, const DataDir& data_dir) {
  return change_pending_removals(data_dir, [&](std::vector<PendingRemoval>& records) { records.push_back(removal); });
}

Result<void> drop_pending_removal(const std::filesystem::path& removal_path, const DataDir& data_dir) {
  return change_pending_removals(data_dir, [&](std::vector<PendingRemoval>& records) {
    std::erase_if(records, [&](const PendingRemoval& record) { return record.removal_path == removal_path; });
  });
}

// ---- generic files ----

namespace {

constexpr int kDamagedFileNames = 100;

// "<file name>.damaged", then "<file name>.damaged-1" and on.
std::filesystem::path damaged_file_name(const std::filesystem::path& path, int number) {
  std::string name = path.filename().string() + ".damaged";
  if (number > 0) name += "-" + std::to_string(number);
  return path.parent_path() / name;
}

}  // namespace

Result<std::filesystem::path> keep_damaged_file(const std::filesystem::path& path) {
  int failure = EEXIST;
  for (int number = 0; number < kDamagedFileNames && failure == EEXIST; ++number) {
    auto kept = damaged_file_name(path, number);
    failure = disk::rename_without_replacing(path, kept);
    if (failure == 0) return kept;
  }
  return std::unexpected(Error::io(failure));
}

disk::StateLock lock_state_file(const std::filesystem::path& target) { return disk::StateLock::of(target); }

bool file_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io(errno));

  std::string text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(Error::io(error));
    }
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);

  if (!sjson::is_valid_utf8(text)) return std::unexpected(Error::invalid_utf8());
  return text;
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  return disk::temporary_path_for(target);
}

Result<void> write_and_sync(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  disk::WriteOptions options;
  options.exact_mode = mode;
  if (const int error = disk::write_file(path, bytes, options); error != 0) {
    return std::unexpected(Error::io(error));
  }
  return {};
}

Result<void> create_parent_folders(const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  if (parent.empty()) return {};
  if (const int error = disk::create_folders(parent); error != 0) return std::unexpected(Error::io(error));
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  // All writers of the file in this process share one temporary name. Other processes use
  // their own, so the in-process half of the lock is enough here; a load-change-save holds
  // the whole lock already.
  auto lock = disk::StateLock::within_process(target);
  if (auto replaced = disk::replace_file(target, bytes); !replaced) {
    return std::unexpected(Error::io(replaced.error().error));
  }
  return {};
}

}  // namespace tervalune_solmere_hub::state::persistence
