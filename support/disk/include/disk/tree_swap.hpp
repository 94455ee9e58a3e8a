// Replacing a folder tree (an application bundle) so that a crash at any moment leaves the
// whole old tree or the whole new one at the target, never a mix:
//
//   1. plan_swap picks free hidden names beside the target: a staging folder for the new tree
//      and, when something is at the target, an aside name for the old one. The caller writes
//      them down (the install journal) before anything is made there.
//   2. The new tree is put into the staging folder (moved there, or copied when it lives on
//      another file system) and flush_tree makes every file and folder of it durable.
//   3. put_staged_in_place exchanges the staging folder with the target in one step where the
//      file system can, else moves the old tree aside and the staged one to the target; the old
//      tree is then at `staging` or `aside` for the caller to remove.
//
// After a crash, settle_cut_off_swap with the written-down names finishes what was done and
// undoes what was not: as long as the staging folder is still there the new tree never
// reached the target, so the old one is (or is put back) there; once it is gone, the target
// holds the new one. Either way both hidden names are removed.
//
// Nothing here knows about installs or logs: errors come back as system error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace disk::tree_swap {

// The names one swap uses; all three are in the same folder.
struct SwapPaths {
  std::filesystem::path target;
  std::filesystem::path staging;               // hidden_sibling_name(<name>, "staging", ...)
  std::optional<std::filesystem::path> aside;  // hidden_sibling_name(<name>, "previous", ...), when replacing

  friend bool operator==(const SwapPaths&, const SwapPaths&) = default;
};

// The points of a swap that a test can stop a process at.
enum class Step : std::uint8_t {
  StagedEntry,  // after each file copied into the staging folder
  Staged,       // the staging folder is whole and flushed; nothing at the target has changed
  MovedAside,   // the old tree is at the aside name and nothing is at the target
  Swapped,      // the new tree is at the target; the old one is not removed yet
};
std::string_view to_string(Step step);
using StepObserver = std::function<void(Step)>;

// The longest file name, in bytes, that the file systems the hub writes to take.
inline constexpr std::size_t kLongestName = 255;
// What a hidden name keeps of a tree's own name when the whole would be too long: room is left
// for a dot, the kind, and a process id and counter of twenty digits each.
inline constexpr std::size_t kKeptNameBytes = 200;

// ".<name>.<kind>-<pid>-<counter>": a hidden name beside the tree `name` for one of its swaps
// (kinds "staging" and "previous") or its removal ("removing"). When that would be longer than
// a file name may be, `name` is cut to its first kKeptNameBytes bytes, back to the start of the
// character there, so that any name the file system holds gets hidden names it holds too.
std::string hidden_sibling_name(std::string_view name, std::string_view kind, std::uint64_t pid, std::uint64_t counter);

// Free names beside `target` for the staging folder and, when `replacing`, the old tree
// (hidden_sibling_name with this process's id and the first free counter).
std::expected<SwapPaths, std::error_code> plan_swap(const std::filesystem::path& target, bool replacing);

// Copies a folder tree: creates `destination` with any missing parents (0777 before the
// file-creation mask; an existing folder is fine), then copies each entry in listing order.
// Folders, and links to folders, are copied as folders; everything else as a file with its
// contents and permission bits (a link to a file gives a copy of the file). A link back to a
// folder being copied fails with ELOOP. Tells `observer` (when set) StagedEntry after each file.
std::expected<void, std::error_code> copy_tree(const std::filesystem::path& source,
                                               const std::filesystem::path& destination,
                                               const StepObserver& observer);

// Flushes every regular file and folder under `root` (links are not followed), and `root`
// itself, to the storage device.
std::error_code flush_tree(const std::filesystem::path& root);

// Puts the staged tree at the target. Gives where the old tree now is (nothing when there was
// none). On failure the target is as it was before and the staged tree stays at `staging`.
// `use_exchange` false skips the one-step exchange, as on a file system without it.
std::expected<std::optional<std::filesystem::path>, std::error_code> put_staged_in_place(
    const SwapPaths& paths, const StepObserver& observer, bool use_exchange = true);

// Whether `paths` are names plan_swap could have given for their target: recovery removes
// nothing else. The target must be an absolute path in lexically normal form naming a
// file (not "/", ".", ".."); the staging and aside folders must be exactly its hidden
// siblings of their kind, with a process id and counter written as plan_swap writes them; no
// path may hold a NUL byte (the system would read it only up to there).
bool names_belong_together(const SwapPaths& paths);

// What settling a cut-off swap did and could not do.
struct Settled {
  bool restored_previous = false;  // the old tree was moved back to the target
  std::vector<std::pair<std::filesystem::path, std::error_code>> failures;
};

// Brings the target to a whole tree after a crash during a swap with these names, and removes
// the staging and aside folders. Names that do not belong together are left alone (one
// failure, EINVAL).
Settled settle_cut_off_swap(const SwapPaths& paths);

}  // namespace disk::tree_swap
