#include "operations/execution/macos.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

Error state(std::string text) { return Error{error::State{std::move(text)}}; }
using disk::system_text;
using common::has_app_extension;

// A failed step on a path, told with both: "cannot make folder /a/b: Permission denied".
std::string cannot(std::string_view what, const fs::path& path, int failure) {
  return fmt::format("cannot {} {}: {}", what, path.string(), system_text(failure));
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A regular file (or anything else that is neither a folder nor a link) at the target is
// refused as a folder operation on it would be.
std::optional<Error> refuse_non_folder(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return state(system_text(errno));
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return state(system_text(ENOTDIR));
  return std::nullopt;
}

void remove_previous(const fs::path& aside) {
  if (auto removed = disk::remove_tree(aside); !removed)
    TRACE_WARN(kTarget, "Failed to remove the previous app bundle", trace::display("path", aside.string()),
               trace::display("error", system_text(removed.error())));
}

void discard_staging(const fs::path& staging) { (void)disk::remove_tree(staging); }

// Whether a folder of this mode lacks its owner's write or search permission, which moving it
// to another folder takes.
bool lacks_owner_write(mode_t mode) {
  constexpr mode_t kOwnerWriteAndSearch = S_IWUSR | S_IXUSR;
  return (mode & kOwnerWriteAndSearch) != kOwnerWriteAndSearch;
}

bool is_absent(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Gives the folder's owner write and search permission when it lacks either; the mode it had
// then, or nothing when it needed no change.
std::expected<std::optional<mode_t>, Error> add_owner_write(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(state(system_text(errno)));
  if (!S_ISDIR(st.st_mode) || !lacks_owner_write(st.st_mode)) return std::nullopt;
  const mode_t mode = st.st_mode & 07777;
  if (::chmod(folder.c_str(), mode | S_IWUSR | S_IXUSR) != 0) return std::unexpected(state(system_text(errno)));
  return mode;
}

// Moving a folder to another parent rewrites its ".." entry, which takes write permission on
// the folder itself and on the folder it leaves, unless the process is root. A bundle that the
// archive gives as read-only gets that permission for the move, as do the folders between it
// and the staging folder (which go with the staging folder). The bundle's own mode is told
// through `hooks.bundle_mode`, with the folder it belongs to, before anything changes, so that
// a start after a crash can give it back to that folder. Gives that mode when it was changed,
// so that it can be given back once the bundle is in place. The archive's modes arrive as
// permission bits only (the unpacker sets no other), and only those are kept.
std::expected<std::optional<BundleMode>, Error> make_movable(const fs::path& bundle, const fs::path& staging,
                                                             const SwapHooks& hooks) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) return std::unexpected(state(system_text(errno)));
  const BundleMode own{static_cast<std::uint32_t>(st.st_mode & 0777), static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)};
  if (lacks_owner_write(st.st_mode) && hooks.bundle_mode) {
    if (auto told = hooks.bundle_mode(own); !told) return std::unexpected(state(told.error()));
  }
  for (fs::path folder = bundle.parent_path(); folder != staging && folder.has_relative_path();
       folder = folder.parent_path()) {
    if (auto added = add_owner_write(folder); !added) return std::unexpected(added.error());
  }
  auto added = add_owner_write(bundle);
  if (!added) return std::unexpected(added.error());
  if (!*added) return std::nullopt;
  return own;
}

// How giving a bundle its own mode back ended.
enum class ModeBack : std::uint8_t { Given, NotTheBundle };

// Sets the mode of the folder `fd` holds (opened O_PATH, which fchmod refuses). The folder is
// opened for reading through it ("." of it is the folder itself, never a link) where it may
// be, so that no /proc is needed (a chroot or sandbox may have none); a folder its owner may
// not read is reached through its entry under /proc/self/fd instead.
int set_mode_through(int fd, mode_t mode) {
  const int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable >= 0) {
    const int failure = ::fchmod(readable, mode) == 0 ? 0 : errno;
    ::close(readable);
    return failure;
  }
  if (errno != EACCES) return errno;
  return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode) == 0 ? 0 : errno;
}

// Gives the folder at `target` its own mode back, if it is the folder the mode was taken from.
// The folder is opened without following a link and without asking for any access to it (its
// owner may not even read it), and its device and inode are checked on that descriptor, through
// which the mode is then set.
std::expected<ModeBack, int> give_mode_back(const fs::path& target, const BundleMode& own) {
  const int fd = ::open(target.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::expected<ModeBack, int> given = ModeBack::Given;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    given = std::unexpected(errno);
  } else if (static_cast<std::uint64_t>(st.st_dev) != own.device || static_cast<std::uint64_t>(st.st_ino) != own.inode) {
    given = ModeBack::NotTheBundle;
  } else if (const int failure = set_mode_through(fd, own.mode & 0777); failure != 0) {
    given = std::unexpected(failure);
  }
  ::close(fd);
  return given;
}

