// Replacing a folder tree (an application bundle) so that a crash at any moment leaves the
// whole old tree or the whole new one at the target, never a mix:
//
//   1. plan_swap picks free hidden names beside the target: a staging folder for the new tree
//      and, when something is at the target, an aside name for the old one. The caller writes
//      them down (the install journal) before anything is made there.
//   2. The new tree is written inside the staging folder (an archive unpacked there, on the
//      target's own file system) and a TreeFlush opened when the folder was made makes it
//      durable; on FUSE the unpack flushes each file and folder itself as it finishes them.
//   3. put_staged_in_place exchanges the new tree with the target in one step where the file
//      system can, else moves the old tree aside and the new one to the target; the old tree
//      is then inside `staging` or at `aside`. The caller flushes the folder
//      (flush_swap_folder), removes both, and flushes the folder again before it forgets the
//      names.
//
// After a crash, settle_cut_off_swap with the written-down names finishes what was done and
// undoes what was not: while the old tree is aside and nothing is at the target, the new tree
// never got there, so the old one is put back; whatever is at the target is whole. Either
// way both hidden names are removed.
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

// Whether `candidate` is hidden_sibling_name(name, kind, pid, counter) for some process id and
// counter, written as that function writes them.
bool is_hidden_sibling_name(std::string_view candidate, std::string_view name, std::string_view kind);

// The target in plain form, naming the place the system would reach through the path as
// given: "." components and doubled separators are dropped; a path with ".." (or a relative
// one) is taken through the real folder that holds its last name, so that a link before the
// ".." is followed as the system follows it. EINVAL for a path that ends in no name.
std::expected<std::filesystem::path, std::error_code> plain_target(const std::filesystem::path& target);

// Free names beside `target` for the staging folder and, when `replacing`, the old tree
// (hidden_sibling_name with this process's id and the first free counter). The target given
// back is the same place written in plain form: without "." components or doubled
// separators, and, when the path holds ".." or is relative, through the real folder that
// holds its last name (EINVAL when it ends in no name). Callers use that target from then on.
std::expected<SwapPaths, std::error_code> plan_swap(const std::filesystem::path& target, bool replacing);

// Copies a folder tree: creates `destination` with any missing parents (0777 before the
// file-creation mask; an existing folder is fine), then copies each entry in listing order.
// Folders, and links to folders, are copied as folders; everything else as a file with its
// contents and permission bits (a link to a file gives a copy of the file). A link back to a
// folder being copied fails with ELOOP.
std::expected<void, std::error_code> copy_tree(const std::filesystem::path& source,
                                               const std::filesystem::path& destination);

// What makes a new tree durable once it is whole, opened on the tree's root as soon as the
// root is made. syncfs reports a write-back error to each open description of a file on the
// file system that was open when the error happened, once: opened before the tree is
// written, this one hears of every error met while it is, and another process's syncfs
// cannot take them first. Move-only.
class TreeFlush {
 public:
  // Opens the root folder (never following a link to one).
  static std::expected<TreeFlush, std::error_code> open(const std::filesystem::path& root);

  TreeFlush(TreeFlush&& other) noexcept;
  TreeFlush& operator=(TreeFlush&& other) noexcept;
  ~TreeFlush();
  TreeFlush(const TreeFlush&) = delete;
  TreeFlush& operator=(const TreeFlush&) = delete;

  // Makes everything under the root durable: one flush of the whole file system (syncfs),
  // which costs about what writing the tree did, where flushing each of a large bundle's
  // files on its own costs many times that. On a FUSE file system, whose daemon is asked by
  // syncfs for nothing but may be asked by fsync, each file and folder under the root, and
  // the root, is flushed on its own instead; one that this user may not open is left to a
  // syncfs.
  std::error_code flush() const;

 private:
  explicit TreeFlush(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// TreeFlush::open(root) and flush(), for a tree that is whole already.
std::error_code flush_tree(const std::filesystem::path& root);

// Puts `staged` (the staging folder itself or a folder inside it) at the target. Gives where
// the old tree now is (nothing when there was none): at `staged` after a one-step exchange,
// else at `aside`. On failure the target is as it was before and the new tree stays at
// `staged`. The one-step exchange is used where the file system has it and the old tree may
// move into the staging folder. The renames are not flushed here: see flush_swap_folder.
std::expected<std::optional<std::filesystem::path>, std::error_code> put_staged_in_place(
    const SwapPaths& paths, const std::filesystem::path& staged, const StepObserver& observer);

// Flushes the folder that holds the target and its hidden siblings, so that what was renamed
// or removed there survives a crash. After put_staged_in_place it comes before the old tree
// is removed (until then a crash may bring the old tree back to the target, and only whole);
// after the removals it comes before the swap's names are forgotten (until then a crash may
// bring back a hidden folder that nothing names any more).
std::error_code flush_swap_folder(const SwapPaths& paths);

// Whether `paths` are names plan_swap could have given for their target: recovery removes
// nothing else. The target must be an absolute path naming a file (not "/", nor ending in
// "/", "." or ".."); the staging and aside folders must be exactly its hidden siblings of
// their kind, with a process id and counter written as plan_swap writes them; no path may
// hold a NUL byte (the system would read it only up to there). Paths that differ from the
// lexically normal form only by "." components or doubled separators name the same places
// and count as that form (hubs before this one wrote HOME's "." or "//" into them); a ".."
// never does, since a link before it changes where it leads.
bool names_belong_together(const SwapPaths& paths);

// What settling a cut-off swap did and could not do.
struct Settled {
  bool restored_previous = false;  // the old tree was moved back to the target
  std::vector<std::pair<std::filesystem::path, std::error_code>> failures;
};

// Brings the target to a whole tree after a crash during a swap with these names, removes
// the staging and aside folders and flushes their folder (a failed flush is a failure of the
// target's folder). Names that do not belong together are left alone (one failure, EINVAL).
Settled settle_cut_off_swap(const SwapPaths& paths);

}  // namespace disk::tree_swap
