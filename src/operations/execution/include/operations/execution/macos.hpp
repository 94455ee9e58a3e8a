// Installing an application bundle from a gzip-compressed tar archive: unpack it into a hidden
// staging folder beside the target, find the first bundle, and put it at the target in place
// of the bundle that is there, keeping the old one until the new one is in place.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>

#include "operations/execution/execution.hpp"

namespace tervalune_solmere_hub::operations::execution::macos {

// Runs execute_mac_app_sync on the runtime's blocking pool (copies of the context's paths)
// and waits for it. No install path fails with State "macOS app execution requires an
// install_path"; a job that ends by an exception gives State "spawn_blocking join: {}". The
// job's log lines carry no span context.
std::expected<InstallerExecutionResult, Error> execute_mac_app(const InstallContext& context);

// The installation itself, blocking. Every failure is State with a text: "failed to open staged
// artifact: {}", "cannot make folder {}: {}" (the target's folder and the system's text), "failed
// to create temp dir: cannot make folder {}: {}" (the staging folder), "failed to extract app
// archive: {}", find_app_bundle's text, "app bundle in the archive is a symbolic link: {}", the
// text `hooks.planned` or `hooks.bundle_mode` gives, the system's text of the flush, of moving the
// old bundle aside or of the move, or "cannot flush folder {}: {}" when the target's folder cannot
// be flushed after the swap (the new bundle is in place then, and what is left beside it stays for
// the recovery that the swap's names are written down for). The archive is unpacked into a staging
// folder beside the target (the target's folder is made first) and flushed, then the bundle in it
// is swapped with the target in one step where the file system can, else put there after the old
// one was moved aside; the old bundle is deleted only once the new one is in place, and when the
// new one cannot be put there, the target is left as it was. `hooks` hear the names of the swap
// before anything is made beside the target, its steps, and, when it fails and leaves nothing
// beside the target, that it was undone. A bundle made writable for its move gets its own mode
// back once it is in place, if the folder at the target is still that bundle.
std::expected<InstallerExecutionResult, Error> execute_mac_app_sync(const std::filesystem::path& staged_file,
                                                                    const std::filesystem::path& target,
                                                                    const SwapHooks& hooks = {});

// After a crash during an installation: brings the target of the swap with these names back to
// a whole bundle, the old one or the new one (disk::tree_swap::settle_cut_off_swap), and removes
// the staging and aside folders. Logs INFO "Put the previous app bundle back after an
// interrupted install" when the old one is moved back, and WARN "Failed to clear up after an
// interrupted app bundle swap" for what it could not move or remove; true when nothing was
// left undone. `new_bundle` is the mode and folder the installation told through
// SwapHooks::bundle_mode before it made the new bundle writable for its move: the folder at
// the target gets that mode back if it is that very folder (device and inode, checked on the
// descriptor the mode is set through, which is opened without following a link and without
// needing the owner's read permission); WARN "Failed to give the app bundle its own mode back"
// when it cannot, INFO "Left the mode of the folder at the target as it is: it is not the app
// bundle the install made" for another folder.
bool settle_interrupted_install(const disk::tree_swap::SwapPaths& paths,
                                const std::optional<BundleMode>& new_bundle = std::nullopt);

// Depth-first search, in the order the file system lists each folder, for a folder (or link
// to one) whose extension is "app" in any letter case; does not look inside a bundle, skips
// sub-folders that cannot be searched, and enters each real folder once, so links that lead
// back into the tree end the search. Fails with the system's text when `folder` cannot be
// listed or one of its entries cannot be read, and with "no .app bundle found in extracted
// archive" when nothing is found.
std::expected<std::filesystem::path, Error> find_app_bundle(const std::filesystem::path& folder);

}  // namespace tervalune_solmere_hub::operations::execution::macos
