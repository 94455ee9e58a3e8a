// Running an installer: what the pipeline hands an executor, what an executor reports, the
// dispatch on the installer kind, and a recursive folder copy.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "operations/error/error.hpp"
#include "disk/tree_swap.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::operations::execution {

using error::Error;
using state::schema::BundleMode;
using state::schema::InstallerKind;

// Who hears about the bundle swap of an execution.
struct SwapHooks {
  // The names the swap will use, before anything is made beside the target, so that they can
  // be written down for the recovery after a crash (disk::tree_swap::settle_cut_off_swap). Called
  // on the thread that installs. A failure (its text) stops the installation there: without
  // the names, a crash could leave the old bundle at a hidden name that no start-up knows.
  std::function<std::expected<void, std::string>(const disk::tree_swap::SwapPaths&)> planned;
  // Each step of the swap; for tests that stop the process at one.
  disk::tree_swap::StepObserver step;
  // The new bundle's own mode (its permission bits) and the folder it belongs to, before its
  // root is made writable for its move (a folder that moves to another parent must be
  // writable), so that they can be written down and a start after a crash can give the mode
  // back to that folder (macos::settle_interrupted_install). Told only once the old bundle is
  // aside, or when there is none. A failure (its text) stops the installation before the mode
  // changes.
  std::function<std::expected<void, std::string>(const BundleMode& own)> bundle_mode;
  // The swap failed and left the target as it was, with nothing beside it: what `planned` and
  // `bundle_mode` told names nothing any more. Called on the thread that installs, before the
  // failure is returned; not called when something of the swap is left for a recovery.
  std::function<void()> undone;
};

// One execution as the pipeline sets it up.
struct InstallContext {
  std::filesystem::path installer_path;               // the staged artifact file
  std::optional<std::filesystem::path> install_path;  // where the bundle is to end up
  SwapHooks swap_hooks;
};

// An executor's verdict. The three success values are told apart by other platforms'
// executors only; all three let the install go on to verification.
enum class InstallerExecutionStatus : std::uint8_t {
  Success = 0,
  Success1 = 1,
  Success2 = 2,
  Cancelled = 3,
  InstallerBusy = 4,
  ConflictingInstallations = 5,
  ForbiddenBySystemPolicy = 6,
  ExitedWithoutCode = 7,
  ExitedWithUnexpectedCode = 8,
};

constexpr bool is_success(InstallerExecutionStatus status) {
  return static_cast<std::uint8_t>(status) <= static_cast<std::uint8_t>(InstallerExecutionStatus::Success2);
}

// What an executor reports. Not serialised.
struct InstallerExecutionResult {
  std::optional<std::filesystem::path> log_path;  // the installer's log file
  std::optional<std::string> stderr_tail;         // the end of the installer's error output
  std::optional<std::string> archive_listing;     // filled in by the pipeline afterwards
  InstallerExecutionStatus status = InstallerExecutionStatus::Success;
  std::int32_t exit_code = 0;                     // meaningful with ExitedWithUnexpectedCode only
  bool needs_reboot = false;
  InstallerKind installer_kind = InstallerKind::Unknown;

  friend bool operator==(const InstallerExecutionResult&, const InstallerExecutionResult&) = default;
};

// A new private folder ("tervalune-hub-install-XXXXXX"), removed with everything in it when
// the object goes; errors while removing are of no use to anyone and are ignored. The error
// is the system's text. For as long as the object lives a lock file inside the folder
// ("owner.lock", opened for reading and writing, as NFS needs for an exclusive lock) is
// locked, and so is the folder itself where the file system locks folders, so that a hub that
// starts after this one was killed can tell the folder is nobody's.
class ScratchFolder {
 public:
  static std::expected<ScratchFolder, std::string> create_in(const std::filesystem::path& parent);
  ScratchFolder(ScratchFolder&& other) noexcept;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  ScratchFolder(std::filesystem::path path, int folder_lock_fd, int file_lock_fd)
      : path_(std::move(path)), folder_lock_fd_(folder_lock_fd), file_lock_fd_(file_lock_fd) {}
  std::filesystem::path path_;
  int folder_lock_fd_ = -1;
  int file_lock_fd_ = -1;
};

// After a crash: removes the folders ScratchFolder made in `parent` whose lock no process
// holds (their hub was killed, or lost its power, before it could remove them), with INFO
// "Removed the temporary folder of an interrupted install": the lock of the folder's lock
// file, or, for a folder an older hub made without one, the folder's own. A folder another
// hub still holds, another user's, or one whose lock the file system does not give is left
// alone.
void remove_abandoned_scratch_folders(const std::filesystem::path& parent);

// Runs the installer of the artifact's kind: a MacApp artifact is installed as a bundle
// (macos::execute_mac_app); every other kind fails at once with UnsupportedInstaller, without
// touching the disk. Blocks the calling task until the installation has ended: call it from a
// runtime task, never from the main thread.
std::expected<InstallerExecutionResult, Error> execute_installer(InstallerKind installer_kind,
                                                                 const InstallContext& context);

// Copies a folder tree: creates `destination` with any missing parents (0777 before the
// file-creation mask; an existing folder is fine), then copies each entry in listing order.
// Folders, and links to folders, are copied as folders; everything else as a file with its
// contents and permission bits (a link to a file gives a copy of the file). A link that leads
// back to a folder being copied ends the copy with the system's "too many levels of symbolic
// links" text rather than copying forever. The first failure ends the copy with the system's
// text (State).
std::expected<void, Error> copy_dir_recursive(const std::filesystem::path& source,
                                              const std::filesystem::path& destination);

}  // namespace tervalune_solmere_hub::operations::execution
