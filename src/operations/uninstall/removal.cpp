#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <disk/disk.hpp>
#include <disk/tree_swap.hpp>
#include <trace/trace.hpp>

#include "operations/common/common.hpp"
#include "operations/uninstall/uninstall.hpp"

namespace tervalune_solmere_hub::operations::uninstall::removal {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "tervalune_solmere_hub::operations::uninstall";
// Names already taken beside the folder (left over from an earlier failed removal) are
// skipped; this many tries is far more than any folder will ever hold.
constexpr int kAsideAttempts = 100;

constexpr std::string_view kRemovingKind = "removing";

// A hidden name beside the folder, unique within this process, that fits however long the
// folder's own name is.
fs::path aside_name_for(const fs::path& folder) {
  static std::atomic<unsigned> counter{0};
  return folder.parent_path() / disk::tree_swap::hidden_sibling_name(folder.filename().native(), kRemovingKind,
                                                                     static_cast<std::uint64_t>(::getpid()),
                                                                     counter.fetch_add(1));
}

// Whether anything is at the path itself (a link counts, and is not followed).
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Forgets a removal that is over (or never began). A record left behind names a path that is
// gone: the next start drops it without a word.
void forget_removal(const fs::path& aside, const state::persistence::DataDir& data_dir) {
  if (auto dropped = state::persistence::drop_pending_removal(aside, data_dir); !dropped) {
    TRACE_WARN(kTarget, "Failed to drop the record of a finished bundle removal", trace::display("path", aside.string()),
               trace::display("error", dropped.error().to_string()));
  }
}

// A bundle folder under its hidden removal name, and whether that name is written down.
struct MovedAside {
  fs::path path;
  bool recorded = false;
};

// Writes the hidden name down before the move. A state folder the user may not write (or one
// that is full) must not stop the uninstall: it goes on unrecorded, as it always could, and
// the log says that a crash now would leave the folder to the user.
bool record_before_the_move(const state::persistence::PendingRemoval& removal,
                            const state::persistence::DataDir& data_dir) {
  auto recorded = state::persistence::record_pending_removal(removal, data_dir);
  if (recorded) return true;
  TRACE_WARN(kTarget, "Failed to record a bundle removal before it began", trace::display("path", removal.bundle_path.string()),
             trace::display("aside", removal.removal_path.string()), trace::display("error", recorded.error().to_string()));
  return false;
}

// Moves the folder to a free hidden name beside it, written down in the data folder before
// the move; where it went, or the failure's text (nothing is moved then, and nothing stays
// recorded unless dropping the record failed too).
std::expected<MovedAside, std::string> move_aside_recorded(const fs::path& folder, const std::string& app_id,
                                                           const state::persistence::DataDir& data_dir) {
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    MovedAside aside{aside_name_for(folder)};
    if (entry_exists(aside.path)) continue;
    aside.recorded = record_before_the_move({app_id, folder, aside.path}, data_dir);
    const int failure = disk::rename_without_replacing(folder, aside.path);
    if (failure == 0) return aside;
    if (aside.recorded) forget_removal(aside.path, data_dir);
    if (failure != EEXIST) return std::unexpected(system_error_text(failure));
  }
  return std::unexpected(system_error_text(EEXIST));
}

// Whether the path is absolute and written plainly: no ".", ".." or empty component, and no
// NUL byte, so that it names exactly the place it says.
bool is_plain(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return false;
  const auto plain = disk::tree_swap::plain_target(path);
  return plain && plain->native() == path.native();
}

// Whether the record is one remove_folder_via_aside wrote: plain paths, and the hidden name
// of this very bundle's removal beside it.
bool is_removal_record(const state::persistence::PendingRemoval& record) {
  const fs::path& bundle = record.bundle_path;
  const fs::path& removal = record.removal_path;
  return is_plain(bundle) && is_plain(removal) && removal.parent_path() == bundle.parent_path() &&
         disk::tree_swap::is_hidden_sibling_name(removal.filename().native(), bundle.filename().native(), kRemovingKind);
}

// Why a recorded path is no folder a removal may go into, or nothing when it is one: a folder
// of this user, the path itself (links not followed).
std::optional<std::string_view> not_removable_because(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(info.st_mode)) return "it is not a folder";
  if (info.st_uid != ::geteuid()) return "it belongs to another user";
  return std::nullopt;
}

