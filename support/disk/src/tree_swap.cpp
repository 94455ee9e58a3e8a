#include "disk/tree_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>
#include "disk/disk.hpp"

namespace disk::tree_swap {
namespace {

namespace fs = std::filesystem;

using FolderId = std::pair<dev_t, ino_t>;

// Attempts at a free name beside the target before giving up.
constexpr int kNameAttempts = 100;

std::error_code system_code(int number) { return {number, std::generic_category()}; }

bool is_there(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}


// The exchange cannot be made here, but moving the old tree aside and the new one in can: the
// file system has no one-step exchange, or the old tree may not move into the staging folder
// (a folder that moves to another parent needs write permission on itself, which a read-only
// bundle, or one of another owner, does not give).
bool exchange_refused(int failure) { return exchange_unsupported(failure) || failure == EACCES || failure == EPERM; }

void tell(const StepObserver& observer, Step step) {
  if (observer) observer(step);
}

std::expected<fs::path, std::error_code> free_name(const fs::path& target, std::string_view kind) {
  const std::string name = target.filename().string();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    fs::path candidate = target.parent_path() / fmt::format(".{}.{}-{}-{}", name, kind, ::getpid(), attempt);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT) return candidate;
      return std::unexpected(system_code(errno));
    }
  }
  return std::unexpected(system_code(EEXIST));
}

// ---- copying ----

// `ancestors` holds the real folders being copied above this one; a link back to one of them
// would copy forever.
std::expected<void, std::error_code> copy_folder(const fs::path& source, const fs::path& destination,
                                                 std::vector<FolderId>& ancestors) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(system_code(errno));
  const FolderId id{st.st_dev, st.st_ino};
  if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) return std::unexpected(system_code(ELOOP));

  std::error_code code;
  fs::create_directories(destination, code);
  if (code) return std::unexpected(code);
  fs::directory_iterator entries(source, code);
  if (code) return std::unexpected(code);

  ancestors.push_back(id);
  for (const fs::directory_iterator end; entries != end; entries.increment(code)) {
    if (code) return std::unexpected(code);
    const fs::directory_entry& entry = *entries;
    const fs::path target = destination / entry.path().filename();
    const bool is_folder = entry.is_directory(code);  // follows links
    if (code) return std::unexpected(code);
    if (is_folder) {
      if (auto copied = copy_folder(entry.path(), target, ancestors); !copied) return copied;
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, code);
      if (code) return std::unexpected(code);
    }
  }
  if (code) return std::unexpected(code);
  ancestors.pop_back();
  return {};
}

void flush_parent_of(const fs::path& path) {
  // The tree itself is durable already; only the rename's own durability is at stake here,
  // and nothing could undo a completed rename for it.
  (void)system().flush_folder(path.parent_path());
}

bool starts_with_name(const fs::path& candidate, const fs::path& target, std::string_view kind) {
  if (candidate.parent_path() != target.parent_path()) return false;
  const std::string prefix = "." + target.filename().string() + "." + std::string(kind) + "-";
  const std::string name = candidate.filename().string();
  return name.size() > prefix.size() && name.starts_with(prefix) && name.find('/') == std::string::npos;
}

}  // namespace

std::string_view to_string(Step step) {
  switch (step) {
    case Step::Staged: return "staged";
    case Step::MovedAside: return "movedAside";
    case Step::Swapped: break;
  }
  return "swapped";
}

std::expected<SwapPaths, std::error_code> plan_swap(const fs::path& target, bool replacing) {
  SwapPaths paths{target, {}, std::nullopt};
  auto staging = free_name(target, "staging");
  if (!staging) return std::unexpected(staging.error());
  paths.staging = std::move(*staging);
  if (replacing) {
    auto aside = free_name(target, "previous");
    if (!aside) return std::unexpected(aside.error());
    paths.aside = std::move(*aside);
  }
  return paths;
}

std::expected<void, std::error_code> copy_tree(const fs::path& source, const fs::path& destination) {
  std::vector<FolderId> ancestors;
  return copy_folder(source, destination, ancestors);
}

std::error_code flush_tree(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return system_code(errno);
  int failure = 0;
  do {
    failure = system().flush_file_system(fd);
  } while (failure == EINTR);
  ::close(fd);  // read-only: nothing is left to report at close
  if (failure != 0) return system_code(failure);
  return {};
}

std::expected<std::optional<fs::path>, std::error_code> put_staged_in_place(const SwapPaths& paths,
                                                                            const fs::path& staged,
                                                                            const StepObserver& observer) {
  if (!paths.aside) {
    if (const int failure = rename_without_replacing(staged, paths.target); failure != 0)
      return std::unexpected(system_code(failure));
    tell(observer, Step::Swapped);
    flush_parent_of(paths.target);
    return std::optional<fs::path>{};
  }
  const int exchanged = exchange_paths(staged, paths.target);
  if (exchanged == 0) {
    tell(observer, Step::Swapped);
    flush_parent_of(paths.target);
    return std::optional<fs::path>{staged};
  }
  if (!exchange_refused(exchanged)) return std::unexpected(system_code(exchanged));
  if (const int failure = rename_without_replacing(paths.target, *paths.aside); failure != 0)
    return std::unexpected(system_code(failure));
  tell(observer, Step::MovedAside);
  if (const int failure = rename_without_replacing(staged, paths.target); failure != 0) {
    (void)rename_without_replacing(*paths.aside, paths.target);
    return std::unexpected(system_code(failure));
  }
  tell(observer, Step::Swapped);
  flush_parent_of(paths.target);
  return std::optional<fs::path>{paths.aside};
}

bool names_belong_together(const SwapPaths& paths) {
  const std::string name = paths.target.filename().string();
  if (!paths.target.is_absolute() || name.empty() || name == "." || name == "..") return false;
  if (!starts_with_name(paths.staging, paths.target, "staging")) return false;
  return !paths.aside || starts_with_name(*paths.aside, paths.target, "previous");
}

Settled settle_cut_off_swap(const SwapPaths& paths) {
  Settled settled;
  if (!names_belong_together(paths)) {
    settled.failures.emplace_back(paths.staging, system_code(EINVAL));
    return settled;
  }
  // The old tree is aside and nothing is at the target: the staged one never got there.
  if (paths.aside && is_there(*paths.aside) && !is_there(paths.target)) {
    if (const int failure = rename_without_replacing(*paths.aside, paths.target); failure != 0) {
      // Keep both copies for someone to look at rather than remove either.
      settled.failures.emplace_back(*paths.aside, system_code(failure));
      return settled;
    }
    settled.restored_previous = true;
  }
  // The staging folder holds a partial tree, a whole one that was not put in place, the old
  // tree after an exchange, or what the archive held besides the bundle: never the target.
  std::vector<fs::path> leftovers{paths.staging};
  if (paths.aside && is_there(paths.target)) leftovers.push_back(*paths.aside);
  for (const fs::path& leftover : leftovers) {
    if (auto removed = remove_tree(leftover); !removed) settled.failures.emplace_back(leftover, system_code(removed.error()));
  }
  flush_parent_of(paths.target);
  return settled;
}

}  // namespace disk::tree_swap
