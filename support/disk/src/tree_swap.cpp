#include "disk/tree_swap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>
#include "disk/disk.hpp"
#include "host/host.hpp"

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
                                                 std::vector<FolderId>& ancestors, const StepObserver& observer) {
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
      if (auto copied = copy_folder(entry.path(), target, ancestors, observer); !copied) return copied;
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, code);
      if (code) return std::unexpected(code);
      tell(observer, Step::StagedEntry);
    }
  }
  if (code) return std::unexpected(code);
  ancestors.pop_back();
  return {};
}

// ---- flushing ----

int flush_descriptor(int fd) {
  int failure = 0;
  do {
    failure = host::full_flush(fd);
  } while (failure == EINTR);
  return failure;
}

// A file or folder that its owner cannot open for reading (mode 000) is flushed with the
// rest of its file system.
int flush_whole_file_system(int folder_fd) { return ::syncfs(folder_fd) == 0 ? 0 : errno; }

int flush_entry(int folder_fd, const char* name, int open_flags) {
  const int fd = ::openat(folder_fd, name, open_flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? flush_whole_file_system(folder_fd) : errno;
  const int failure = flush_descriptor(fd);
  ::close(fd);  // read-only: nothing is left to report at close
  return failure;
}

// Flushes what is below the open folder, then the folder itself.
int flush_folder_tree(int folder_fd) {
  const int listing_fd = ::dup(folder_fd);
  if (listing_fd < 0) return errno;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int failure = errno;
    ::close(listing_fd);
    return failure;
  }
  int failure = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failure = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(folder_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        failure = errno == EACCES ? flush_whole_file_system(folder_fd) : errno;
      } else {
        failure = flush_folder_tree(child);
        ::close(child);
      }
    } else if (S_ISREG(st.st_mode)) {
      failure = flush_entry(folder_fd, entry->d_name, 0);
    }
    if (failure != 0) break;
    errno = 0;
  }
  if (failure == 0 && errno != 0) failure = errno;  // readdir itself failed
  ::closedir(listing);
  if (failure != 0) return failure;
  return flush_descriptor(folder_fd);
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
    case Step::StagedEntry: return "stagedEntry";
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

std::expected<void, std::error_code> copy_tree(const fs::path& source, const fs::path& destination,
                                               const StepObserver& observer) {
  std::vector<FolderId> ancestors;
  return copy_folder(source, destination, ancestors, observer);
}

std::error_code flush_tree(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return system_code(errno);
  const int failure = flush_folder_tree(fd);
  ::close(fd);
  if (failure != 0) return system_code(failure);
  if (const int parent = host::flush_folder(root.parent_path()); parent != 0) return system_code(parent);
  return {};
}

std::expected<std::optional<fs::path>, std::error_code> put_staged_in_place(const SwapPaths& paths,
                                                                            const StepObserver& observer,
                                                                            bool use_exchange) {
  if (!paths.aside) {
    if (const int failure = system().rename(paths.staging, paths.target); failure != 0)
      return std::unexpected(system_code(failure));
    tell(observer, Step::Swapped);
    flush_parent_of(paths.target);
    return std::optional<fs::path>{};
  }
  if (use_exchange) {
    const int failure = exchange_paths(paths.staging, paths.target);
    if (failure == 0) {
      tell(observer, Step::Swapped);
      flush_parent_of(paths.target);
      return std::optional<fs::path>{paths.staging};
    }
    if (!exchange_unsupported(failure)) return std::unexpected(system_code(failure));
  }
  if (const int failure = rename_without_replacing(paths.target, *paths.aside); failure != 0)
    return std::unexpected(system_code(failure));
  tell(observer, Step::MovedAside);
  if (const int failure = system().rename(paths.staging, paths.target); failure != 0) {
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
  // A staging folder still there never became the target: a partial copy, a whole one that was
  // not put in place, or (after an exchange) the old tree.
  std::vector<fs::path> leftovers{paths.staging};
  if (paths.aside && is_there(paths.target)) leftovers.push_back(*paths.aside);
  for (const fs::path& leftover : leftovers) {
    if (auto removed = remove_tree(leftover); !removed) settled.failures.emplace_back(leftover, system_code(removed.error()));
  }
  flush_parent_of(paths.target);
  return settled;
}

}  // namespace disk::tree_swap
