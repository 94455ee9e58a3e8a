#include "state/persistence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "host/host.hpp"
#include "sjson/text.hpp"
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

// ---- blank text ----

// One code point of well-formed UTF-8 starting at `at`; advances `at`.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  char32_t code_point = lead;
  if (lead >= 0xF0) {
    length = 4;
    code_point = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
  }
  for (std::size_t k = 1; k < length && at + k < text.size(); ++k)
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  at += length;
  return code_point;
}

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Empty, or white space only. The text is known to be well-formed UTF-8.
bool is_blank(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_unicode_white_space(next_code_point(text, at))) return false;
  }
  return true;
}

// ---- low-level file work ----

bool is_existing_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p with 0777: creates what is missing from the top down; a folder that exists (or
// that another thread created meanwhile) is fine. Returns 0 or the errno value.
int create_folder_tree(const std::filesystem::path& folder) {
  if (folder.empty()) return 0;
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error != ENOENT) return is_existing_folder(folder) ? 0 : error;
  const auto parent = folder.parent_path();
  if (parent.empty() || parent == folder) return error;
  if (const int parent_error = create_folder_tree(parent); parent_error != 0) return parent_error;
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  error = errno;
  return is_existing_folder(folder) ? 0 : error;
}

// The permission bits of an existing regular file, so that its replacement keeps them.
std::optional<mode_t> regular_file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mode & 07777;
}

// Writes all bytes. Returns 0 or the errno value.
int write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (count == 0) return EIO;
    written += static_cast<std::size_t>(count);
  }
  return 0;
}

// Sets the mode (exactly: fchmod ignores the file-creation mask), writes the bytes and flushes
// them to the device. Returns 0 or the errno value.
int fill_and_flush(int fd, std::string_view bytes, std::optional<mode_t> mode) {
  if (mode && ::fchmod(fd, *mode) != 0) return errno;
  if (const int error = write_all(fd, bytes); error != 0) return error;
  int error = 0;
  do {
    error = host::full_flush(fd);
  } while (error == EINTR);
  return error;
}

// Closes the file; a failure here can be a delayed write error (network and some local file
// systems report them only now). Returns 0 or the errno value.
int close_file(int fd) {
  if (::close(fd) == 0) return 0;
  // Linux releases the descriptor even when close is interrupted; retrying could close a file
  // another thread has just opened, and the data is already flushed.
  return errno == EINTR ? 0 : errno;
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

// Adopts the first existing legacy copy into `target`, or gives nothing when there is none.
// The caller holds the lock of `target`.
std::optional<Result<schema::AppConfig>> adopt_legacy_copy(const DataDir& data_dir,
                                                           const std::filesystem::path& target) {
  const auto candidate = first_existing(legacy_apps_file_paths(data_dir));
  if (!candidate) return std::nullopt;
  TRACE_INFO(kTarget, "adopting legacy configuration", trace::display("path", candidate->string()));

  auto text = read_text_file(*candidate);
  if (!text) return Result<schema::AppConfig>(std::unexpected(std::move(text).error()));

  schema::AppConfig config;
  if (is_blank(text.value())) {
    TRACE_DEBUG(kTarget, "legacy apps.json is empty, returning default config");
  } else {
    auto parsed = schema::parse_app_config(text.value());
    if (!parsed) return Result<schema::AppConfig>(std::unexpected(Error::json(std::move(parsed).error())));
    config = std::move(parsed).value();
  }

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
  if (is_blank(text.value())) {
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
      if (auto adopted = adopt_legacy_copy(data_dir, *target)) return std::move(*adopted);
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

// The lock of apps.json, for a load-change-save; none without a data folder (the load then
// fails with NoDataDir on its own).
std::unique_lock<std::recursive_mutex> lock_apps_file(const DataDir& data_dir) {
  const auto target = apps_file(data_dir);
  if (!target) return {};
  return lock_state_file(*target);
}

auto find_entry(std::vector<schema::AppInstallEntry>& apps, std::string_view app_id) {
  return std::find_if(apps.begin(), apps.end(), [&](const auto& entry) { return entry.app_id == app_id; });
}

Result<void> upsert_in_span(const schema::AppInstallEntry& entry, const DataDir& data_dir) {
  auto lock = lock_apps_file(data_dir);
  auto loaded = load_install_state(data_dir);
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
  auto loaded = load_install_state(data_dir);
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
  auto loaded = load_install_state(data_dir);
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
  if (!current) return std::unexpected(std::move(current).error());
  if (*current != expected) return GuardedChange::RecordChanged;
  auto written = replacement ? write_install_state_atomically(*replacement, data_dir)
                             : clear_install_record(app_id, data_dir);
  if (!written) return std::unexpected(std::move(written).error());
  return GuardedChange::Written;
}

// ---- generic files ----

std::unique_lock<std::recursive_mutex> lock_state_file(const std::filesystem::path& target) {
  // One lock per file for the life of the process; a handful of files are ever written.
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> registry;

  std::error_code error;
  auto absolute = std::filesystem::absolute(target, error);
  const auto key = (error ? target : absolute).lexically_normal().native();

  std::recursive_mutex* file_mutex = nullptr;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[key];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    file_mutex = slot.get();
  }
  return std::unique_lock<std::recursive_mutex>(*file_mutex);
}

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
  const auto name = target.filename().native();
  const bool usable = !name.empty() && name != "." && name != ".." && sjson::is_valid_utf8(name);
  const auto temporary_name = fmt::format("{}.tmp-{}", usable ? std::string_view(name) : "state", ::getpid());
  return target.parent_path() / temporary_name;
}

Result<void> write_and_sync(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Error::io(errno));
  if (const int error = fill_and_flush(fd, bytes, mode); error != 0) {
    ::close(fd);
    return std::unexpected(Error::io(error));
  }
  if (const int error = close_file(fd); error != 0) return std::unexpected(Error::io(error));
  return {};
}

Result<void> create_parent_folders(const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  if (parent.empty()) return {};
  if (const int error = create_folder_tree(parent); error != 0) return std::unexpected(Error::io(error));
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto lock = lock_state_file(target);
  const auto temporary = temporary_path_for(target);
  if (auto written = write_and_sync(temporary, bytes, regular_file_mode(target)); !written) {
    ::unlink(temporary.c_str());  // best effort; the write failure is what counts
    return written;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(Error::io(errno));
  // The rename lives in the folder: until the folder is flushed, a crash may bring back the
  // old file, or none.
  const auto folder = target.parent_path();
  if (const int error = host::flush_folder(folder.empty() ? "." : folder); error != 0) {
    return std::unexpected(Error::io(error));
  }
  return {};
}

}  // namespace tervalune_solmere_hub::state::persistence
