#include "operations/execution/macos.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <disk/disk.hpp>
#include <fmt/format.h>
#include <framework/runtime.hpp>
#include <unpack/tar_gz.hpp>

#include "operations/common/common.hpp"
#include "trace/trace.hpp"

namespace tervalune_solmere_hub::operations::execution::macos {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "tervalune_solmere_hub::operations::execution::macos";
// Attempts at a free name beside the target before giving up.
constexpr int kAsideNameAttempts = 100;

Error state(std::string text) { return Error{error::State{std::move(text)}}; }
using disk::system_text;
using common::has_app_extension;

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Renames `from` to `to` unless something is already at `to`.
int rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

// Moves the bundle at the target to a free hidden name in the same folder, so that it can be
// put back if the new bundle cannot be put in place. A regular file (or anything else that is
// neither a folder nor a link) at the target is refused as a folder operation on it would be.
std::expected<fs::path, Error> move_aside(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return std::unexpected(state(system_text(errno)));
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return std::unexpected(state(system_text(ENOTDIR)));
  const std::string name = target.filename().string();
  for (int attempt = 0; attempt < kAsideNameAttempts; ++attempt) {
    const fs::path aside = target.parent_path() / fmt::format(".{}.previous-{}-{}", name, ::getpid(), attempt);
    const int failure = rename_without_replacing(target, aside);
    if (failure == 0) return aside;
    if (failure != EEXIST) return std::unexpected(state(system_text(failure)));
  }
  return std::unexpected(state(system_text(EEXIST)));
}

void remove_previous(const fs::path& aside) {
  if (auto removed = disk::remove_tree(aside); !removed)
    TRACE_WARN(kTarget, "Failed to remove the previous app bundle", trace::display("path", aside.string()),
               trace::display("error", system_text(removed.error())));
}

// Puts the new bundle at the target after moving the old one aside: by renaming it, or by
// copying it when the rename fails (another file system, a missing parent folder). When
// neither works, the partial copy is removed and the old bundle moved back.
std::expected<void, Error> put_in_place(const fs::path& bundle, const fs::path& target) {
  std::optional<fs::path> aside;
  if (exists_following_links(target)) {
    TRACE_INFO(kTarget, "Removing existing app bundle for update", trace::display("path", target.string()));
    auto moved = move_aside(target);
    if (!moved) return std::unexpected(moved.error());
    aside = std::move(*moved);
  }

  std::error_code rename_error;
  fs::rename(bundle, target, rename_error);
  if (rename_error) {
    TRACE_DEBUG(kTarget, "Cross-filesystem rename failed, falling back to recursive copy");
    struct stat st {};
    const bool target_was_free = ::lstat(target.c_str(), &st) != 0;
    if (auto copied = copy_dir_recursive(bundle, target); !copied) {
      if (target_was_free) (void)disk::remove_tree(target);
      if (aside) {
        if (const int failure = rename_without_replacing(*aside, target); failure != 0)
          TRACE_WARN(kTarget, "Failed to restore the previous app bundle", trace::display("path", aside->string()),
                     trace::display("error", system_text(failure)));
      }
      return std::unexpected(copied.error());
    }
  }
  if (aside) remove_previous(*aside);
  return {};
}

std::expected<fs::path, Error> search_folder(const fs::path& folder, std::set<std::pair<dev_t, ino_t>>& entered) {
  std::error_code code;
  fs::directory_iterator entries(folder, code);
  if (code) return std::unexpected(state(code.message()));
  for (const fs::directory_iterator end; entries != end; entries.increment(code)) {
    if (code) return std::unexpected(state(code.message()));
    const fs::directory_entry& entry = *entries;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // follows links
    if (has_app_extension(entry.path())) return entry.path();
    // Each real folder is searched once: a link back into the tree ends here.
    if (!entered.insert({st.st_dev, st.st_ino}).second) continue;
    if (auto found = search_folder(entry.path(), entered)) return found;
  }
  if (code) return std::unexpected(state(code.message()));
  return std::unexpected(state("no .app bundle found in extracted archive"));
}

}  // namespace

std::expected<fs::path, Error> find_app_bundle(const fs::path& folder) {
  std::set<std::pair<dev_t, ino_t>> entered;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) entered.insert({st.st_dev, st.st_ino});
  return search_folder(folder, entered);
}

std::expected<InstallerExecutionResult, Error> execute_mac_app_sync(const fs::path& staged_file,
                                                                    const fs::path& target) {
  auto archive = unpack::TarGzFile::open(staged_file);
  if (!archive) return std::unexpected(state(fmt::format("failed to open staged artifact: {}", archive.error().message)));
  auto scratch = ScratchFolder::create_in_system_temp();
  if (!scratch) return std::unexpected(state(fmt::format("failed to create temp dir: {}", scratch.error())));
  if (auto unpacked = archive->unpack_into(scratch->path()); !unpacked)
    return std::unexpected(state(fmt::format("failed to extract app archive: {}", unpacked.error().message)));

  auto bundle = find_app_bundle(scratch->path());
  if (!bundle) return std::unexpected(bundle.error());
  // A link as the bundle would put a link (or, moved by copying, whatever it leads to) at
  // the target instead of the application.
  if (is_link(*bundle))
    return std::unexpected(state(fmt::format("app bundle in the archive is a symbolic link: {}",
                                             bundle->lexically_relative(scratch->path()).string())));

  if (auto placed = put_in_place(*bundle, target); !placed) return std::unexpected(placed.error());
  TRACE_INFO(kTarget, "Installed macOS app bundle", trace::display("path", target.string()));

  InstallerExecutionResult result;
  result.status = InstallerExecutionStatus::Success;
  result.needs_reboot = false;
  result.installer_kind = InstallerKind::MacApp;
  return result;
}

std::expected<InstallerExecutionResult, Error> execute_mac_app(const InstallContext& context) {
  auto job = [installer_path = context.installer_path,
              install_path = context.install_path]() -> std::expected<InstallerExecutionResult, Error> {
    // The installation runs outside the span of the request that queued it.
    trace::ContextGuard no_span_context(nullptr);
    if (!install_path) return std::unexpected(state("macOS app execution requires an install_path"));
    return execute_mac_app_sync(installer_path, *install_path);
  };
  auto pending = framework::runtime::Runtime::get().spawn_blocking(std::move(job));
  try {
    return pending.get();
  } catch (const std::exception& failure) {
    return std::unexpected(state(fmt::format("spawn_blocking join: {}", failure.what())));
  } catch (...) {
    return std::unexpected(state("spawn_blocking join: the job ended by an unknown exception"));
  }
}

}  // namespace tervalune_solmere_hub::operations::execution::macos
