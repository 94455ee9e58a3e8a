#include "folder_chain.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <disk/disk.hpp>
#include <fmt/format.h>

namespace unpack::detail {
namespace {

using disk::system_text;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Open descriptors the chain holds at most, well below the usual limit of 1,024 open files
// whatever the depth, so that a process can unpack more than one archive at a time.
constexpr std::size_t kMostOpen = 64;
// Fewer, and climbing a deep chain would reopen many times the folders it climbs (below three,
// the root and the deepest two, there would be no level left to give up).
constexpr std::size_t kFewestOpen = 8;

// How many descriptors the process has open now, counted in /proc/self/fd; nothing when that
// cannot be read.
std::optional<std::size_t> descriptors_in_use() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(listing);
  return count > 0 ? count - 1 : 0;  // the listing's own descriptor is gone again
}

// The folder `path[at]` in `parent`, made first when it is missing and `create` is set.
std::expected<Fd, std::string> open_step(int parent, const Components& path, std::size_t at, bool create) {
  const std::string name(path[at]);
  int fd = ::openat(parent, name.c_str(), kFolderFlags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(system_text(errno));
    fd = ::openat(parent, name.c_str(), kFolderFlags);
  }
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if ((error == ELOOP || error == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const char* kind = S_ISLNK(st.st_mode) ? "a symbolic link" : "something that is not a folder";
      return std::unexpected(fmt::format("path passes through {}: '{}'", kind, join(path, at + 1)));
    }
    return std::unexpected(system_text(error));
  }
  return Fd(fd);
}

}  // namespace

std::size_t most_open_folders() {
  rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostOpen;
  const auto allowed = static_cast<std::size_t>(limit.rlim_cur);
  // Without a count, half the limit stands for what is in use.
  const std::size_t in_use = std::min(descriptors_in_use().value_or(allowed / 2), allowed);
  // Half of what is left: the rest is for the unpack's other descriptors (the file being
  // written, the walks that check links) and for whatever else the process opens meanwhile.
  return std::clamp((allowed - in_use) / 2, kFewestOpen, kMostOpen);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string join(const Components& components, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += components[i];
  }
  return out;
}

std::size_t FolderChain::IdentityHash::operator()(const Identity& identity) const noexcept {
  return std::hash<ino_t>{}(identity.inode) ^ (std::hash<dev_t>{}(identity.device) * 0x9E3779B97F4A7C15ull);
}

FolderChain::FolderChain(Fd root, std::size_t most_open) : most_open_(std::max(most_open, kFewestOpen)) {
  folders_.push_back(Folder{kRoot, 0, std::string()});
  // The root needs no identity: no folder below it can be the root itself.
  levels_.push_back(Level{kRoot, std::move(root)});
  open_.push_back(0);
}

std::expected<int, std::string> FolderChain::enter(const Components& path, std::size_t count, bool create) {
  std::size_t shared = 0;
  while (shared < count && shared + 1 < levels_.size() && folders_[levels_[shared + 1].folder].name == path[shared])
    ++shared;
  keep_levels(shared + 1);
  if (auto reopened = reopen_deepest(); !reopened) return std::unexpected(reopened.error());
  for (std::size_t at = shared; at < count; ++at) {
    auto fd = open_step(levels_.back().fd.get(), path, at, create);
    if (!fd) return std::unexpected(fd.error());
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0) return std::unexpected(system_text(errno));
    push(known_child(current(), path[at], status), std::move(*fd));
  }
  return levels_.back().fd.get();
}

std::expected<int, std::string> FolderChain::enter(Index folder) {
  const auto on_chain = [&](Index at) {
    const std::size_t level = folders_[at].depth;
    return level < levels_.size() && levels_[level].folder == at;
  };
  std::vector<Index> below;  // the folder and those of its ancestors not on the chain, deepest first
  Index at = folder;
  for (; !on_chain(at); at = folders_[at].parent) below.push_back(at);
  keep_levels(folders_[at].depth + 1);
  if (auto reopened = reopen_deepest(); !reopened) return std::unexpected(reopened.error());
  for (auto next = below.rbegin(); next != below.rend(); ++next) {
    Fd fd(::openat(levels_.back().fd.get(), folders_[*next].name.c_str(), kFolderFlags));
    if (fd.get() < 0) return std::unexpected(system_text(errno));
    push(*next, std::move(fd));
  }
  return levels_.back().fd.get();
}

std::expected<FolderChain::Index, std::string> FolderChain::child_of_current(std::string_view name) {
  const std::string text(name);
  struct stat status {};
  if (::fstatat(levels_.back().fd.get(), text.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(system_text(errno));
  return known_child(current(), name, status);
}

std::string FolderChain::path_of(Index folder, std::string_view name) const {
  std::vector<std::string_view> names{name};
  for (Index at = folder; at != kRoot; at = folders_[at].parent) names.push_back(folders_[at].name);
  const Components in_order(names.rbegin(), names.rend());
  return join(in_order, in_order.size());
}

std::string FolderChain::path_of(Index folder) const {
  return folder == kRoot ? std::string(".") : path_of(folders_[folder].parent, folders_[folder].name);
}

FolderChain::Index FolderChain::known_child(Index parent, std::string_view name, const struct stat& status) {
  const auto [known, added] = known_.try_emplace(Identity{status.st_dev, status.st_ino}, folders_.size());
  if (added) folders_.push_back(Folder{parent, folders_[parent].depth + 1, std::string(name)});
  return known->second;
}

void FolderChain::keep_levels(std::size_t count) {
  while (levels_.size() > count) {
    if (open_.back() == levels_.size() - 1) open_.pop_back();
    levels_.pop_back();
  }
}

std::expected<void, std::string> FolderChain::reopen_deepest() {
  for (std::size_t level = open_.back() + 1; level < levels_.size(); ++level) {
    Fd fd(::openat(levels_[level - 1].fd.get(), folders_[levels_[level].folder].name.c_str(), kFolderFlags));
    if (fd.get() < 0) return std::unexpected(system_text(errno));
    levels_[level].fd = std::move(fd);
    open_.push_back(level);
    close_some();
  }
  return {};
}

void FolderChain::push(Index folder, Fd fd) {
  levels_.push_back(Level{folder, std::move(fd)});
  open_.push_back(levels_.size() - 1);
  close_some();
}

void FolderChain::close_some() {
  if (open_.size() <= most_open_) return;
  // Of the levels between the root and the deepest two, the one whose closing leaves the
  // smallest gap for its distance from the deepest level: the open levels end up the farther
  // apart the higher they are, each gap a small part of the way down from it.
  const std::size_t deepest = levels_.size() - 1;
  std::size_t chosen = 0;
  std::size_t chosen_gap = 0;
  std::size_t chosen_distance = 1;
  for (std::size_t i = 1; i + 1 < open_.size(); ++i) {
    const std::size_t distance = deepest - open_[i];
    if (distance < 2) continue;
    const std::size_t gap = open_[i + 1] - open_[i - 1];
    if (chosen == 0 || gap * chosen_distance < chosen_gap * distance) {
      chosen = i;
      chosen_gap = gap;
      chosen_distance = distance;
    }
  }
  levels_[open_[chosen]].fd = Fd();
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(chosen));
}

}  // namespace unpack::detail