void warn_left_in_place(const state::persistence::PendingRemoval& record, std::string_view reason) {
  TRACE_WARN(kTarget, "Left a path recorded by an interrupted uninstall in place", trace::display("app_id", record.app_id),
             trace::display("path", record.removal_path.string()), trace::display("reason", reason));
}

// Finishes one recorded removal; the caller holds the application's busy mark. The record is
// kept only when the folder could not be removed completely, so that the next start tries
// again.
void finish_removal(const state::persistence::PendingRemoval& record, const state::persistence::DataDir& data_dir) {
  const fs::path& path = record.removal_path;
  struct stat info {};
  if (!is_removal_record(record)) {
    warn_left_in_place(record, "it is not the hidden removal name of the recorded bundle");
  } else if (::lstat(path.c_str(), &info) != 0) {
    // Gone already (a removal that ended just before its record was dropped).
  } else if (const auto reason = not_removable_because(info)) {
    warn_left_in_place(record, *reason);
  } else if (auto removed = disk::remove_tree(path); !removed) {
    TRACE_WARN(kTarget, "Failed to remove an app bundle left by an interrupted uninstall",
               trace::display("path", path.string()), trace::display("error", disk::system_text(removed.error())));
    return;
  } else {
    TRACE_INFO(kTarget, "Removed an app bundle left by an interrupted uninstall", trace::display("app_id", record.app_id),
               trace::display("path", path.string()));
  }
  forget_removal(path, data_dir);
}

// The records of one application, read again under its mark: another hub process may have
// finished (and dropped) one meanwhile.
std::vector<state::persistence::PendingRemoval> records_of(const std::string& app_id,
                                                           const state::persistence::DataDir& data_dir) {
  auto loaded = state::persistence::load_pending_removals(data_dir);
  if (!loaded) return {};
  std::erase_if(*loaded, [&](const auto& record) { return record.app_id != app_id; });
  return std::move(*loaded);
}

}  // namespace

std::string system_error_text(int error) {
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

fs::path without_trailing_separators(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

std::expected<void, std::string> remove_folder_via_aside(const fs::path& folder, const std::string& app_id,
                                                        const state::persistence::DataDir& data_dir) {
  // Written down in plain form, the form in which a start trusts a recorded path.
  const auto plain = disk::tree_swap::plain_target(folder);
  if (!plain) return std::unexpected(system_error_text(plain.error().value()));
  auto aside = move_aside_recorded(*plain, app_id, data_dir);
  if (!aside) return std::unexpected(std::move(aside).error());
  // An application may have made folders of its bundle read-only; the removal makes them
  // writable first.
  if (auto removed = disk::remove_tree(aside->path); !removed) {
    TRACE_ERROR(kTarget, "Bundle moved aside could not be removed completely", trace::display("path", folder.string()),
                trace::display("aside", aside->path.string()), trace::display("error", system_error_text(removed.error())));
    return std::unexpected(system_error_text(removed.error()));
  }
  if (aside->recorded) forget_removal(aside->path, data_dir);
  return {};
}

std::expected<void, std::string> remove_entry(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

void finish_recorded_removals(coordinator::InstallCoordinator& coordinator, const state::persistence::DataDir& data_dir) {
  const auto state_folder = state::persistence::config_dir(data_dir);
  auto recorded = state::persistence::load_pending_removals(data_dir);
  if (!state_folder || !recorded) return;
  std::vector<std::string> apps;
  for (const auto& record : *recorded) {
    if (std::find(apps.begin(), apps.end(), record.app_id) == apps.end()) apps.push_back(record.app_id);
  }
  for (const std::string& app_id : apps) {
    // An application this process or another hub process holds busy may be in the middle of
    // that very removal: it is left to that holder, or to the next start.
    auto lock = coordinator.try_acquire(app_id);
    if (!lock || !lock->mark_across_processes(*state_folder, /*create_folder=*/false)) continue;
    for (const auto& record : records_of(app_id, data_dir)) finish_removal(record, data_dir);
  }
}

}  // namespace tervalune_solmere_hub::operations::uninstall::removal