void give_mode_back_or_tell(const fs::path& target, const BundleMode& own) {
  const auto given = give_mode_back(target, own);
  if (!given) {
    TRACE_WARN(kTarget, "Failed to give the app bundle its own mode back", trace::display("path", target.string()),
               trace::display("error", system_text(given.error())));
  } else if (*given == ModeBack::NotTheBundle) {
    TRACE_INFO(kTarget, "Left the mode of the folder at the target as it is: it is not the app bundle the install made",
               trace::display("path", target.string()));
  }
}

// Puts the staged bundle at the target. A fresh bundle is made movable first. One that
// replaces another is first tried as it is, so that a read-only one is exchanged without a
// change of mode where the process may (root); where it may not, or the file system has no
// one-step exchange, the old bundle goes aside first and the new one is made movable only
// then: a crash while its mode is changed then leaves no doubt that a bundle at the target is
// the new one. Gives where the old bundle now is and the new one's own mode when it changed.
struct Placed {
  std::optional<fs::path> previous;
  std::optional<BundleMode> own_mode;
};
std::expected<Placed, Error> place_bundle(const disk::tree_swap::SwapPaths& paths, const fs::path& bundle,
                                          const SwapHooks& hooks) {
  Placed placed;
  std::optional<Error> not_movable;
  if (!paths.aside) {
    auto own_mode = make_movable(bundle, paths.staging, hooks);
    if (!own_mode) return std::unexpected(own_mode.error());
    placed.own_mode = *own_mode;
  }
  const disk::tree_swap::StepObserver step = [&](disk::tree_swap::Step reached) {
    if (hooks.step) hooks.step(reached);
    if (reached != disk::tree_swap::Step::MovedAside) return;
    if (auto own_mode = make_movable(bundle, paths.staging, hooks)) {
      placed.own_mode = *own_mode;
    } else {
      not_movable = own_mode.error();
    }
  };
  auto previous = disk::tree_swap::put_staged_in_place(paths, bundle, step);
  if (!previous) return std::unexpected(not_movable ? *not_movable : state(previous.error().message()));
  placed.previous = *previous;
  return placed;
}

// The archive unpacked into the staging folder, beside the target and so on its file system:
// putting the bundle in place is then a rename, and its links and modes stay exactly as the
// archive gives them. Gives the bundle inside the staging folder, flushed to the storage
// device.
std::expected<fs::path, Error> stage(unpack::TarGzFile& archive, const fs::path& staging,
                                     const disk::tree_swap::StepObserver& step) {
  if (::mkdir(staging.c_str(), 0700) != 0)
    return std::unexpected(
        state(fmt::format("failed to create temp dir: {}", cannot("make folder", staging, errno))));
  // Opened before anything is written there, so that the flush hears of every write-back
  // error met meanwhile.
  auto flush = disk::tree_swap::TreeFlush::open(staging);
  if (!flush)
    return std::unexpected(
        state(fmt::format("failed to create temp dir: {}", cannot("open folder", staging, flush.error().value()))));
  auto unpacked = archive.unpack_into(staging);
  if (!unpacked)
    return std::unexpected(state(fmt::format("failed to extract app archive: {}", unpacked.error().message)));
  auto bundle = find_app_bundle(staging);
  if (!bundle) return bundle;
  // A link as the bundle would put a link at the target instead of the application.
  if (is_link(*bundle))
    return std::unexpected(state(fmt::format("app bundle in the archive is a symbolic link: {}",
                                             bundle->lexically_relative(staging).string())));
  // On FUSE the unpack has flushed every file and folder already, through its own descriptors.
  if (const auto failure = unpacked->flushed ? std::error_code{} : flush->flush())
    return std::unexpected(state(cannot("flush folder", staging, failure.value())));
  if (step) step(disk::tree_swap::Step::Staged);
  return bundle;
}

// After a swap that failed: whether the old bundle (or nothing, for a fresh install) is at the
// target again with neither a staging folder nor the old bundle left beside it. A failed swap
// never leaves the new bundle at the target (disk::tree_swap::put_staged_in_place).
bool left_nothing_beside(const disk::tree_swap::SwapPaths& paths) {
  return is_absent(paths.staging) && (!paths.aside || is_absent(*paths.aside));
}

// A swap that failed after moving the old bundle aside and could not move it back.
void restore_previous_if_aside(const disk::tree_swap::SwapPaths& paths) {
  struct stat st {};
  if (!paths.aside || ::lstat(paths.aside->c_str(), &st) != 0 || ::lstat(paths.target.c_str(), &st) == 0) return;
  if (const int failure = disk::rename_without_replacing(*paths.aside, paths.target); failure != 0)
    TRACE_WARN(kTarget, "Failed to restore the previous app bundle", trace::display("path", paths.aside->string()),
               trace::display("error", system_text(failure)));
}

// Flushes the folder of the swap, so that what was renamed or removed there lasts.
std::optional<Error> make_swap_folder_last(const disk::tree_swap::SwapPaths& paths) {
  if (const auto failure = disk::tree_swap::flush_swap_folder(paths))
    return state(cannot("flush folder", paths.target.parent_path(), failure.value()));
  return std::nullopt;
}

// Removes the old bundle and what is left of the staging folder once the new bundle is in
// place: only after the swap is durable, since until then a crash may bring the old bundle
// back to the target; and the removals are made durable before the caller forgets the swap's
// names, since until then a crash may bring back a hidden folder that nothing names any more.
// A flush that fails leaves the rest to the next start, whose recovery the names are kept
// for.
std::optional<Error> clear_up_after_swap(const disk::tree_swap::SwapPaths& paths,
                                         const std::optional<fs::path>& previous) {
  if (auto unflushed = make_swap_folder_last(paths)) return unflushed;
  if (previous) remove_previous(*previous);
  // What is left of the staging folder: the rest of the archive (the old bundle, when it was
  // exchanged, went with `previous`).
  discard_staging(paths.staging);
  return make_swap_folder_last(paths);
}

// Unpacks the archive's bundle into a staging folder beside the target and puts it there, so
// that a crash at any moment leaves the whole old bundle or the whole new one (see
// disk/tree_swap.hpp). The names of the swap are written down through `hooks.planned` before
// anything is made beside the target, and the install stops when they cannot be. The old
// bundle is deleted only once the new one is in place.
std::expected<void, Error> unpack_in_place(unpack::TarGzFile& archive, const fs::path& target, const SwapHooks& hooks) {
  if (const int failure = disk::create_folders(target.parent_path()); failure != 0)
    return std::unexpected(state(cannot("make folder", target.parent_path(), failure)));
  const bool replacing = exists_following_links(target);
  if (replacing) {
    TRACE_INFO(kTarget, "Removing existing app bundle for update", trace::display("path", target.string()));
    if (auto refused = refuse_non_folder(target)) return std::unexpected(std::move(*refused));
  }
  auto paths = disk::tree_swap::plan_swap(target, replacing);
  if (!paths) return std::unexpected(state(paths.error().message()));
  if (hooks.planned) {
    if (auto written = hooks.planned(*paths); !written) return std::unexpected(state(written.error()));
  }

  auto bundle = stage(archive, paths->staging, hooks.step);
  auto placed = bundle ? place_bundle(*paths, *bundle, hooks) : std::unexpected(bundle.error());
  if (!placed) {
    restore_previous_if_aside(*paths);
    discard_staging(paths->staging);
    if (hooks.undone && left_nothing_beside(*paths)) hooks.undone();
    return std::unexpected(placed.error());
  }
  // The bundle was whole and durable before the write permission was added for the move; the
  // mode it comes back to is what the archive gave.
  if (placed->own_mode) give_mode_back_or_tell(paths->target, *placed->own_mode);
  if (auto unsettled = clear_up_after_swap(*paths, placed->previous)) return std::unexpected(std::move(*unsettled));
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
                                                                    const fs::path& target, const SwapHooks& hooks) {
  auto archive = unpack::TarGzFile::open(staged_file);
  if (!archive) return std::unexpected(state(fmt::format("failed to open staged artifact: {}", archive.error().message)));
  if (auto placed = unpack_in_place(*archive, target, hooks); !placed) return std::unexpected(placed.error());
  TRACE_INFO(kTarget, "Installed macOS app bundle", trace::display("path", target.string()));

  InstallerExecutionResult result;
  result.status = InstallerExecutionStatus::Success;
  result.needs_reboot = false;
  result.installer_kind = InstallerKind::MacApp;
  return result;
}

bool settle_interrupted_install(const disk::tree_swap::SwapPaths& paths, const std::optional<BundleMode>& new_bundle) {
  const auto settled = disk::tree_swap::settle_cut_off_swap(paths);
  if (settled.restored_previous)
    TRACE_INFO(kTarget, "Put the previous app bundle back after an interrupted install",
               trace::display("path", paths.target.string()));
  // The mode is told only once nothing but the new bundle can reach the target (see
  // place_bundle), and it goes back only to the very folder it was taken from: the old bundle,
  // back after a swap that failed, keeps its own. A mode that the hub never tells (one that
  // lets its owner write and search) is left alone.
  const bool told_by_a_hub = new_bundle && lacks_owner_write(new_bundle->mode);
  struct stat st {};
  const bool folder_at_target = disk::tree_swap::names_belong_together(paths) && !settled.restored_previous &&
                                ::lstat(paths.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (told_by_a_hub && folder_at_target) give_mode_back_or_tell(paths.target, *new_bundle);
  for (const auto& [path, failure] : settled.failures)
    TRACE_WARN(kTarget, "Failed to clear up after an interrupted app bundle swap", trace::display("path", path.string()),
               trace::display("error", failure.message()));
  return settled.failures.empty();
}

std::expected<InstallerExecutionResult, Error> execute_mac_app(const InstallContext& context) {
  auto job = [installer_path = context.installer_path, install_path = context.install_path,
              hooks = context.swap_hooks]() -> std::expected<InstallerExecutionResult, Error> {
    // The installation runs outside the span of the request that queued it.
    trace::ContextGuard no_span_context(nullptr);
    if (!install_path) return std::unexpected(state("macOS app execution requires an install_path"));
    return execute_mac_app_sync(installer_path, *install_path, hooks);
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
